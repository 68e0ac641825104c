/*
 * Formats one text line per traced frame and hands it to a writer thread through a queue guarded
 * by one mutex. A caller builds the line body, then, under the lock, stamps it with the monotonic
 * clock and appends it. If the queued bytes would pass the limit, the line is only counted as
 * dropped. The writer swaps the whole queue out and writes it with the lock released, noting new
 * drops first and rotating the file before a line would pass its size. flush waits on the same
 * condition variable for an empty queue and an idle writer.
 */
#include "link/WireTrace.h"

#include <time.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "base/Files.h"
#include "base/Format.h"
#include "link/FrameLayer.h"
#include "link/LinkPacket.h"
#include "link/StatusCodes.h"

namespace tarvel {

namespace {

// Lines wait for the disk up to this much; beyond it they are counted, not kept.
constexpr size_t kQueueLimit = 16u << 20;

uint64_t MonotonicMicroseconds() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  // For example, 2 s and 500000 ns give 2000500.
  return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec) / 1000u;
}

// Produces upper-case hex with one space between bytes and none at the end: {0x0A, 0xFF} appends
// "0A FF".
void AppendHex(std::string& out, std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out.reserve(out.size() + bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
}

}  // namespace

struct WireTrace::Writer {
  std::filesystem::path path;
  uint64_t rotateAt;
  std::FILE* file = nullptr;
  uint64_t written = 0;

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> queue;
  size_t queued = 0;
  // dropped counts every refused line and droppedTold how many the file has been told of; their
  // difference is reported with the next batch.
  uint64_t dropped = 0, droppedTold = 0;
  // busy stays true while a taken batch is written outside the lock, so flush cannot return
  // between the swap and the fflush.
  bool busy = false, end = false;
  std::thread thread;

  void open() {
    file = std::fopen(path.c_str(), "we");
    if (!file) throw FileError("cannot write the trace " + path.string() + ": " + std::strerror(errno));
    static const std::string kHead =
        "# tarvel wire trace: microseconds (monotonic) unit direction (> to the unit, < from it) what | bytes\n";
    std::fputs(kHead.c_str(), file);
    written = kHead.size();
  }

  void write(const std::string& text) {
    // The size is checked before each line, so no line is split across files; a single line larger
    // than rotateAt is still written whole into the new file.
    if (file && written + text.size() > rotateAt) {
      // At its size: the trace so far becomes <file>.1, and a new one begins.
      std::fclose(file);
      std::error_code ignored;
      // A failed rename is ignored: open() then truncates the same path and the trace starts over
      // there.
      std::filesystem::rename(path, path.string() + ".1", ignored);
      try {
        open();
      } catch (const FileError&) {
        file = nullptr;  // the disk went away: the rest is not written
      }
    }
    if (!file) return;
    std::fwrite(text.data(), 1, text.size(), file);
    written += text.size();
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return end || !queue.empty(); });
      // The loop leaves only when end is set and the queue is empty, so lines queued before the
      // destructor are still written.
      if (queue.empty() && end) break;
      std::deque<std::string> lines;
      lines.swap(queue);
      queued = 0;
      const uint64_t lost = dropped - droppedTold;
      droppedTold = dropped;
      busy = true;
      lock.unlock();
      // The note is written ahead of the batch, so it sits where the gap in the trace is.
      if (lost > 0) write(Format("# %d lines were not written: the disk did not take them in time\n", lost));
      for (const std::string& l : lines) write(l);
      if (file) std::fflush(file);
      lock.lock();
      busy = false;
      changed.notify_all();
    }
  }
};

WireTrace::WireTrace(std::filesystem::path path, uint64_t rotateAt) : writer_(std::make_unique<Writer>()) {
  writer_->path = std::move(path);
  writer_->rotateAt = rotateAt;
  writer_->open();
  // The thread starts only after open() succeeded, so a FileError from the constructor leaves no
  // thread to join.
  writer_->thread = std::thread([w = writer_.get()] { w->run(); });
}

WireTrace::~WireTrace() {
  {
    const std::lock_guard lock(writer_->mutex);
    writer_->end = true;
  }
  writer_->changed.notify_all();
  writer_->thread.join();
  if (writer_->file) std::fclose(writer_->file);
}

void WireTrace::flush() {
  std::unique_lock lock(writer_->mutex);
  writer_->changed.wait(lock, [&] { return writer_->queue.empty() && !writer_->busy; });
}

uint64_t WireTrace::droppedLines() const {
  const std::lock_guard lock(writer_->mutex);
  return writer_->dropped;
}

void WireTrace::line(int unit, char direction, const std::string& what, std::span<const uint8_t> bytes) {
  std::string body = Format(" C%d %s %s | ", unit, std::string(1, direction), what);
  AppendHex(body, bytes);
  body += '\n';
  {
    // The time is taken in the queue's order, so that the lines of all units read in time order.
    const std::lock_guard lock(writer_->mutex);
    // The limit is compared against the body without its timestamp; a refused line is counted, not
    // kept.
    if (writer_->queued + body.size() > kQueueLimit) {
      ++writer_->dropped;
      return;
    }
    std::string text = std::to_string(MonotonicMicroseconds());
    text += body;
    writer_->queued += text.size();
    writer_->queue.push_back(std::move(text));
  }
  writer_->changed.notify_one();
}

std::string WireTrace::Describe(bool fromUnit, std::span<const uint8_t> frame) {
  // The search's request is a fixed few bytes, shorter than any packet.
  if (!fromUnit && frame.size() > kDiscoverySignature.size() &&
      std::equal(kDiscoverySignature.begin(), kDiscoverySignature.end(), frame.begin() + 1))
    return "Discovery";
  std::array<uint8_t, kPacketBufferSize> packet;
  const DecodedFrame d = DecodeFrame(frame, packet);
  // Decoding goes into a local buffer of the largest packet size; any decoding failure gives this
  // one fixed text.
  if (d.status != kFrameGood) return "broken frame: it does not decode (a bad escape, no closing END, or fewer than 8 bytes)";
  const std::span<const uint8_t> p(packet.data(), d.length);
  if (!fromUnit) {
    // A request is named by its first packet byte; an unknown byte shows as its hex value.
    const char* name = CommandName(p[0]);
    return Format("%s arg=0x%0.4x len=%d", name ? std::string(name) : Format("command 0x%0.2x", p[0]),
                  PacketArgument(p), PacketPayloadLength(p));
  }
  if (p[0] == kProgressRecordMark && p.size() >= kProgressRecordLength)
    return Format("progress stage=0x%0.2x sub=0x%0.2x value=%d/%d", p[1], p[2], ReadLe16(p, 3), ReadLe16(p, 5));
  if (std::equal(kDiscoverySignature.begin(), kDiscoverySignature.end(), p.begin()))
    return Format("identification len=%d", PacketPayloadLength(p));
  const std::string mark = p[0] == kIgnoredReplyMark ? "ignored-reply " : "";
  const uint8_t status = CheckReply(p);
  if (status == kStatusCheckMismatch) return mark + "broken frame: the check word does not fit";
  if (status == kPacketError) return mark + "broken frame: too short for its length field";
  // A payload shorter than 3 bytes is read as a status reply with its message; a longer one counts
  // as data.
  if (PacketPayloadLength(p) < 3)
    return Format("%sstatus 0x%0.2x \"%s\" len=%d", mark, status, StatusMessage(status), PacketPayloadLength(p));
  return Format("%sdata len=%d", mark, PacketPayloadLength(p));
}

namespace {

// The five 0xFF after a frame are part of every send; they are left out of its line.
std::span<const uint8_t> WithoutTrailer(std::span<const uint8_t> frame) {
  while (!frame.empty() && frame.back() == kFrameTrailerByte) frame = frame.first(frame.size() - 1);
  // Every trailing trailer byte is removed, however many there are.
  return frame;
}

}  // namespace

void WireTrace::toUnit(int unit, std::span<const uint8_t> frame) {
  frame = WithoutTrailer(frame);
  line(unit, '>', Describe(false, frame), frame);
}

void WireTrace::fromUnit(int unit, std::span<const uint8_t> frame) {
  frame = WithoutTrailer(frame);
  line(unit, '<', Describe(true, frame), frame);
}

void WireTrace::noise(int unit, bool fromUnit, std::span<const uint8_t> bytes) {
  line(unit, fromUnit ? '<' : '>', Format("noise %d bytes", bytes.size()), bytes);
}

void WireTrace::tooLong(int unit, bool fromUnit, std::span<const uint8_t> start) {
  // At most the first 64 bytes are traced.
  line(unit, fromUnit ? '<' : '>', "broken frame: longer than any packet, dropped (its first bytes follow)",
       start.first(std::min<size_t>(start.size(), 64)));
}

}  // namespace tarvel
