#include "base/LogFileWriter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/GbkText.h"

namespace tarvel {
namespace {

// A character GBK has no code for (a file name the panel showed, say) becomes '?' in its line: losing the
// log to one character would hide everything else it records. A batch with such characters is converted
// line by line, so that many of them cost no more than a few lines each.
std::string GbkLines(std::string_view text) {
  try {
    return Utf8ToGbk(text);
  } catch (const TextConversionError&) {
  }
  std::string out;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size() - 1) + 1;
    out += Utf8ToGbkReplacing(text.substr(0, end));
    text.remove_prefix(end);
  }
  return out;
}

}  // namespace

LogFileWriter::~LogFileWriter() {
  try {
    close();
  } catch (...) {
    // Nothing to tell anyone any more.
  }
}

void LogFileWriter::start(Target target) {
  if (state_ != State::Holding) return;
  target_ = std::move(target);
  state_ = State::Due;
  if (lines_ >= target_.minLines) open();
}

void LogFileWriter::disable() {
  if (state_ != State::Holding) return;
  state_ = State::Off;
  pending_.clear();
  pending_.shrink_to_fit();
}

void LogFileWriter::add(std::string_view line) {
  if (!active()) return;
  pending_ += line;
  pending_ += "\r\n";
  ++lines_;
  if (state_ == State::Due && lines_ == target_.minLines) open();
  if (state_ == State::Open && pending_.size() >= kBufferBytes) flush();
}

void LogFileWriter::open() {
  try {
    if (target_.makeDirectory && target_.path.has_parent_path())
      std::filesystem::create_directories(target_.path.parent_path());
    OpenedLogFile f = OpenLogFile(target_.path, target_.mode, target_.header);
    fd_ = std::move(f.fd);
    path_ = f.path;
    state_ = State::Open;
    unsynced_ = true;
  } catch (const std::exception& e) {
    fail(e.what());
  }
}

void LogFileWriter::flush(bool sync) {
  if (state_ == State::Due && lines_ >= target_.minLines) open();
  if (state_ != State::Open) return;
  if (!pending_.empty()) {
    const std::string bytes = GbkLines(pending_);
    pending_.clear();
    try {
      AppendToFile(fd_.get(),
                   std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                   path_);
    } catch (const std::exception& e) {
      fail(e.what());
      return;
    }
    unsynced_ = true;
  }
  if (sync && unsynced_) {
    unsynced_ = false;
    if (::fdatasync(fd_.get()) != 0)
      fail("Cannot write file \"" + path_.string() + "\": " + std::strerror(errno));
  }
}

void LogFileWriter::close() {
  if (state_ == State::Holding || state_ == State::Due) state_ = State::Off;  // never started, or too short
  flush(true);
  fd_.reset();
  if (state_ == State::Open) state_ = State::Closed;
  pending_.clear();
}

void LogFileWriter::fail(const std::string& why) {
  if (!error_) error_ = why;
  state_ = State::Failed;
  fd_.reset();
  pending_.clear();
  pending_.shrink_to_fit();
}

std::optional<std::string> LogFileWriter::takeError() {
  if (!error_ || errorTaken_) return std::nullopt;
  errorTaken_ = true;
  return error_;
}

}  // namespace tarvel
