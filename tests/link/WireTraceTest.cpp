/*
 * Checks that the wire trace names each frame by what it carries, that a receive path wired
 * through ChannelLink logs noise, frames and overlong frames as timestamped lines with their bytes
 * in hex, and that the trace file starts again at a size limit while keeping one previous file.
 * Framed builds test frames with BuildPacket and EncodeFrame, and Lines reads a trace back for the
 * checks.
 */
#include "link/WireTrace.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "link/FrameLayer.h"
#include "link/LinkPacket.h"
#include "support/TestFiles.h"

namespace tarvel {
namespace {

using Bytes = std::vector<uint8_t>;

// The frame of a packet built with `command`, `argument` and `payload`, sealed with its check word.
Bytes Framed(uint8_t command, uint16_t argument, const Bytes& payload, bool breakCheckWord = false) {
  std::array<uint8_t, kPacketBufferSize> packet{};
  size_t n = BuildPacket(PacketSpan(packet), command, argument, {}, payload);
  // Changing the packet's last byte leaves a frame that still decodes but whose check word no
  // longer fits, as the broken-frame case expects.
  if (breakCheckWord) packet[n - 1] ^= 0x55;
  // Room for escapes and framing; the vector is then cut to the length EncodeFrame reports.
  Bytes frame(2 * n + 7);
  frame.resize(EncodeFrame(std::span<const uint8_t>(packet.data(), n), frame));
  return frame;
}

TEST(WireTrace, EachFrameIsNamedForWhatItIs) {
  struct Case {
    bool fromUnit;
    Bytes frame;
    std::string what;
  };
  // In the expected text, bytes 3–4 and 5–6 read as little-endian words give value=4/16.
  const Bytes progress = {kProgressRecordMark, 0x40, 0x00, 4, 0, 16, 0, 0};
  Bytes progressFrame(32);
  progressFrame.resize(EncodeFrame(progress, progressFrame));
  // A payload made only of 0xC0 must still report len=80, so escaping does not count toward the
  // length.
  const Case cases[] = {
      {false, Framed(LinkCommand::ChipCommand, 5, Bytes(80, 0xC0)), "ChipCommand arg=0x0005 len=80"},
      {false, Bytes(kDiscoveryRequest.begin(), kDiscoveryRequest.end()), "Discovery"},
      {false, Framed(0x42, 1, {}), "command 0x42 arg=0x0001 len=0"},
      {true, Framed(0x55, 0, {0x00}), "status 0x00 \"操作成功！\" len=1"},
      {true, Framed(0x55, 0, Bytes(4096, 0xDB)), "data len=4096"},
      {true, Framed(kIgnoredReplyMark, 0, {0x00}), "ignored-reply status 0x00 \"操作成功！\" len=1"},
      {true, progressFrame, "progress stage=0x40 sub=0x00 value=4/16"},
      {true, Framed(0x55, 0, {0x00}, true), "broken frame: the check word does not fit"},
      {true, Bytes{0xC0, 0x01, 0xDB, 0x05, 0xC0}, "broken frame: it does not decode (a bad escape, no closing END, or fewer than 8 bytes)"},
  };
  for (const Case& c : cases) EXPECT_EQ(WireTrace::Describe(c.fromUnit, c.frame), c.what);
}

std::vector<std::string> Lines(const std::filesystem::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// What the receive path passes over is traced as noise or as a frame too long, the trailer of 0xFF after
// a unit's frame is not; each line carries the bytes as they came.
TEST(WireTrace, TheReceivePathTellsNoiseAndFramesTooLong) {
  testing::TempDir dir;
  WireTrace trace(dir / "wire.trace");
  uint16_t countdown = 0;
  ChannelLink link(countdown);
  link.setFrameHandler([&](std::span<const uint8_t> frame) { trace.fromUnit(3, frame); });
  link.setSkipHandler([&](std::span<const uint8_t> bytes, bool tooLong) {
    // The link's flag picks which of the two trace calls records the skipped bytes.
    tooLong ? trace.tooLong(3, true, bytes) : trace.noise(3, true, bytes);
  });
  const Bytes reply = Framed(0x55, 0, {0x00});  // with its trailer
  // Two stray bytes ahead of a whole reply, which the link should skip as noise before it finds
  // the frame.
  Bytes stream(2 + reply.size());
  stream[0] = 0x01;
  stream[1] = 0x02;
  std::copy(reply.begin(), reply.end(), stream.begin() + 2);
  link.ReceiveData(stream);
  // END, kFrameBufferSize + 8 filler bytes, END: longer than the frame buffer, so the link reports
  // it as too long.
  Bytes huge(kFrameBufferSize + 10, 0x11);
  huge.front() = kSlipEnd;
  huge.back() = kSlipEnd;
  link.ReceiveData(huge);
  trace.flush();
  const auto lines = Lines(dir / "wire.trace");
  // A header, the noise, the status reply and the broken frame; the trailer of 0xFF gets no line
  // of its own.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].starts_with("# "));
  EXPECT_NE(lines[1].find(" C3 < noise 2 bytes | 01 02"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" C3 < status 0x00 \"操作成功！\" len=1 | C0 55 00"), std::string::npos) << lines[2];
  EXPECT_TRUE(lines[2].ends_with(" C0")) << "the trailer is not in the frame's line: " << lines[2];
  EXPECT_NE(lines[3].find(" C3 < broken frame: longer than any packet"), std::string::npos) << lines[3];
  // Times are microseconds of the monotonic clock, in order.
  EXPECT_LE(std::stoull(lines[1]), std::stoull(lines[2]));
}

TEST(WireTrace, AtItsSizeTheTraceStartsAgainAndKeepsOnePreviousFile) {
  testing::TempDir dir;
  {
    WireTrace trace(dir / "wire.trace", 4096);
    const Bytes frame = Framed(LinkCommand::ReadFlashBlock, 1, Bytes(80, 0));
    // A hundred identical frames pass the 4096-byte limit several times.
    for (int k = 0; k < 100; ++k) trace.toUnit(1, frame);
  }
  const auto now = std::filesystem::file_size(dir / "wire.trace");
  const auto before = std::filesystem::file_size(dir / "wire.trace.1");
  EXPECT_LE(now, 4096u);
  EXPECT_LE(before, 4096u);
  // More than half full shows the previous file was filled up to the limit before the trace
  // started again.
  EXPECT_GT(before, 2048u);
  for (const std::string& line : Lines(dir / "wire.trace")) {
    if (line.starts_with("#")) continue;
    EXPECT_NE(line.find(" C1 > ReadFlashBlock arg=0x0001 len=80 | C0 9B 01 00"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace tarvel
