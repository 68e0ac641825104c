// The lying units: each lie option puts on the wire what it says, in frames the link layer takes as sound.
#include <gtest/gtest.h>

#include <functional>

#include "SimTestSupport.h"

namespace tarvel::test {
namespace {

using testing::TempDir;

const auto kHeader = Header(ChipSpec{});  // 16 KiB flash, 1 KiB EEPROM: blocks 0, 4, 8 and 12

size_t BlankCheck(HostLink& host) {
  return BuildChipCommand(host.packet(), {}, ChipSubCommand::BlankCheck, kHeader);
}
// Programs DataBlockAt(kb) into the flash block at kb, using the default header.
size_t ProgramFlash(HostLink& host, uint16_t kb) {
  return BuildProgramFlashBlock(host.packet(), {}, kb, kHeader, DataBlockAt(kb));
}

// Compares the little-endian word in the last two bytes with LinkChecksum over bytes 0 through
// size − 3, i.e. all bytes before it; e.g. in a 12-byte packet it covers bytes 0..9.
bool CheckWordGood(const Bytes& p) {
  return p.size() >= kPacketOverhead &&
         ReadLe16(p, p.size() - 2) == LinkChecksum(p, 0, static_cast<uint32_t>(p.size() - 3));
}

// A status reply to `command` as the host's reply check reads it: the status, or 0xFF for a reply that
// is something else (a data reply, another command's reply, a bad check word).
uint8_t StatusReplyTo(const Bytes& p, uint8_t command) {
  // A status reply is exactly kPacketOverhead + 2 bytes long and repeats the request's command in
  // byte 0.
  if (p.size() != kPacketOverhead + 2 || p[0] != command || !CheckWordGood(p)) return 0xFF;
  return CheckReply(p);
}

// One lie: a name for SCOPED_TRACE, the options that turn it on for unit 1, and checks run against
// a fresh single-unit simulator.
struct LieCase {
  const char* name;
  std::vector<std::string> options;  // for unit 1
  std::function<void(HostLink&)> check;
};

const LieCase kLies[] = {
    {"a length field that claims 60000 bytes over one status byte or a block of data",
     {"--lie-length", "1:60000"},
     [](HostLink& host) {
       using Build = std::function<size_t()>;
       // Both a status reply and a program reply carry the false length.
       for (const auto& [build, status] :
            {std::pair<Build, uint8_t>{[&] { return BlankCheck(host); }, kStatusOk},
             std::pair<Build, uint8_t>{[&] { return ProgramFlash(host, 0); }, kStatusAck}}) {
         const Bytes r = host.Request(build());
         // Only one payload byte is on the wire, the status, while the length field claims 60000.
         ASSERT_EQ(r.size(), kPacketOverhead + 1) << "the status byte alone";
         EXPECT_EQ(PacketPayloadLength(r), 60000);
         EXPECT_EQ(r[8], status);
         EXPECT_TRUE(CheckWordGood(r));
         EXPECT_EQ(CheckReply(r), kStatusOk) << "by its length field, a data reply";
       }
       const Bytes data = host.Request(BuildReadFlashBlock(host.packet(), {}, 0, kHeader));
       // The read reply still carries its whole 4096-byte block under the same false length.
       EXPECT_EQ(data.size(), kPacketOverhead + kDataBlockLength) << "the data is all there";
       EXPECT_EQ(PacketPayloadLength(data), 60000);
       EXPECT_TRUE(CheckWordGood(data));
     }},
    {"a failure after the answer that ends a piece of work",
     {"--late-failure", "1:0x31"},
     [](HostLink& host) {
       // Every one of the four flash blocks is acknowledged first, and bytes 1–2 of each reply
       // echo the block position.
       for (uint16_t kb = 0; kb < 16; kb += 4) {
         const Bytes r = host.Request(ProgramFlash(host, kb));
         ASSERT_EQ(StatusReplyTo(r, LinkCommand::ProgramFlashBlock), kStatusAck) << "block " << kb;
         EXPECT_EQ(ReadLe16(r, 1), kb);
       }
       // The injected failure arrives as an extra reply, only after the last block's
       // acknowledgement.
       const Bytes late = host.Next();
       ASSERT_EQ(StatusReplyTo(late, LinkCommand::ProgramFlashBlock), 0x31);
       EXPECT_EQ(ReadLe16(late, 1), 12) << "the last block's position";
       EXPECT_EQ(host.StatusOf(BuildProgramEepBlock(host.packet(), {}, 0, kHeader, DataBlockAt(0))),
                 kStatusAck);
       EXPECT_EQ(StatusReplyTo(host.Next(), LinkCommand::ProgramEepBlock), 0x31) << "the EEPROM's only block";
       const Bytes data = host.Request(BuildReadFlashBlock(host.packet(), {}, 12, kHeader));
       EXPECT_EQ(data.size(), kPacketOverhead + kDataBlockLength);
       // The pending failure also follows a data reply, once the last flash block has been read.
       EXPECT_EQ(StatusReplyTo(host.Next(), LinkCommand::ReadFlashBlock), 0x31) << "after the last block read";
       // The blank check answers normally, and the flash is not blank because four blocks were
       // programmed above.
       EXPECT_EQ(host.StatusOf(BlankCheck(host)), kStatusNotBlank) << "a failure is not followed by another";
       EXPECT_TRUE(host.Quiet());
     }},
    {"every reply twice",
     {"--double-replies", "1"},
     [](HostLink& host) {
       // The discovery reply arrives twice, byte for byte the same.
       host.SendRaw(kDiscoveryRequest);
       const Bytes id = host.Next();
       EXPECT_EQ(host.Next(), id);
       for (const std::function<size_t()>& build :
            {std::function<size_t()>([&] { return BlankCheck(host); }),
             std::function<size_t()>([&] { return BuildReadFlashBlock(host.packet(), {}, 0, kHeader); })}) {
         const Bytes first = host.Request(build());
         EXPECT_TRUE(CheckWordGood(first));
         EXPECT_EQ(host.Next(), first);
       }
       // Exactly two copies of each reply, never a third.
       EXPECT_TRUE(host.Quiet());
     }},
    {"status replies nobody asked for",
     {"--surplus-replies", "1"},
     [](HostLink& host) {
       EXPECT_TRUE(host.Quiet()) << "not before the unit answered something";
       ASSERT_EQ(host.StatusOf(BlankCheck(host)), kStatusOk);
       for (int i = 0; i < 3; ++i) {
         const Bytes r = host.Next();
         // Each extra reply repeats the blank check's status reply, with the sub-command echoed in
         // bytes 1–2.
         ASSERT_EQ(StatusReplyTo(r, LinkCommand::ChipCommand), kStatusOk) << "echoing the last request";
         EXPECT_EQ(ReadLe16(r, 1), ChipSubCommand::BlankCheck);
       }
     }},
    {"a flood of status replies",
     {"--flood-status", "1"},
     [](HostLink& host) {
       EXPECT_TRUE(host.Quiet()) << "not before the unit answered something";
       ASSERT_EQ(host.StatusOf(BlankCheck(host)), kStatusOk);
       // A thousand unrequested status replies, each repeating the blank check's reply.
       for (int i = 0; i < 1000; ++i)
         ASSERT_EQ(StatusReplyTo(host.Next(), LinkCommand::ChipCommand), kStatusOk);
       // Requests are still answered, somewhere in the flood.
       host.Send(BuildReadFlashBlock(host.packet(), {}, 0, kHeader));
       Bytes r;
       // Skips status-sized frames, up to 100000 of them; the first frame of another size must be
       // the read's data reply.
       for (int i = 0; i < 100000 && (r = host.Next()).size() == kPacketOverhead + 2; ++i) {
       }
       EXPECT_EQ(r.size(), kPacketOverhead + kDataBlockLength);
       EXPECT_EQ(StatusReplyTo(host.Next(), LinkCommand::ReadFlashBlock), kStatusOk)
           << "the flood echoes the newest request";
     }},
};

TEST(UnitSimLies, EachLieOnTheWire) {
  // Each case gets its own directory and simulator, so one lie's leftover frames cannot reach the
  // next case.
  for (const LieCase& c : kLies) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto sim = StartSim(dir, 1, c.options);
    HostLink host(sim->ports()[0]);
    c.check(host);
  }
}

TEST(UnitSimLies, OptionsNameOneUnitAndAValue) {
  // Refused: a missing value, a length past 16 bits, a status past one byte, unit 2 when there is
  // one unit, and a value given to an option that takes none.
  for (const auto& bad : std::vector<std::vector<std::string>>{{"--lie-length", "1"},
                                                               {"--lie-length", "1:65536"},
                                                               {"--late-failure", "1:0x100"},
                                                               {"--double-replies", "2"},
                                                               {"--flood-status", "1:5"}}) {
    // Only ParseSimArguments runs, so the directory "x" is never used.
    std::vector<std::string> args = {"--units", "1", "--dir", "x"};
    args.insert(args.end(), bad.begin(), bad.end());
    EXPECT_THROW(unitsim::ParseSimArguments(args), unitsim::UsageError) << bad[0] << " " << bad[1];
  }
}

}  // namespace
}  // namespace tarvel::test
