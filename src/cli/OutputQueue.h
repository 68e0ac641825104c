// tarvelctl's stdout and stderr, written by a thread of their own through a queue, so that a reader that
// stops reading (a pager, a stalled pipe) never blocks the loop thread: the units' watchdogs, their
// results and the counts go on. What is queued is written in order. When the reader falls behind,
// progress is dropped first, then the panel's lines (they are in the log file), and only far behind the
// results (the production records keep them), counted; the summary never. A write that fails (full disk, closed pipe) is kept as the stream's error.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>

namespace tarvel {

// Where a stream's bytes go: a file descriptor, or (in tests) an ostream.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // Writes all of `bytes`; false with `error` set when it could not.
  virtual bool write(std::string_view bytes, std::string& error) = 0;
};

std::unique_ptr<OutputSink> FdSink(int fd);
std::unique_ptr<OutputSink> StreamSink(std::ostream& out);

class OutputQueue {
 public:
  enum class Stream { Out, Err };
  enum class Kind {
    Result,    // dropped only past kResultLimit pending bytes, and counted (the records keep every result)
    Line,      // the panel's lines: dropped past kLineLimit pending bytes
    Progress,  // dropped past kProgressLimit pending bytes
  };
  static constexpr size_t kProgressLimit = 1 << 20;
  static constexpr size_t kLineLimit = 16 << 20;
  static constexpr size_t kResultLimit = 64 << 20;

  OutputQueue(std::unique_ptr<OutputSink> out, std::unique_ptr<OutputSink> err);
  ~OutputQueue();  // writes what is queued, then ends the thread
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  void push(Stream stream, Kind kind, std::string text);
  // Waits until everything queued has been written (or could not be), or `giveUp` says to stop waiting
  // (then false: what is left is abandoned).
  bool drain(const std::function<bool()>& giveUp = {});
  size_t pending() const;
  // The first write error of a stream ("" while there is none). Safe from any thread.
  std::string error(Stream stream) const;
  uint64_t dropped() const;
  // Result lines dropped because the reader was that far behind.
  uint64_t droppedResults() const;
  // From now on results are kept whatever is pending: the run's last lines (its summary) are few.
  void keepEveryResult();

 private:
  struct Item {
    Stream stream;
    std::string text;
  };
  void run();

  std::unique_ptr<OutputSink> sinks_[2];
  mutable std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::deque<Item> items_;
  size_t pendingBytes_ = 0;
  bool writing_ = false;
  bool stopping_ = false;
  bool abandoned_ = false;
  std::string errors_[2];
  uint64_t dropped_ = 0;
  uint64_t droppedResults_ = 0;
  bool keepResults_ = false;
  std::thread thread_;
};

// An ostream whose text goes to the queue, a line (or whatever was flushed) at a time.
class QueuedStream : public std::ostream {
 public:
  QueuedStream(OutputQueue& queue, OutputQueue::Stream stream, OutputQueue::Kind kind)
      : std::ostream(nullptr), buffer_(queue, stream, kind) {
    rdbuf(&buffer_);
  }

 private:
  class Buffer : public std::streambuf {
   public:
    Buffer(OutputQueue& queue, OutputQueue::Stream stream, OutputQueue::Kind kind)
        : queue_(queue), stream_(stream), kind_(kind) {}

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

   private:
    void pushLines(bool all);
    OutputQueue& queue_;
    OutputQueue::Stream stream_;
    OutputQueue::Kind kind_;
    std::string pending_;
  };
  Buffer buffer_;
};

}  // namespace tarvel
