// A reader's issue sink for tests: records every issue and answers from a script (GoOn when nothing is
// queued), as ScriptedDialogService does for boxes.
#pragma once

#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include "image/ReadIssue.h"

namespace tarvel {

// For test failures: the issue with its text.
inline void PrintTo(const ReadIssue& i, std::ostream* os) {
  *os << "{kind " << static_cast<int>(i.kind) << ", line " << i.line << ", address " << i.address << ", code "
      << i.code << ": \"" << ReadIssueText(i) << "\"}";
}

}  // namespace tarvel

namespace tarvel::testing {

class IssueRecorder {
 public:
  void answer(ReadDecision d) { answers_.push_back(d); }

  // The sink; it refers to this recorder, which must outlive the read.
  ReadIssueSink sink() {
    return [this](const ReadIssue& issue) {
      issues_.push_back(issue);
      if (answers_.empty()) return ReadDecision::GoOn;
      const ReadDecision d = answers_.front();
      answers_.pop_front();
      return d;
    };
  }

  const std::vector<ReadIssue>& issues() const { return issues_; }
  bool empty() const { return issues_.empty(); }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const ReadIssue& i : issues_) out.push_back(ReadIssueText(i));
    return out;
  }

 private:
  std::deque<ReadDecision> answers_;
  std::vector<ReadIssue> issues_;
};

}  // namespace tarvel::testing
