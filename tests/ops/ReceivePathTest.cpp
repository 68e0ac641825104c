// The receive path allocates nothing for what misbehaving units send: bytes without a frame end, frames
// too long to keep, progress records while busy, and a flood of completion records after its note.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "base/InfoLog.h"
#include "base/ManualEventLoop.h"
#include "base/ScriptedDialogService.h"
#include "link/FrameLayer.h"
#include "link/LinkPacket.h"
#include "ops/UnitOperations.h"
#include "support/FakePorts.h"

namespace {

std::atomic<bool> gCounting{false};
std::atomic<size_t> gAllocations{0};

}  // namespace

// Counts every allocation of this test program while a test asks for it. Not inlined, so that the
// compiler does not take the pairing of malloc and free for a mismatch of new and free.
__attribute__((noinline)) void* operator new(std::size_t n) {
  if (gCounting) ++gAllocations;
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace tarvel {
namespace {

struct Units {
  ManualEventLoop loop;
  InfoLog log{[] { return std::string("08:00:00"); }};
  ScriptedDialogService dialogs;
  RandomSource random{1};
  ChipSettings chip;
  MemoryImage image;
  UnitOperations ops{loop, log, dialogs, chip, image, random, testing::FakePorts()};
};

// Progress records, each a whole frame, back to back.
std::vector<uint8_t> Records(std::initializer_list<std::pair<uint8_t, uint8_t>> stages, int times) {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < times; ++i) {
    for (const auto& [stage, code] : stages) {
      std::array<uint8_t, kProgressRecordLength> r = {kProgressRecordMark, stage, code, 4, 0, 32, 0, 0};
      uint8_t sum = 0;
      for (uint8_t b : r) sum = static_cast<uint8_t>(sum + b);
      r.back() = static_cast<uint8_t>(-sum);
      std::array<uint8_t, 32> frame;
      const size_t n = EncodeFrame(r, frame);
      bytes.insert(bytes.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
  return bytes;
}

TEST(ReceivePath, BabbleAndFloodsAllocateNothing) {
  const auto u = std::make_unique<Units>();
  UnitOperations& ops = u->ops;
  // Unit 1 babbles and unit 3 sends progress records while both are busy; unit 2 floods while idle.
  for (int i = 0; i < 3; ++i) ops.channel(i).connected = true;
  for (int i : {0, 2}) {
    ops.channel(i).state = OperationState::BlankCheck;
    ops.BeginChannelOperation(i, kFirstReplyTicks, 16, false);
  }
  std::vector<uint8_t> babble(kFrameBufferSize, 0x55);
  babble[0] = kSlipEnd;  // a frame that grows past any reply, and no END to close it
  using namespace ProgressStage;
  const std::vector<uint8_t> busyRecords = Records({{ProgramFlash, 0}}, 100);
  const std::vector<uint8_t> flood =
      Records({{Result, kStatusAck}, {BlankCheck, 0}, {Result, kStatusVerifyError}}, 100);
  ops.channel(1).link.ReceiveData(flood);  // no part, and the note written once

  gCounting = true;
  for (int round = 0; round < 20; ++round) {
    ops.channel(0).link.ReceiveData(babble);
    ops.channel(1).link.ReceiveData(flood);
    ops.channel(2).link.ReceiveData(busyRecords);
    ops.Tick();
  }
  gCounting = false;
  EXPECT_EQ(gAllocations, 0u);
  EXPECT_TRUE(ops.channel(0).busy);
  EXPECT_TRUE(ops.channel(2).busy);
  EXPECT_GT(ops.channel(0).link.droppedFrames(), 0u);
  EXPECT_EQ(ops.channel(1).okCount, 0);
  EXPECT_EQ(ops.channel(1).ngCount, 0);
}

}  // namespace
}  // namespace tarvel
