/*
 * Formats the panel's lines and stores them compactly. Each InfoLog message goes through append,
 * which passes it to the recorder, stores it in LogLines, trims the front to maxLines_ while
 * counting dropped lines, and then calls the listener. LogLines packs text into 64 KiB blocks and
 * keeps a (block, offset, length) entry per line in chunks of 4096, numbered from the first ever
 * made, so dropping old lines only pops deque entries.
 */
#include "base/InfoLog.h"

#include <algorithm>
#include <ctime>

#include "base/Format.h"

namespace tarvel {

std::string LocalTimeText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
  return buf;
}

void InfoLog::MainMessage(std::string_view text) {
  std::string line = "> " + clock_() + " ";
  line += text;
  append(std::move(line));
}

void InfoLog::ChannelMessage(std::string_view text, int channel) {
  // The channel is counted from zero: channel 2 is shown as " C3 : ".
  std::string line = "> " + clock_() + Format(" C%d : ", channel + 1);
  line += text;
  append(std::move(line));
}

void InfoLog::Line(std::string_view text) { append(std::string(text)); }

std::string InfoLog::Text(std::string_view eol) const {
  size_t total = 0;
  for (const std::string_view l : lines_) total += l.size() + eol.size();
  std::string out;
  out.reserve(total);
  for (const std::string_view l : lines_) {
    out += l;
    out += eol;
  }
  return out;
}

void InfoLog::append(std::string line) {
  // The recorder runs before trimming, so the log file also gets a line that is dropped from the
  // panel at once.
  if (recorder_) recorder_(line);
  lines_.push_back(line);
  // With maxLines_ 200000, the 200001st line raises dropped_ by 1 and pops one line from the
  // front.
  if (lines_.size() > maxLines_) {
    dropped_ += lines_.size() - maxLines_;
    lines_.pop_front(lines_.size() - maxLines_);
  }
  if (listener_) listener_(line);
}

void InfoLog::Clear() {
  lines_.clear();
  dropped_ = 0;
  ++clears_;
}

std::string InfoLog::DroppedNotice() const {
  if (dropped_ == 0) return {};
  std::string text = dropped_ == 1 ? std::string("1 earlier line is no longer shown here")
                                   : Format("%d earlier lines are no longer shown here", dropped_);
  text += keptInFile_ ? (dropped_ == 1 ? "; the log file has it." : "; the log file has them.") : ".";
  return text;
}

void LogLines::push_back(std::string_view line) {
  // Ref keeps the length in 32 bits, so a longer line is cut to fit.
  if (line.size() > UINT32_MAX) line = line.substr(0, UINT32_MAX);
  // A line never straddles two blocks; one longer than a block gets a block of its own size.
  if (kBlockSize - blockUsed_ < line.size() || blocks_.empty()) {
    blocks_.push_back(std::make_unique<char[]>(std::max(kBlockSize, line.size())));
    blockUsed_ = 0;
  }
  char* at = blocks_.back().get() + blockUsed_;
  std::copy(line.begin(), line.end(), at);
  if (end_ % kRefsPerChunk == 0) refs_.push_back(std::make_unique<Ref[]>(kRefsPerChunk));
  refs_.back()[end_ % kRefsPerChunk] =
      Ref{static_cast<uint32_t>(firstBlock_ + blocks_.size() - 1), static_cast<uint32_t>(blockUsed_),
          static_cast<uint32_t>(line.size())};
  ++end_;
  // An oversized block is full with its one line.
  blockUsed_ = line.size() > kBlockSize ? kBlockSize : blockUsed_ + line.size();
}

void LogLines::pop_front(size_t n) {
  first_ += std::min<uint64_t>(n, size());
  // A chunk is freed only once all of its lines are gone: first_ 8200 frees chunks 0 and 1.
  while (firstChunk_ < first_ / kRefsPerChunk) {
    refs_.pop_front();
    ++firstChunk_;
  }
  // The block of the oldest line kept, or the last one (appends go on there) when none is kept.
  const uint64_t keep =
      first_ < end_ ? ref(first_).block : firstBlock_ + (blocks_.empty() ? 0 : blocks_.size() - 1);
  while (firstBlock_ < keep) {
    blocks_.pop_front();
    ++firstBlock_;
  }
}

void LogLines::clear() {
  refs_.clear();
  blocks_.clear();
  firstBlock_ = firstChunk_ = first_ = end_ = 0;
  // A full blockUsed_ makes the next push_back start a block.
  blockUsed_ = kBlockSize;
}

}  // namespace tarvel
