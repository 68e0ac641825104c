// Each fault option of the simulator does what it says, seen from the host's link layer.
#include <gtest/gtest.h>

#include <filesystem>

#include "SimTestSupport.h"

namespace tarvel::test {
namespace {

using testing::TempDir;

// The default chip: 16 KiB of flash, so blocks at positions 0, 4, 8 and 12, plus 1 KiB of EEPROM.
const auto kHeader = Header(ChipSpec{});

// Builds a blank-check chip command into the host's packet buffer. It returns the packet length,
// which StatusOf, Send and Request take.
size_t BlankCheck(HostLink& host) {
  return BuildChipCommand(host.packet(), {}, ChipSubCommand::BlankCheck, kHeader);
}

// Unit 1 answers nothing, not even discovery. Unit 2 answers its first two requests and then falls
// silent.
TEST(UnitSimFaults, SilentUnits) {
  TempDir dir;
  // "2:2" names unit 2 and the number of requests it answers; here that is the discovery and one
  // blank check.
  auto sim = StartSim(dir, 2, {"--silent", "1", "--silent-after", "2:2"});
  HostLink silent(sim->ports()[0]);
  silent.SendRaw(kDiscoveryRequest);
  EXPECT_TRUE(silent.Quiet());

  HostLink later(sim->ports()[1]);
  later.SendRaw(kDiscoveryRequest);
  EXPECT_FALSE(later.Next().empty());
  EXPECT_EQ(later.StatusOf(BlankCheck(later)), kStatusOk);
  // Send, not StatusOf, since no reply is expected to this third request.
  later.Send(BlankCheck(later));
  EXPECT_TRUE(later.Quiet()) << "the third request goes unanswered";
  later.SendRaw(kDiscoveryRequest);
  EXPECT_TRUE(later.Quiet()) << "and so does every later one";
}

TEST(UnitSimFaults, BadCheckWordsAndForcedStatus) {
  TempDir dir;
  // Unit 1 spoils its check words. Unit 2 gets two forced statuses: one keyed by chip command and
  // sub-command, the other by command byte alone. Below, only the blank check gets 0x60 and only
  // the flash program gets 0x2C.
  auto sim =
      StartSim(dir, 2, {"--bad-check", "1", "--status", "2:ChipCommand/5:0x60", "--status", "2:0x95:0x2C"});
  HostLink bad(sim->ports()[0]);
  // Both a status reply and a data reply from this unit come back as a check mismatch.
  EXPECT_EQ(bad.StatusOf(BlankCheck(bad)), kStatusCheckMismatch);
  const auto h = kHeader;
  EXPECT_EQ(bad.StatusOf(BuildReadFlashBlock(bad.packet(), {}, 0, h)), kStatusCheckMismatch);

  HostLink forced(sim->ports()[1]);
  EXPECT_EQ(forced.StatusOf(BlankCheck(forced)), 0x60);
  EXPECT_EQ(forced.StatusOf(BuildChipCommand(forced.packet(), {}, ChipSubCommand::Erase, h)), kStatusAck)
      << "other sub-commands are answered as usual";
  EXPECT_EQ(forced.StatusOf(BuildProgramFlashBlock(forced.packet(), {}, 0, h, DataBlockAt(0))), 0x2C);
  EXPECT_EQ(forced.StatusOf(BuildReadFlashBlock(forced.packet(), {}, 0, h)), kStatusOk);
}

TEST(UnitSimFaults, GarbageBetweenFramesAndSplitFrames) {
  TempDir dir;
  auto sim = StartSim(dir, 1, {"--garbage", "1"});
  HostLink host(sim->ports()[0]);
  const auto h = kHeader;
  // Four 4 KiB blocks fill the 16 KiB flash and are programmed before the five read rounds.
  for (uint16_t kb = 0; kb < 16; kb += 4) {
    ASSERT_EQ(host.StatusOf(BuildProgramFlashBlock(host.packet(), {}, kb, h, DataBlockAt(kb))), kStatusAck);
  }
  for (int round = 0; round < 5; ++round) {
    for (uint16_t kb = 0; kb < 16; kb += 4) {
      const Bytes r = host.Request(BuildReadFlashBlock(host.packet(), {}, kb, h));
      ASSERT_EQ(CheckReply(r), kStatusOk);
      ASSERT_TRUE(std::equal(r.begin() + 8, r.end() - 2, DataBlockAt(kb).begin()));
    }
  }
  // Every frame came with noise before it, and frames came in more chunks than there were frames.
  const size_t frames = 4 + 5 * 4;
  // A lower bound of kFrameTrailerLength + 1 noise bytes per frame, beyond what the frames
  // themselves took; e.g. 24 × (kFrameTrailerLength + 1) extra bytes at least.
  EXPECT_GE(host.receivedBytes(), host.frameBytesTaken() + frames * (kFrameTrailerLength + 1));
  EXPECT_GT(host.receivedChunks(), frames);
}

TEST(UnitSimFaults, ProtectedAndNotBlankChips) {
  TempDir dir;
  // Unit 1 starts read-protected and unit 2 starts not blank; each can be cleared by an erase.
  auto sim = StartSim(dir, 2, {"--protected", "1", "--not-blank", "2"});
  const auto h = kHeader;
  const auto block = DataBlockAt(0);

  HostLink prot(sim->ports()[0]);
  EXPECT_EQ(prot.StatusOf(BlankCheck(prot)), kStatusReadProtected);
  EXPECT_EQ(prot.StatusOf(BuildReadFlashBlock(prot.packet(), {}, 0, h)), kStatusReadProtected);
  EXPECT_EQ(prot.StatusOf(BuildProgramFlashBlock(prot.packet(), {}, 0, h, block)), kStatusReadProtected);
  EXPECT_EQ(prot.StatusOf(BuildChipCommand(prot.packet(), {}, ChipSubCommand::ReadChecksum, h)),
            kStatusReadProtected);
  // Of these requests, only the erase is accepted from a protected unit. After it the chip both
  // checks blank and takes a program.
  EXPECT_EQ(prot.StatusOf(BuildChipCommand(prot.packet(), {}, ChipSubCommand::Erase, h)), kStatusAck);
  EXPECT_EQ(prot.StatusOf(BlankCheck(prot)), kStatusOk) << "an erase lifts the protection";
  EXPECT_EQ(prot.StatusOf(BuildProgramFlashBlock(prot.packet(), {}, 0, h, block)), kStatusAck);

  HostLink used(sim->ports()[1]);
  EXPECT_EQ(used.StatusOf(BlankCheck(used)), kStatusNotBlank);
  EXPECT_EQ(used.StatusOf(BuildChipCommand(used.packet(), {}, ChipSubCommand::Erase, h)), kStatusAck);
  EXPECT_EQ(used.StatusOf(BlankCheck(used)), kStatusOk);
}

TEST(UnitSimFaults, AWeakCellReadsBackWrongOnceProgrammed) {
  TempDir dir;
  const ChipSpec chip;
  // The weak cell is byte 100 of the block at 4 KiB, counted from the start of flash.
  const uint32_t weak = chip.flashStart + 4096 + 100;
  // The address is passed in decimal after the unit number; e.g. 0x08000000 + 4196 gives
  // "1:134221924".
  auto sim = StartSim(dir, 1, {"--verify-corrupt", "1:" + std::to_string(weak)});
  HostLink host(sim->ports()[0]);
  const auto h = kHeader;
  // Before any programming, the weak cell still reads erased, so the blank check passes.
  EXPECT_EQ(host.StatusOf(BlankCheck(host)), kStatusOk) << "an erased cell reads erased";
  for (uint16_t kb : {0, 4}) {
    ASSERT_EQ(host.StatusOf(BuildProgramFlashBlock(host.packet(), {}, kb, h, DataBlockAt(kb))), kStatusAck);
  }
  const Bytes good = host.Request(BuildReadFlashBlock(host.packet(), {}, 0, h));
  EXPECT_TRUE(std::equal(good.begin() + 8, good.end() - 2, DataBlockAt(0).begin()));
  const Bytes r = host.Request(BuildReadFlashBlock(host.packet(), {}, 4, h));
  const auto expected = DataBlockAt(4);
  for (size_t i = 0; i < kDataBlockLength; ++i) {
    // Only byte 100 reads back wrong, with its lowest bit flipped; block 0 above came back intact.
    ASSERT_EQ(r[8 + i], i == 100 ? (expected[i] ^ 0x01) : expected[i]) << "byte " << i;
  }
}

TEST(UnitSimFaults, HangupUnplugsTheUnit) {
  TempDir dir;
  // "1:2" makes unit 1 hang up after answering its second request.
  auto sim = StartSim(dir, 1, {"--hangup-after", "1:2"});
  HostLink host(sim->ports()[0]);
  host.SendRaw(kDiscoveryRequest);
  EXPECT_FALSE(host.Next().empty());
  EXPECT_EQ(host.StatusOf(BlankCheck(host)), kStatusOk) << "the second request is still answered";
  ASSERT_TRUE(host.WaitForHangup()) << "the port asks for a hang-up, as for an unplugged device";
  // After the hang-up, the host side of the port is closed.
  EXPECT_FALSE(host.port().isOpen());
}

TEST(UnitSimFaults, BabblingUnitsNeverEndAFrame) {
  TempDir dir;
  auto sim = StartSim(dir, 1, {"--babble", "1"});
  HostLink host(sim->ports()[0]);
  host.SendRaw(kDiscoveryRequest);
  EXPECT_FALSE(host.Next().empty()) << "found like any unit";
  // Bytes received up to the discovery reply; everything after this point counts as babble.
  const size_t found = host.receivedBytes();
  host.Send(BlankCheck(host));
  // More than the longest frame: the stream never closes the frame it opened.
  for (int i = 0; i < 100 && host.receivedBytes() < found + 3 * kFrameBufferSize; ++i)
    ASSERT_TRUE(host.Quiet());
  EXPECT_GE(host.receivedBytes(), found + 3 * kFrameBufferSize);
  EXPECT_TRUE(host.Quiet()) << "no frame, ever";
}

TEST(UnitSimFaults, ShortReadsCutDataReplies) {
  TempDir dir;
  // Unit 1 cuts data replies to 100 payload bytes. Unit 2 gives no value and, as checked below,
  // cuts them to 16.
  auto sim = StartSim(dir, 2, {"--short-reads", "1:100", "--short-reads", "2"});
  const auto h = kHeader;
  HostLink cut(sim->ports()[0]);
  const Bytes block = cut.Request(BuildReadFlashBlock(cut.packet(), {}, 0, h));
  EXPECT_EQ(block.size(), kPacketOverhead + 100);
  // The length field matches the cut payload, so the host sees a short but consistent packet.
  EXPECT_EQ(PacketPayloadLength(block), 100u) << "a short reply, not a lying one";
  const Bytes sums = cut.Request(BuildChipCommand(cut.packet(), {}, ChipSubCommand::ReadChecksum, h));
  // The 4-byte checksum reply is under the 100-byte cut, so it arrives whole.
  EXPECT_EQ(sums.size(), kPacketOverhead + 4) << "replies within N bytes are whole";

  HostLink shorter(sim->ports()[1]);
  EXPECT_EQ(shorter.Request(BuildReadFlashBlock(shorter.packet(), {}, 0, h)).size(), kPacketOverhead + 16);
  EXPECT_EQ(shorter.StatusOf(BlankCheck(shorter)), kStatusOk) << "status replies are as they were";
}

TEST(UnitSimFaults, FloodedCompletionRecordsWhileOnItsOwn) {
  TempDir dir;
  auto sim = StartSim(dir, 1, {"--flood-records", "1"});
  HostLink host(sim->ports()[0]);
  // The flood only starts once the unit is in standalone work after RestartUnit; until then
  // nothing arrives.
  EXPECT_TRUE(host.Quiet()) << "only on its own";
  // The reply to RestartUnit is the one marked to be ignored; the records follow it.
  ASSERT_EQ(host.Request(BuildRestartUnit(host.packet()))[0], kIgnoredReplyMark);
  for (int i = 0; i < 1000; ++i) {
    const Record r = NextRecord(host);
    ASSERT_EQ(r.stage, ProgressStage::Result);
    ASSERT_EQ(r.code, kStatusAck);
  }
  // A command takes the unit back: after its reply, nothing more.
  host.Send(BlankCheck(host));
  Bytes reply;
  // Skips the 8-byte records still queued, up to 100000 of them. The first other frame must be the
  // blank check's reply, and after it nothing more comes.
  for (int i = 0; i < 100000 && (reply = host.Next()).size() == 8 && reply[0] == kProgressRecordMark; ++i) {
  }
  EXPECT_EQ(CheckReply(reply), kStatusOk);
  EXPECT_TRUE(host.Quiet());
}

TEST(UnitSimFaults, WireSpeedStillCarriesEverything) {
  TempDir dir;
  auto sim = StartSim(dir, 1, {"--wire-speed"});
  HostLink host(sim->ports()[0]);
  const auto h = kHeader;
  // Block 4 is used rather than 0, so the read-back also checks the block position.
  ASSERT_EQ(host.StatusOf(BuildProgramFlashBlock(host.packet(), {}, 4, h, DataBlockAt(4))), kStatusAck);
  const Bytes r = host.Request(BuildReadFlashBlock(host.packet(), {}, 4, h));
  ASSERT_EQ(CheckReply(r), kStatusOk);
  EXPECT_TRUE(std::equal(r.begin() + 8, r.end() - 2, DataBlockAt(4).begin()));
}

}  // namespace
}  // namespace tarvel::test
