/*
 * Implements the output queue: push appends text under the mutex and wakes one writer thread,
 * started in the constructor, which takes a run of items for one stream, writes them with the lock
 * released, and keeps the stream's first failure. drain waits on idle_ until nothing is queued or
 * being written. The destructor sets stopping_, and run returns once the queue is empty.
 * QueuedStream's buffer turns ostream output into pushes of whole lines, and pushes the rest on a
 * flush.
 */
#include "cli/OutputQueue.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvel {
namespace {

class FdOutput : public OutputSink {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  // Loops because write(2) may take only part of the bytes. An interrupted call (EINTR) is
  // retried, and any other error stops with strerror's text.
  bool write(std::string_view bytes, std::string& error) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        error = std::strerror(errno);
        return false;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
};

class StreamOutput : public OutputSink {
 public:
  explicit StreamOutput(std::ostream& out) : out_(out) {}
  bool write(std::string_view bytes, std::string& error) override {
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushed on each batch so that a failure shows in the stream state now, not on some later
    // write.
    out_.flush();
    if (out_) return true;
    error = "write error";
    return false;
  }

 private:
  std::ostream& out_;
};

}  // namespace

std::unique_ptr<OutputSink> FdSink(int fd) { return std::make_unique<FdOutput>(fd); }
std::unique_ptr<OutputSink> StreamSink(std::ostream& out) { return std::make_unique<StreamOutput>(out); }

// thread_ is the last member declared, so every other member is constructed before the thread
// starts running run().
OutputQueue::OutputQueue(std::unique_ptr<OutputSink> out, std::unique_ptr<OutputSink> err)
    : sinks_{std::move(out), std::move(err)}, thread_([this] { run(); }) {}

OutputQueue::~OutputQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock so that the writer cannot miss it between checking its predicate and
    // going to wait.
    stopping_ = true;
  }
  wake_.notify_all();
  // A reader that never reads keeps the thread in its write: the process is ending, leave it there.
  if (abandoned_)
    thread_.detach();
  else
    thread_.join();
}

void OutputQueue::push(Stream stream, Kind kind, std::string text) {
  // Empty text is not queued and does not wake the writer.
  if (text.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A stream that failed takes nothing more.
    if (!errors_[static_cast<int>(stream)].empty()) return;
    // Checked against what is already pending, so one item may carry the total past its limit.
    // With just over 1 MiB pending, a progress item is dropped, but line items are still taken
    // until 16 MiB is passed.
    if ((kind == Kind::Progress && pendingBytes_ > kProgressLimit) || (kind == Kind::Line && pendingBytes_ > kLineLimit)) {
      ++dropped_;
      return;
    }
    // Once keepEveryResult has been called, results are taken however much is pending.
    if (kind == Kind::Result && !keepResults_ && pendingBytes_ > kResultLimit) {
      ++dropped_;
      ++droppedResults_;
      return;
    }
    // pendingBytes_ counts both the queued items and the batch being written; run subtracts the
    // batch only after its write returns.
    pendingBytes_ += text.size();
    items_.push_back(Item{stream, std::move(text)});
  }
  wake_.notify_one();
}

uint64_t OutputQueue::droppedResults() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return droppedResults_;
}

void OutputQueue::keepEveryResult() {
  std::lock_guard<std::mutex> lock(mutex_);
  keepResults_ = true;
}

bool OutputQueue::drain(const std::function<bool()>& giveUp) {
  std::unique_lock<std::mutex> lock(mutex_);
  // run's notify_all wakes this when the queue empties. The 100 ms timeout lets giveUp be polled
  // while a write is stuck.
  while (!idle_.wait_for(lock, std::chrono::milliseconds(100), [this] { return items_.empty() && !writing_; })) {
    if (giveUp && giveUp()) {
      // This makes the destructor detach the writer thread instead of joining it.
      abandoned_ = true;
      return false;
    }
  }
  return true;
}

size_t OutputQueue::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pendingBytes_;
}

std::string OutputQueue::error(Stream stream) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_[static_cast<int>(stream)];
}

uint64_t OutputQueue::dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

void OutputQueue::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Stopping is honoured only with an empty queue, so everything pushed before the destructor is
    // still written.
    wake_.wait(lock, [this] { return stopping_ || !items_.empty(); });
    if (items_.empty()) {
      if (stopping_) return;
      continue;
    }
    // Everything queued for one stream in one write: few system calls however many lines.
    const Stream stream = items_.front().stream;
    std::string batch;
    // Stops at the first item for the other stream, which keeps the order between stdout and
    // stderr, or once the batch reaches 64 KiB. The size is checked before appending, so one large
    // item can make the batch longer.
    while (!items_.empty() && items_.front().stream == stream && batch.size() < (64 << 10)) {
      batch += items_.front().text;
      items_.pop_front();
    }
    // Tells drain the queue is not idle yet, even though items_ may be empty while this batch is
    // out.
    writing_ = true;
    // The lock is released for the write, so push never waits on a slow reader.
    lock.unlock();
    std::string error;
    const bool ok = sinks_[static_cast<int>(stream)]->write(batch, error);
    lock.lock();
    writing_ = false;
    // std::min keeps the count from wrapping below zero.
    pendingBytes_ -= std::min(pendingBytes_, batch.size());
    // Only the first error is kept. From then on push refuses the stream, and its queued items are
    // removed here.
    if (!ok && errors_[static_cast<int>(stream)].empty()) {
      errors_[static_cast<int>(stream)] = error.empty() ? "write error" : error;
      // What is still queued for it will not be written either.
      for (auto it = items_.begin(); it != items_.end();) {
        if (it->stream != stream) {
          ++it;
          continue;
        }
        pendingBytes_ -= std::min(pendingBytes_, it->text.size());
        it = items_.erase(it);
      }
    }
    // Also covers a queue left empty by removing a failed stream's items.
    if (items_.empty()) idle_.notify_all();
  }
}

QueuedStream::Buffer::int_type QueuedStream::Buffer::overflow(int_type c) {
  // eof carries no character; returning not_eof reports success.
  if (c == traits_type::eof()) return traits_type::not_eof(c);
  pending_.push_back(static_cast<char>(c));
  if (c == '\n') pushLines(false);
  return c;
}

std::streamsize QueuedStream::Buffer::xsputn(const char* s, std::streamsize n) {
  pending_.append(s, static_cast<size_t>(n));
  // Without a newline the text waits in pending_ for more text or a flush.
  if (pending_.find('\n') != std::string::npos) pushLines(false);
  return n;
}

// Called on flush: pushes everything, including an unfinished line.
int QueuedStream::Buffer::sync() {
  pushLines(true);
  return 0;
}

void QueuedStream::Buffer::pushLines(bool all) {
  // Whole lines only (a dropped item never cuts a line in two), the rest on a flush.
  const size_t end = all ? pending_.size() : pending_.rfind('\n') + 1;  // npos + 1 is 0
  if (end == 0) return;
  queue_.push(stream_, kind_, pending_.substr(0, end));
  pending_.erase(0, end);
}

}  // namespace tarvel
