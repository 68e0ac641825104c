// The information panel's text: a list of lines, appended to and dropped from the front once there are
// more than the panel keeps (the run's log file keeps them all). Every part of the program reports here.
//   MainMessage:    "> " + local time + " " + text
//   ChannelMessage: "> " + local time + " C" + unit number + " : " + text   (unit number = channel + 1)
//   Line:           the text unchanged (block dumps, separators, empty lines)
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel {

// Local time as "%H:%M:%S".
std::string LocalTimeText();

// The panel's lines, kept compactly: a running line costs its text and 12 bytes, not a string object and
// an allocation of its own, and appending never moves what is stored (a week of a busy line is a million
// lines). The oldest lines can be dropped; their memory goes back once a whole block of them has gone.
// Lines read as std::string_view, valid until they are dropped or the store is cleared.
class LogLines {
 public:
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;
    const_iterator() = default;
    const_iterator(const LogLines* lines, size_t i) : lines_(lines), i_(i) {}
    std::string_view operator*() const { return (*lines_)[i_]; }
    std::string_view operator[](difference_type n) const { return (*lines_)[i_ + static_cast<size_t>(n)]; }
    const_iterator& operator++() { ++i_; return *this; }
    const_iterator operator++(int) { const_iterator t = *this; ++i_; return t; }
    const_iterator& operator--() { --i_; return *this; }
    const_iterator operator--(int) { const_iterator t = *this; --i_; return t; }
    const_iterator& operator+=(difference_type n) { i_ += static_cast<size_t>(n); return *this; }
    const_iterator& operator-=(difference_type n) { i_ -= static_cast<size_t>(n); return *this; }
    friend const_iterator operator+(const_iterator a, difference_type n) { return a += n; }
    friend const_iterator operator+(difference_type n, const_iterator a) { return a += n; }
    friend const_iterator operator-(const_iterator a, difference_type n) { return a -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.i_ <=> b.i_; }

   private:
    const LogLines* lines_ = nullptr;
    size_t i_ = 0;
  };

  size_t size() const { return static_cast<size_t>(end_ - first_); }
  bool empty() const { return end_ == first_; }
  std::string_view operator[](size_t i) const {
    const Ref& r = ref(first_ + i);
    return std::string_view(blocks_[r.block - firstBlock_].get() + r.offset, r.length);
  }
  std::string_view front() const { return (*this)[0]; }
  std::string_view back() const { return (*this)[size() - 1]; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }

  void push_back(std::string_view line);
  // Forgets the oldest `n` lines (all of them when there are fewer).
  void pop_front(size_t n);
  void clear();

  friend bool operator==(const LogLines& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < b.size(); ++i)
      if (a[i] != b[i]) return false;
    return true;
  }

 private:
  static constexpr size_t kBlockSize = 64 * 1024;
  static constexpr size_t kRefsPerChunk = 4096;
  struct Ref {
    uint32_t block;
    uint32_t offset;
    uint32_t length;
  };
  const Ref& ref(uint64_t line) const {
    return refs_[line / kRefsPerChunk - firstChunk_][line % kRefsPerChunk];
  }

  // Blocks and index chunks are numbered from the first ever made; the deques hold those still in use.
  std::deque<std::unique_ptr<char[]>> blocks_;
  uint64_t firstBlock_ = 0;
  size_t blockUsed_ = kBlockSize;  // of the last block; full before the first
  // The index in fixed chunks too: growing it never copies what is there.
  std::deque<std::unique_ptr<Ref[]>> refs_;
  uint64_t firstChunk_ = 0;
  uint64_t first_ = 0, end_ = 0;  // numbers of the oldest line kept and of the next line
};

// How many lines the panel keeps by default: a flood of records at line rate must not fill memory.
inline constexpr size_t kPanelLineLimit = 200000;

class InfoLog {
 public:
  using Clock = std::function<std::string()>;
  using Listener = std::function<void(const std::string& line)>;
  using Recorder = std::function<void(std::string_view line)>;

  // Keeps the newest `maxLines` lines (at least one).
  explicit InfoLog(Clock clock = LocalTimeText, size_t maxLines = kPanelLineLimit)
      : clock_(std::move(clock)), maxLines_(std::max<size_t>(maxLines, 1)) {}

  void MainMessage(std::string_view text);
  void ChannelMessage(std::string_view text, int channel);
  void Line(std::string_view text = {});

  // The lines kept: the newest maxLines() since the last Clear.
  const LogLines& lines() const { return lines_; }
  size_t size() const { return lines_.size(); }
  size_t maxLines() const { return maxLines_; }
  // Lines dropped from the front since the last Clear, to keep the bound.
  uint64_t dropped() const { return dropped_; }
  // How many times the log was cleared (a view tells a cleared log from one that only grew).
  uint64_t clears() const { return clears_; }
  // Empties the panel; the run's log file keeps what it has.
  void Clear();
  // Whole text of the lines kept, joined with `eol`.
  std::string Text(std::string_view eol = "\n") const;

  // The line a panel shows above the lines when some were dropped ("" when none was); it says the log
  // file has them when setKeptInFile says so.
  std::string DroppedNotice() const;
  void setKeptInFile(bool kept) { keptInFile_ = kept; }

  // Called for every line appended (front ends mirror the panel with it).
  void setListener(Listener listener) { listener_ = std::move(listener); }
  // Called for every line appended, before the listener: the run's log file records every line.
  void setRecorder(Recorder recorder) { recorder_ = std::move(recorder); }

 private:
  void append(std::string line);

  Clock clock_;
  Listener listener_;
  Recorder recorder_;
  LogLines lines_;
  size_t maxLines_;
  uint64_t dropped_ = 0;
  uint64_t clears_ = 0;
  bool keptInFile_ = false;
};

}  // namespace tarvel
