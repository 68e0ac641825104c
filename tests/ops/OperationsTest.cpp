// The operations on units, driven through the main window with units played on fake ports.
#include <gtest/gtest.h>

#include "base/Format.h"
#include "base/ManualEventLoop.h"
#include "image/Checksums.h"
#include "base/ScriptedDialogService.h"
#include "chips/Catalogue.h"
#include "link/DeviceDiscovery.h"
#include "link/StatusCodes.h"
#include "ops/Commands.h"
#include "support/FakePorts.h"
#include "support/FakeUnit.h"
#include "support/TestFiles.h"
#include "ui/MainWindowModel.h"

namespace tarvel {
namespace {

using testing::FakeUnit;
using testing::SentPacket;
using testing::TempDir;
using testing::WriteText;
using std::chrono::milliseconds;

TEST(StatusCodes, Messages) {
  struct Case {
    uint8_t code;
    const char* text;
  };
  const Case cases[] = {
      {0x00, "操作成功！"},
      {0x06, "操作成功！"},
      {0x04, "芯片错误：Arm Fault响应!"},
      {0x07, "芯片错误：Arm Fault响应!"},
      {0x84, "芯片错误：Arm Fault响应!"},  // low seven bits
      {0x86, "操作失败！错误代码: 0134/0x86"},
      {0x23, "操作失败！错误代码: 035/0x23"},
      {0x5A, "操作失败！错误代码: 090/0x5A"},
      {0x31, "数据编程校验错误!"},
      {0xE0, "USB设备通讯错误！"},  // the whole byte is looked up first
      {0xFA, "Socket Detect Error or Not Connected!"},
      {0xB2, "ID 检查错误或不匹配!"},
      {0x0B, "芯片错误: 无响应!"},
      {0x10, "芯片已被写保护！"},
      {0x13, "芯片已被读保护！"},
      {0x15, "命令执行失败!"},
      {0x20, "数据包错误！"},
      {0x25, "命令不正确或不认识!"},
      {0x2C, "Flash Memory错误！"},
      {0x34, "芯片校验和不正确！"},
      {0x36, "芯片型号错误或不存在!"},
      {0x38, "芯片型号与厂家不匹配!"},
      {0x40, "命令执行超时!"},
      {0x45, "命令执行错误!"},
      {0x47, "写产品代码数据错误"},
      {0x60, "编程接口错误：无响应!"},
      {0xA6, "USB设备接收超时！"},
      {0xFB, "Socket Life Time is Out of Cycles!"},
      {0xFD, "Socket Is Not Identificated!"},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusMessage(c.code), c.text) << int(c.code);
}

std::vector<uint8_t> IdReply(const std::string& text, int declared = -1) {
  std::vector<uint8_t> p(28, 0);
  p[0] = 0xA3, p[1] = 0xA5, p[2] = 0x35;
  const size_t n = declared < 0 ? text.size() : static_cast<size_t>(declared);
  p[6] = static_cast<uint8_t>(n), p[7] = static_cast<uint8_t>(n >> 8);
  p.insert(p.end(), text.begin(), text.end());
  p.push_back(0);
  return p;
}

TEST(DeviceDiscovery, IdentificationCheck) {
  struct Case {
    std::vector<uint8_t> reply;
    const char* model;
    const char* firmware;
    Identification result;
  };
  std::vector<uint8_t> badSignature = IdReply("Tarvel200IMOT V1.10");
  badSignature[2] = 0x36;
  const Case cases[] = {
      {IdReply("Tarvel200IMOT V1.10"), kHostModelName, "V1.10", Identification::Current},
      {IdReply("Tarvel200IMOT V1.05,build 7"), kHostModelName, "V1.10", Identification::Older},
      {IdReply("Tarvel200IMOT V1.05,build 7"), kHostModelName, "V1.05", Identification::Current},
      {IdReply("Tarvel200IMOT V1.05"), kHostModelName, "", Identification::Current},
      {IdReply("Tarvel200IMOT"), kHostModelName, "V1.10", Identification::Current},  // no version token
      {IdReply("Tarvel200IMOX V1.10"), kHostModelName, "", Identification::NoMatch},
      {IdReply("Tarvel200XXX V0.01"), kGenericModelName, "V1.10", Identification::Current},
      {IdReply("Tarvel200IMOT V1.10", 0), kHostModelName, "", Identification::NoMatch},
      {IdReply("Tarvel200IMOT V1.10", 500), kHostModelName, "", Identification::Current},  // L past the reply
      {badSignature, kHostModelName, "", Identification::NoMatch},
      {IdReply("Tarvel200IM\x01OT V1.10"), kHostModelName, "", Identification::NoMatch},
  };
  for (const Case& c : cases) EXPECT_EQ(IdentifyUnit(c.reply, c.model, c.firmware).result, c.result);
  EXPECT_EQ(IdentifyUnit(IdReply("Tarvel200IMOT V1.05,x"), kHostModelName, "").version, "V1.05");
}

// The window with `units` fake units listed in ConfigKqn.ini, started.
struct Bench {
  ManualEventLoop loop;
  ScriptedDialogService dialogs;
  TempDir dir;
  std::unique_ptr<MainWindowModel> w;
  std::vector<std::unique_ptr<FakeUnit>> units;

  explicit Bench(int count) {
    std::string ini = "units\n[Connection]\n";
    for (int i = 0; i < count; ++i) ini += "DEV" + std::to_string(i + 1) + "=/dev/fake" + std::to_string(i) + "\n";
    WriteText(dir / "ConfigKqn.ini", ini);
    w = std::make_unique<MainWindowModel>(loop, dialogs, dir.path(), [] { return std::string("08:00:00"); },
                                      testing::FakePorts());
    // Results stand at the unit's last reply: these tests do not let time pass after it (the quiet
    // period has tests of its own).
    w->Ops.quietMs = 0;
    w->FormShow();
    for (int i = 0; i < count; ++i)
      units.push_back(std::make_unique<FakeUnit>(
          dynamic_cast<FakeSerialPort&>(*w->Ops.channel(i).port), loop));
  }
  FakeUnit& unit(int i) { return *units[static_cast<size_t>(i)]; }
  // Runs the start-up search and lets every unit identify itself.
  void connectAll(const std::string& id = "Tarvel200IMOT V1.10") {
    loop.advance(milliseconds(100 + 50 + 100 * static_cast<int>(units.size())));
    for (auto& u : units)
      for (const SentPacket& p : u->take())
        if (p.discovery) u->identify(id);
  }
  void select(const std::string& name) {
    w->ConfirmChip(FindChipByName(name)->chip);
  }
  void load(const std::string& name, const std::string& text) {
    WriteText(dir / name, text);
    dialogs.answerFile((dir / name).string());
    w->SpdBtnOpenClick();
  }
  bool has(const std::string& line) const {
    const auto& l = w->Log.lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  size_t count(const std::string& line) const {
    const auto& l = w->Log.lines();
    return static_cast<size_t>(std::count(l.begin(), l.end(), line));
  }
  GaugeControl& gauge(int i) { return w->Gauges[static_cast<size_t>(i)]; }
};

TEST(Operations, DiscoveryConnectsUnitsThatIdentify) {
  Bench b(3);
  EXPECT_EQ(b.w->Ops.unitCount, 3);
  b.loop.advance(milliseconds(100));  // Timer2's first tick runs the search
  EXPECT_TRUE(b.has("> 08:00:00 Checking Device 2 In /dev/fake1............"));
  EXPECT_EQ(b.w->InfoPanel.caption, "Searching Devices............");
  b.loop.advance(milliseconds(150));
  EXPECT_TRUE(b.unit(0).take().at(0).discovery);
  EXPECT_TRUE(b.unit(1).take().empty()) << "the requests go out 100 ms apart";
  b.loop.advance(milliseconds(200));
  EXPECT_TRUE(b.unit(1).take().at(0).discovery);
  EXPECT_TRUE(b.unit(2).take().at(0).discovery);
  b.unit(0).identify("Tarvel200IMOT V1.10");
  b.unit(1).identify("SomethingElse V1.0");
  // A unit programming on its own reports even before it is found.
  b.unit(2).progress(ProgressStage::BlankCheck, 0, 0, 0);
  EXPECT_TRUE(b.w->Ops.channel(0).connected);
  EXPECT_FALSE(b.w->Ops.channel(1).connected);
  EXPECT_EQ(b.w->Ops.foundCount, 1);
  EXPECT_TRUE(b.has("> 08:00:00 C1 : 找到设备：Tarvel200IMOT V1.10!"));
  EXPECT_TRUE(b.has("> 08:00:00 C2 : 未找到设备!"));
  EXPECT_TRUE(b.has("> 08:00:00 C3 : Chip Blank Checking...."));
  EXPECT_EQ(b.w->InfoPanel.caption, "未找到设备！");
  EXPECT_TRUE(b.w->Loop.timerEnabled(b.w->Timer2)) << "not all found: the 100 ms timer goes on";
}

TEST(Operations, DownloadOfA64KiBChipAndTheEepBlocks) {
  Bench b(2);
  b.connectAll();
  b.select("Z51F6412ARX");  // 64 KiB, no EEP
  b.load("fw.hex", ":040000001122334452\r\n");
  b.dialogs.clearRecord();
  ASSERT_TRUE(b.w->RunUnitCommand(UnitCommand::Download));
  std::vector<std::vector<SentPacket>> got(2);
  for (int i = 0; i < 2; ++i)
    b.unit(i).serve([&](FakeUnit& u, const SentPacket& p) {
      got[static_cast<size_t>(i)].push_back(p);
      if (p.command != LinkCommand::RestartUnit) u.status(p.command, 0);
    });
  for (int i = 0; i < 2; ++i) {
    const auto& sent = got[static_cast<size_t>(i)];
    ASSERT_EQ(sent.size(), 1u + 16 + 1) << "configuration, 16 flash blocks, restart";
    EXPECT_EQ(sent[0].command, LinkCommand::DownloadConfig);
    EXPECT_EQ(sent[0].payload.size(), 1024u);
    EXPECT_EQ(sent[1].command, LinkCommand::DownloadFlashBlock);
    EXPECT_EQ(sent[1].payload[0], 0x11);
    EXPECT_EQ(sent[16].argument, 60);
    EXPECT_EQ(sent[17].command, LinkCommand::RestartUnit);
    for (const auto& p : sent) EXPECT_TRUE(p.checkOk);
  }
  EXPECT_EQ(b.count("> 08:00:00 C1 : 数据下载成功！"), 1u);
  EXPECT_EQ(b.w->Ops.downloadCount, 2);
  EXPECT_EQ(b.gauge(0).colour, GaugeColour::Blue);
  EXPECT_EQ(b.gauge(0).progress, b.gauge(0).maxValue);

  // The configuration block, unscrambled: unit 2's first serial number is the start plus one step.
  auto unscramble = [](const SentPacket& p) {
    std::vector<uint8_t> v = p.payload;
    const uint8_t m0 = static_cast<uint8_t>((static_cast<uint8_t>(p.argument) ^ 0x5D) | 0x80);
    const uint8_t m1 = static_cast<uint8_t>((static_cast<uint8_t>(p.argument >> 8) ^ 0x2B) | 0x80);
    for (size_t k = 0; k < v.size(); ++k) v[k] ^= k % 2 ? m1 : m0;
    return v;
  };
  const auto c1 = unscramble(got[0][0]), c2 = unscramble(got[1][0]);
  EXPECT_EQ(std::string(c1.begin(), c1.begin() + 4), "ZWLP");
  EXPECT_TRUE(std::equal(c1.begin(), c1.begin() + 512, c1.begin() + 512));
  EXPECT_EQ(c1[96], 0);
  EXPECT_EQ(c2[96], 1);
  EXPECT_EQ(c2[90], 2) << "the step is units x gain";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&c1[240])), "Z51F6412ARX");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&c1[256])), "fw.hex");
  EXPECT_EQ(c1[4 + 16], 64) << "FlashSizeKB in the header";

  // With EEP: 6144 bytes are two EEP blocks.
  Bench e(1);
  e.connectAll();
  e.select("SC95F750x");
  e.load("fw.hex", ":040000001122334452\r\n");
  e.w->SetControl("ChkBoxEEP", "1");
  ASSERT_TRUE(e.w->RunUnitCommand(UnitCommand::Download));
  std::vector<SentPacket> sent;
  e.unit(0).serve([&](FakeUnit& u, const SentPacket& p) {
    sent.push_back(p);
    if (p.command != LinkCommand::RestartUnit) u.status(p.command, 6);
  });
  ASSERT_EQ(sent.size(), 1u + 8 + 2 + 1);
  EXPECT_EQ(sent[9].command, LinkCommand::DownloadEepBlock);
  EXPECT_EQ(sent[10].argument, 4);
  EXPECT_TRUE(e.has("> 08:00:00 C1 : 开始下载EEP Data数据......"));
}

// A flash size at the top of the 16-bit KiB count (a project file's configuration block may carry one):
// the last block is sent once and the transfer ends, rather than starting over at block 0 for ever.
TEST(Operations, TransfersEndAtTheTopOfTheKiBCount) {
  struct Case {
    const char* what;
    std::function<bool(MainWindowModel&)> start;
    uint8_t blockCommand;
    const char* done;
  };
  const Case cases[] = {
      {"download", [](MainWindowModel& w) { return w.RunUnitCommand(UnitCommand::Download); },
       LinkCommand::DownloadFlashBlock, "> 08:00:00 C1 : 数据下载成功！"},
      {"program", [](MainWindowModel& w) { return w.RunUnitCommand(UnitCommand::Program); },
       LinkCommand::ProgramFlashBlock, "> 08:00:00 C1 : 编程操作成功！"},
      {"read", [](MainWindowModel& w) { return w.RunReadCommand(ChipRead::MainMemory); }, LinkCommand::ReadFlashBlock,
       "> 08:00:00 C1 : Main Flash读取成功！"},
  };
  for (const Case& c : cases) {
    Bench b(1);
    b.connectAll();
    b.select("Z51F6412ARX");
    b.load("fw.hex", ":040000001122334452\r\n");
    b.w->Chip.FlashSizeKB = 0xFFFF;
    ASSERT_TRUE(c.start(*b.w)) << c.what;
    std::vector<uint16_t> blocks;
    b.unit(0).serve(
        [&](FakeUnit& u, const SentPacket& p) {
          if (p.command == c.blockCommand) {
            blocks.push_back(p.argument);
            // Skip the blocks between: the first block's answer finds the transfer at its last KiBs.
            if (blocks.size() == 1) b.w->Ops.channel(0).position = 0xFFF8;
          }
          if (p.command == LinkCommand::ReadFlashBlock)
            u.data(p.command, std::vector<uint8_t>(4096, 0x5A));
          else if (p.command != LinkCommand::RestartUnit)
            u.status(p.command, 6);
        },
        50);
    EXPECT_EQ(blocks, (std::vector<uint16_t>{0, 0xFFFC})) << c.what;
    EXPECT_FALSE(b.w->Ops.channel(0).busy) << c.what;
    EXPECT_TRUE(b.has(c.done)) << c.what;
  }
}

TEST(Operations, PreconditionsAndBusyUnits) {
  Bench b(3);
  b.connectAll();
  EXPECT_FALSE(b.w->RunUnitCommand(UnitCommand::BlankCheck));
  EXPECT_EQ(b.dialogs.boxTexts().back(), "请选择并确认芯片型号！");
  b.select("SC92F848x");
  EXPECT_FALSE(b.w->RunUnitCommand(UnitCommand::Verify));
  EXPECT_EQ(b.dialogs.boxTexts().back(), "请加载目标文件！");
  ASSERT_TRUE(b.w->RunUnitCommand(UnitCommand::BlankCheck)) << "blank check needs no file";
  for (int i = 0; i < 3; ++i) b.unit(i).take();
  b.unit(0).status(LinkCommand::ChipCommand, 0);
  b.unit(2).status(LinkCommand::ChipCommand, 0);
  b.load("fw.hex", ":040000001122334452\r\n");
  ASSERT_TRUE(b.w->RunUnitCommand(UnitCommand::Verify));
  EXPECT_EQ(b.unit(0).take().at(0).command, LinkCommand::ReadFlashBlock);
  EXPECT_TRUE(b.unit(1).take().empty()) << "unit 2 is still busy with its blank check";
  EXPECT_EQ(b.w->Ops.channel(1).state, OperationState::BlankCheck);
}

TEST(Operations, WatchdogsFailSilentUnits) {
  Bench b(2);
  b.connectAll();
  b.select("SC92F848x");
  ASSERT_TRUE(b.w->RunUnitCommand(UnitCommand::BlankCheck));
  b.unit(1).take();
  b.unit(1).status(LinkCommand::ChipCommand, 0);
  b.loop.advance(milliseconds(4990));
  EXPECT_TRUE(b.w->Ops.channel(0).busy);
  b.loop.advance(milliseconds(10));
  EXPECT_FALSE(b.w->Ops.channel(0).busy);
  EXPECT_TRUE(b.has("> 08:00:00 C1 : 命令执行操作超时！"));
  EXPECT_EQ(b.w->Ops.channel(0).lastResult.status, kResultTimeout);
  EXPECT_EQ(b.gauge(0).colour, GaugeColour::Red);
  EXPECT_EQ(b.gauge(1).colour, GaugeColour::Blue);
  EXPECT_TRUE(b.has("> 08:00:00 C2 : 芯片为空！"));

  ASSERT_TRUE(b.w->RunUnitCommand(UnitCommand::Erase));
  b.loop.advance(milliseconds(19990));
  EXPECT_TRUE(b.w->Ops.channel(0).busy) << "an erase gets 20 s";
  b.loop.advance(milliseconds(10));
  EXPECT_FALSE(b.w->Ops.channel(0).busy);
  // A reply after the watchdog ended the operation changes nothing.
  b.unit(0).status(LinkCommand::ChipCommand, 0);
  EXPECT_EQ(b.count("> 08:00:00 C1 : 擦除芯片操作成功！"), 0u);
}

// Received bytes reload the watchdog; only a reply the step takes reloads the reply countdown. A unit that
// keeps sending without ever replying fails on its own, and its neighbour finishes.
TEST(Operations, UnitsThatSendButNeverReplyFail) {
  const std::vector<uint8_t> noise(64, 0x55);
  struct Case {
    const char* what;
    std::function<void(FakeUnit&, int round)> send;  // every 50 ms
  };
  const Case cases[] = {
      {"noise without END", [&](FakeUnit& u, int) { u.feed(noise); }},
      {"END, then bytes for ever",
       [&](FakeUnit& u, int round) {
         if (round == 0) u.feed(std::vector<uint8_t>{kSlipEnd});
         u.feed(noise);
       }},
      {"progress records", [](FakeUnit& u, int) { u.progress(ProgressStage::ProgramFlash, 0, 4, 32); }},
      {"frames too long to be replies",
       [](FakeUnit& u, int round) {
         if (round % 50 == 0) u.feed(std::vector<uint8_t>(20000, 0x11));
         u.feed(std::vector<uint8_t>{kSlipEnd});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b(2);
    b.connectAll();
    b.select("SC92F848x");
    ASSERT_TRUE(b.w->RunUnitCommand(UnitCommand::BlankCheck));
    b.unit(0).take();
    b.unit(1).take();
    b.unit(1).status(LinkCommand::ChipCommand, 0);
    int rounds = 0;
    for (; b.w->Ops.channel(0).busy && rounds < 1000; ++rounds) {
      c.send(b.unit(0), rounds);
      b.loop.advance(milliseconds(50));
    }
    EXPECT_GT(rounds, 100) << "the first-reply time-out (5 s) passed while bytes kept coming";
    EXPECT_LE(rounds, 121) << "and ended a second after it";
    const UnitResult& r = b.w->Ops.channel(0).lastResult;
    EXPECT_EQ(r.status, kResultNoReply);
    EXPECT_EQ(r.message, "unit sends data but no complete reply");
    EXPECT_EQ(b.w->Log.lines().back(), "> 08:00:00 C1 : unit sends data but no complete reply");
    EXPECT_FALSE(b.has("> 08:00:00 C1 : 命令执行操作超时！"));
    EXPECT_EQ(b.gauge(0).colour, GaugeColour::Red);
    EXPECT_TRUE(b.w->Ops.channel(1).lastResult.ok);
  }
}

// After a reply the countdown is the watchdog's 10 s again. A unit that falls silent after a reply whose
// frame trailer came in a chunk of its own has fallen silent: the time-out says so.
TEST(Operations, TheReplyCountdownFollowsTheReplies) {
  for (const bool babble : {true, false}) {
    SCOPED_TRACE(babble ? "babbles after the first block" : "silent after the first block");
    Bench b(1);
    b.connectAll();
    b.select("SC92F848x");
    b.load("fw.hex", ":040000001122334452\r\n");
    ASSERT_TRUE(b.w->RunUnitCommand(UnitCommand::Verify));
    b.unit(0).take();
    const std::vector<uint8_t> block(b.w->Image->FlashImage.begin(), b.w->Image->FlashImage.begin() + 4096);
    b.loop.advance(milliseconds(4000));
    b.unit(0).data(LinkCommand::ReadFlashBlock, block);
    b.loop.advance(milliseconds(20));
    b.unit(0).feed(std::vector<uint8_t>(kFrameTrailerLength, kFrameTrailerByte));
    int rounds = 0;
    for (; b.w->Ops.channel(0).busy && rounds < 1000; ++rounds) {
      if (babble) b.unit(0).feed(std::vector<uint8_t>(16, 0x55));
      b.loop.advance(milliseconds(50));
    }
    EXPECT_GT(rounds, 190) << "10 s after the reply";
    EXPECT_LE(rounds, 230);
    EXPECT_EQ(b.w->Ops.channel(0).lastResult.status, babble ? kResultNoReply : kResultTimeout);
  }
}

// A unit that answers every block just inside the watchdog (the first in 5 s, the others in 10 s) still
// ends within its step's time limit:
// 3 x 5 s + 1 s per KiB, 31 s for the 16 KiB of this chip.
TEST(Operations, AStepThatDripsItsRepliesEndsAtItsTimeLimit) {
  Bench b(2);
  b.connectAll();
  b.select("SC92F848x");
  b.load("fw.hex", ":040000001122334452\r\n");
  ASSERT_TRUE(b.w->RunUnitCommand(UnitCommand::Program));
  b.unit(1).serve([](FakeUnit& u, const SentPacket& p) { u.status(p.command, 6); });
  int answered = 0;
  for (int round = 0; b.w->Ops.channel(0).busy && round < 100; ++round) {
    const auto sent = b.unit(0).take();
    b.loop.advance(milliseconds(round == 0 ? 4500 : 9000));
    for (const SentPacket& p : sent) {
      b.unit(0).status(p.command, 6);
      ++answered;
    }
  }
  EXPECT_FALSE(b.w->Ops.channel(0).busy);
  EXPECT_EQ(answered, 4) << "three blocks done, the fourth answered too late";
  const UnitResult& r = b.w->Ops.channel(0).lastResult;
  EXPECT_EQ(r.status, kResultStepTooLong);
  EXPECT_EQ(r.message, "step not finished within its time limit of 31 s");
  EXPECT_EQ(r.phase, OperationState::ProgramFlash);
  EXPECT_TRUE(b.has("> 08:00:00 C1 : step not finished within its time limit of 31 s"));
  EXPECT_EQ(b.count("> 08:00:00 C1 : 编程操作成功！"), 0u);
  EXPECT_TRUE(b.has("> 08:00:00 C2 : 编程操作成功！"));
}

// A unit with a chip memory: programs, reads back, reports blank or not.
struct ChipUnit {
  std::vector<uint8_t> flash = std::vector<uint8_t>(64 * 1024, 0xFF);
  uint8_t blankStatus = 0;
  int corruptAt = -1;
  void operator()(FakeUnit& u, const SentPacket& p) {
    switch (p.command) {
      case LinkCommand::ChipCommand:
        if (p.argument == ChipSubCommand::BlankCheck) u.status(p.command, blankStatus);
        else if (p.argument == ChipSubCommand::Erase) { std::fill(flash.begin(), flash.end(), 0xFF); u.status(p.command, 0); }
        else u.status(p.command, 0);
        break;
      case LinkCommand::ProgramFlashBlock:
        std::copy(p.payload.begin() + 80, p.payload.end(), flash.begin() + p.argument * 1024);
        u.status(p.command, 0);
        break;
      case LinkCommand::ReadFlashBlock: {
        std::vector<uint8_t> block(flash.begin() + p.argument * 1024, flash.begin() + p.argument * 1024 + 4096);
        if (corruptAt >= p.argument * 1024 && corruptAt < p.argument * 1024 + 4096) block[static_cast<size_t>(corruptAt - p.argument * 1024)] ^= 0x5A;
        u.data(p.command, block);
        break;
      }
      default:
        u.status(p.command, 0);
    }
  }
};

TEST(Operations, AutomaticSequence) {
  {  // blank chip: blank check, program, verify; "编程操作成功！" twice
    Bench b(1);
    b.connectAll();
    b.select("SC92F848x");  // 16 KiB, no option bytes checked
    b.load("fw.hex", ":040000001122334452\r\n");
    ChipUnit chip;
    ASSERT_TRUE(b.w->RunUnitCommand(UnitCommand::AutoProgram));
    b.unit(0).serve(std::ref(chip));
    EXPECT_EQ(chip.flash[3], 0x44);
    EXPECT_TRUE(b.has("> 08:00:00 C1 : 开始自动编程，执行芯片查空......"));
    EXPECT_EQ(b.count("> 08:00:00 C1 : 编程操作成功！"), 2u);
    EXPECT_TRUE(b.has("> 08:00:00 C1 : Flash数据校验成功！"));
    EXPECT_EQ(b.gauge(0).colour, GaugeColour::Blue);
    EXPECT_FALSE(b.w->Ops.channel(0).busy);
  }
  {  // not blank: erase first; a verify difference is reported once, with its address
    Bench b(1);
    b.connectAll();
    b.select("SC92F848x");
    b.load("fw.hex", ":040000001122334452\r\n");
    b.dialogs.clearRecord();
    ChipUnit chip;
    chip.blankStatus = kStatusNotBlank;
    chip.corruptAt = 0x1003;
    ASSERT_TRUE(b.w->RunUnitCommand(UnitCommand::AutoProgram));
    b.unit(0).serve(std::ref(chip));
    EXPECT_TRUE(b.has("> 08:00:00 C1 : 芯片不为空! 擦除芯片..."));
    EXPECT_TRUE(b.has("> 08:00:00 C1 : 擦除芯片操作成功！"));
    ASSERT_EQ(b.dialogs.boxes().size(), 1u);
    EXPECT_EQ(b.dialogs.boxes()[0].text, "Chip 1: Address=0x00001003,Buffer=0x00,Chip=0x5A");
    EXPECT_EQ(b.dialogs.boxes()[0].buttons, (std::vector<Button>{Button::Yes, Button::Abort}));
    EXPECT_TRUE(b.has("> 08:00:00 C1 : 数据编程校验错误!"));
    EXPECT_EQ(b.gauge(0).colour, GaugeColour::Red);
  }
  // A protected chip in a manual blank check: each code that means one.
  const std::pair<uint8_t, const char*> protectedChips[] = {
      {0x10, "芯片已被写保护！"}, {0x13, "芯片已被读保护！"}, {0x5A, "操作失败！错误代码: 090/0x5A"}};
  for (const auto& [code, text] : protectedChips) {
    SCOPED_TRACE(int(code));
    Bench b(1);
    b.connectAll();
    b.select("SC92F848x");
    ASSERT_TRUE(b.w->RunUnitCommand(UnitCommand::BlankCheck));
    ChipUnit chip;
    chip.blankStatus = code;
    b.unit(0).serve(std::ref(chip));
    EXPECT_TRUE(b.has("> 08:00:00 C1 : 芯片已保护！"));
    EXPECT_TRUE(b.has(std::string("> 08:00:00 C1 : ") + text));
    EXPECT_EQ(b.w->Ops.channel(0).lastResult.status, code);
  }
}

// What tarvelctl, the records and the service learn of a run: each unit's operation is one "started",
// its phases with their progress, and one "finished" with the result, fixed before any box is shown.
TEST(UnitEvents, EachOperationStartsOnceAndEndsOnceWithItsResult) {
  Bench b(2);
  std::vector<std::string> seen[2];
  std::vector<UnitResult> results[2];
  uint64_t lastDone[2] = {0, 0};
  b.w->Ops.events.subscribe([&](const UnitEvent& e) {
    std::string text(EventTypeName(e));
    if (const auto* phase = e.get<UnitEvent::Phase>()) text += " " + std::string(PhaseName(phase->phase));
    if (const auto* started = e.get<UnitEvent::Started>()) text += " " + std::string(OperationName(started->operation));
    if (const auto* progress = e.get<UnitEvent::Progress>()) {
      EXPECT_GE(progress->done, lastDone[e.unit]) << "progress only grows within a phase";
      EXPECT_LE(progress->done, progress->total);
      lastDone[e.unit] = progress->done == progress->total ? 0 : progress->done;
      if (progress->done != progress->total) return;  // the last one of a phase stands for all
      text += " complete";
    }
    if (const auto* finished = e.get<UnitEvent::Finished>()) results[e.unit].push_back(finished->result);
    seen[e.unit].push_back(text);
  });
  b.connectAll();
  EXPECT_EQ(seen[0], (std::vector<std::string>{"found"}));
  b.select("SC92F848x");  // 16 KiB
  b.load("fw.hex", ":040000001122334452\r\n");
  b.dialogs.clearRecord();
  // The verify-difference box stays open longer than any watchdog: the unit's result is still the
  // verify error, and it ends once.
  b.dialogs.onBox = [&](const MessageBox&, Button) { b.loop.advance(milliseconds(15000)); };
  ChipUnit good, bad;
  bad.corruptAt = 0x2001;
  ASSERT_TRUE(b.w->RunUnitCommand(UnitCommand::AutoProgram));
  b.unit(1).serve(std::ref(good));
  b.unit(0).serve(std::ref(bad));
  const std::vector<std::string> sequence = {"found",           "started auto",           "phase blank-check",
                                             "phase program-flash", "progress complete",  "phase verify-flash"};
  std::vector<std::string> goodRun = sequence, badRun = sequence;
  goodRun.insert(goodRun.end(), {"progress complete", "finished"});
  badRun.push_back("finished");
  EXPECT_EQ(seen[1], goodRun);
  EXPECT_EQ(seen[0], badRun);
  ASSERT_EQ(results[0].size(), 1u);
  ASSERT_EQ(results[1].size(), 1u);
  const UnitResult& r0 = results[0][0];
  EXPECT_FALSE(r0.ok);
  EXPECT_EQ(r0.status, 0x31);
  EXPECT_EQ(r0.message, "数据编程校验错误!");
  EXPECT_EQ(r0.detail, "Chip 1: Address=0x00002001,Buffer=0x00,Chip=0x5A");
  EXPECT_EQ(r0.phase, OperationState::VerifyFlash);
  EXPECT_EQ(r0.bytes, 16384u + 8192u) << "programmed 16 KiB, read 8 KiB before the difference";
  const UnitResult& r1 = results[1][0];
  EXPECT_TRUE(r1.ok);
  EXPECT_EQ(r1.status, 0);
  EXPECT_EQ(r1.message, "编程操作成功！");
  EXPECT_EQ(r1.operation, UnitOperation::AutoProgram);
  EXPECT_EQ(r1.bytes, 2u * 16384u);
  EXPECT_EQ(b.w->Ops.channel(0).lastResult.status, 0x31) << "the channel keeps its last result";
  EXPECT_FALSE(b.has("> 08:00:00 C1 : 命令执行操作超时！"));
}

// A unit answers a restart (after a download) with a marked acknowledge nobody waits for; when it comes
// late, after the next command went out, it is not that command's reply.
TEST(Operations, ALateRestartAnswerIsNotTheNextReply) {
  Bench b(1);
  b.connectAll();
  b.select("SC92F848x");
  ASSERT_TRUE(b.w->RunUnitCommand(UnitCommand::BlankCheck));
  b.unit(0).take();
  b.unit(0).status(kIgnoredReplyMark, kStatusAck);
  EXPECT_TRUE(b.w->Ops.channel(0).busy) << "still waiting for the blank check's own reply";
  b.unit(0).status(LinkCommand::ChipCommand, kStatusNotBlank);
  EXPECT_TRUE(b.has("> 08:00:00 C1 : 芯片不为空！"));
  EXPECT_FALSE(b.w->Ops.channel(0).lastResult.ok);
}

TEST(Operations, AutomaticSequenceWithEepVerifiesFlashThenEep) {
  Bench b(1);
  b.connectAll();
  b.select("SC95F750x");  // 32 KiB, EEP 6144
  b.load("fw.hex", ":040000001122334452\r\n");
  b.w->SetControl("ChkBoxEEP", "1");
  std::vector<uint8_t> order;
  ChipUnit chip;
  chip.flash.resize(64 * 1024);
  ASSERT_TRUE(b.w->RunUnitCommand(UnitCommand::AutoProgram));
  b.unit(0).serve([&](FakeUnit& u, const SentPacket& p) {
    if (order.empty() || order.back() != p.command) order.push_back(p.command);
    if (p.command == LinkCommand::ReadEepBlock) {
      std::vector<uint8_t> block(4096, 0x00);
      u.data(p.command, block);
    } else {
      chip(u, p);
    }
  });
  EXPECT_EQ(order, (std::vector<uint8_t>{LinkCommand::ChipCommand, LinkCommand::ProgramFlashBlock, LinkCommand::ProgramEepBlock,
                                         LinkCommand::ReadFlashBlock, LinkCommand::ReadEepBlock}));
  EXPECT_TRUE(b.has("> 08:00:00 C1 : EEP数据编程操作成功！"));
  EXPECT_TRUE(b.has("> 08:00:00 C1 : Flash数据校验成功！"));
  EXPECT_TRUE(b.has("> 08:00:00 C1 : EEP数据校验成功！"));
  EXPECT_EQ(b.count("> 08:00:00 C1 : 编程操作成功！"), 1u);
}

TEST(Operations, ProgressRecordsDriveGaugesAndCounts) {
  Bench b(2);
  b.connectAll();
  FakeUnit& u = b.unit(1);
  u.sendPacket({0xFD, 0x40, 0x00, 0x00, 0x00, 0x20, 0x00, 0xA3});  // value 0, maximum 32
  EXPECT_TRUE(b.has("> 08:00:00 C2 : Do Main Flash Programming...."));
  EXPECT_EQ(b.gauge(1).progress, 2);
  EXPECT_EQ(b.gauge(1).maxValue, 32);
  u.progress(0x40, 0, 4, 32);
  EXPECT_EQ(b.gauge(1).progress, 6);
  EXPECT_EQ(b.count("> 08:00:00 C2 : Do Main Flash Programming...."), 1u);
  // Parts a second apart, as a unit programs them: each run opens with the interface stage.
  u.progress(0xF0, 6, 0, 0);
  u.progress(0x10, 0, 0, 0);
  u.progress(0xF0, 6, 0, 0);
  b.loop.advance(milliseconds(1000));
  u.progress(0x10, 0, 0, 0);
  u.progress(0xF0, 6, 0, 0);
  b.loop.advance(milliseconds(1000));
  u.progress(0x10, 0, 0, 0);
  u.progress(0xF0, 0x31, 0, 0);
  b.loop.advance(milliseconds(50));  // a part counts once 50 ms tell that no flood follows
  const auto& l = b.w->Log.lines();
  const std::vector<std::string> tail(l.end() - 10, l.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "> 08:00:00 C2 : unit reports a part it was not seen to program: record ignored: a "
                      "completion record (0x06) that ends no run",
                      "> 08:00:00 C2 : Initial Programming Interface ....",
                      "> 08:00:00 C2 : Progrmming Completed : Successed !", "> 08:00:00 C2 : OK=1, NG=0.",
                      "> 08:00:00 C2 : Initial Programming Interface ....",
                      "> 08:00:00 C2 : Progrmming Completed : Successed !", "> 08:00:00 C2 : OK=2, NG=0.",
                      "> 08:00:00 C2 : Initial Programming Interface ....",
                      "> 08:00:00 C2 : Progrmming Completed : Failed : Error=0x31!", "> 08:00:00 C2 : OK=2, NG=1."}));
  EXPECT_EQ(b.gauge(1).colour, GaugeColour::Red);
  const size_t before = b.w->Log.size();
  u.sendPacket({0xFD, 0x20, 0, 0, 0, 0, 0, 0x01});  // bad sum: ignored
  EXPECT_EQ(b.w->Log.size(), before);
}

// The stage of a record picks the line and the gauge; the records are as units send them.
TEST(Operations, ProgressRecordStagesShowTheirLines) {
  struct Case {
    uint8_t stage, sub;
    uint16_t value, second;
    const char* line;  // nullptr: none
    int64_t progress, maximum;
    bool blue;  // painted blue; else the colour stays
  };
  const Case cases[] = {
      {0x10, 0x00, 0, 0, "Initial Programming Interface ....", 5, 100, true},
      {0x10, 0x13, 0x1234, 0x5678, "Read Chip ID is : 0x1234,0x5678.", 10, 100, true},
      {0x10, 0x07, 0, 0, nullptr, 1, 200, false},
      {0x20, 0, 0, 0, "Chip Blank Checking....", 50, 100, false},
      {0x30, 0, 0, 0, "Do Chip Erasing....", 50, 100, false},
      {0x40, 0, 8, 32, nullptr, 10, 32, true},
      {0x49, 1, 0, 0, "Do Parameters Data Section Programming....", 50, 100, true},
      {0x49, 2, 0, 0, "Do Script Data Section Programming....", 50, 100, true},
      {0x50, 0, 0, 8, "Do EEP Data Programming....", 2, 8, false},
      {0x70, 0, 0, 0, "Do Main Flash Verification....", 50, 100, true},
      {0x80, 0, 0, 0, "Do EEP Data Verification....", 50, 100, false},
      {0xA0, 0, 0, 0, "Do Chip Option Byte Programming....", 50, 100, false},
      {0x60, 0, 0, 0, nullptr, 1, 200, false},
  };
  Bench b(2);
  b.connectAll();
  for (const Case& c : cases) {
    SCOPED_TRACE(Format("stage 0x%0.2x, sub-code 0x%0.2x", c.stage, c.sub));
    GaugeControl& g = b.gauge(1);
    g.progress = 1, g.maxValue = 200, g.colour = GaugeColour::Red;
    const size_t before = b.w->Log.size();
    b.unit(1).progress(c.stage, c.sub, c.value, c.second);
    if (c.line) {
      ASSERT_EQ(b.w->Log.size(), before + 1);
      EXPECT_EQ(b.w->Log.lines().back(), std::string("> 08:00:00 C2 : ") + c.line);
    } else {
      EXPECT_EQ(b.w->Log.size(), before);
    }
    EXPECT_EQ(g.progress, c.progress);
    EXPECT_EQ(g.maxValue, c.maximum);
    EXPECT_EQ(g.colour, c.blue ? GaugeColour::Blue : GaugeColour::Red);
    EXPECT_EQ(b.w->Ops.channel(1).okCount + b.w->Ops.channel(1).ngCount, 0) << "no part";
    b.loop.advance(milliseconds(1000));
  }
}

// Only the end of a run the unit could have made is a part: the run opens with the interface stage and
// goes through its stages in order, and no part is programmed in less than 50 ms. Completion records of
// no run are never parts, whatever pauses the host makes; a flood of them leaves the unit's stage lines
// out until it pauses, and is told at most once a second. Close runs are held until 50 ms tell: a few are
// parts held up on their way, more are a flood.
TEST(Operations, OnlyTheEndsOfPlausibleRunsAreParts) {
  Bench b(2);
  b.connectAll();
  int parts = 0, strays = 0;
  b.w->Ops.events.subscribe([&](const UnitEvent& e) {
    parts += e.is<UnitEvent::Part>();
    strays += e.is<UnitEvent::Stray>();
  });
  FakeUnit& u = b.unit(1);
  using ProgressStage::BlankCheck, ProgressStage::Interface, ProgressStage::Result;
  auto run = [&](uint8_t result) {
    u.progress(Interface, ProgressSubCode::InterfaceReady, 0, 0);
    u.progress(Result, result, 0, 0);
  };
  const size_t before = b.w->Log.size();
  u.progress(Result, kStatusAck, 0, 0);
  for (int i = 0; i < 500; ++i) {
    u.progress(Result, i % 2 ? kStatusAck : kStatusVerifyError, 0, 0);
    u.progress(BlankCheck, 0, 0, 0);
  }
  b.loop.advance(milliseconds(1000));  // the host pauses: still no part
  u.progress(Result, kStatusAck, 0, 0);
  EXPECT_EQ(parts, 0);
  EXPECT_EQ(b.w->Ops.channel(1).okCount + b.w->Ops.channel(1).ngCount, 0);
  EXPECT_EQ(b.w->Ops.channel(1).strayRecords, 502u);
  EXPECT_EQ(strays, 2) << "told at the start and once more a second later";
  EXPECT_EQ(b.count("> 08:00:00 C2 : Chip Blank Checking...."), 0u);
  EXPECT_EQ(b.w->Log.size() - before, 2u);
  // Stages that go backwards break the run.
  u.progress(Interface, ProgressSubCode::InterfaceReady, 0, 0);
  u.progress(ProgressStage::VerifyFlash, 0, 0, 0);
  u.progress(ProgressStage::ProgramFlash, 0, 0, 16);
  u.progress(Result, kStatusAck, 0, 0);
  EXPECT_EQ(parts, 0);

  b.loop.advance(milliseconds(1000));
  run(kStatusAck);
  EXPECT_EQ(b.w->Ops.channel(1).okCount, 0) << "held until 50 ms tell that no flood follows";
  b.loop.advance(milliseconds(50));
  EXPECT_EQ(b.w->Ops.channel(1).okCount, 1);
  run(kStatusVerifyError);
  b.loop.advance(milliseconds(40));
  // 40 ms later: a run whose records were held up on their way (the port, a busy loop). Both wait
  // until 50 ms tell, then count. So do a few that come bunched after a stall.
  run(kStatusAck);
  EXPECT_EQ(b.w->Ops.channel(1).ngCount, 0);
  b.loop.advance(milliseconds(50));
  EXPECT_EQ(b.w->Ops.channel(1).ngCount, 1);
  EXPECT_EQ(b.w->Ops.channel(1).okCount, 2);
  for (int i = 0; i < 4; ++i) run(kStatusAck);
  b.loop.advance(milliseconds(50));
  EXPECT_EQ(b.w->Ops.channel(1).okCount, 6);
  EXPECT_EQ(parts, 7);
  // A stream of whole runs, faster than parts: none of them, the first included.
  for (int i = 0; i < 20; ++i) run(kStatusAck);
  b.loop.advance(milliseconds(50));
  EXPECT_EQ(b.w->Ops.channel(1).okCount, 6);
  EXPECT_EQ(parts, 7);
  // Runs held when the program closes count then: nothing more can follow them.
  b.loop.advance(milliseconds(1000));
  run(kStatusAck);
  b.w->Close();
  EXPECT_EQ(b.w->Ops.channel(1).okCount, 7);
  EXPECT_EQ(b.count("> 08:00:00 C2 : unit reports parts faster than it can program them: records ignored"),
            1u);
  EXPECT_EQ(b.w->Ops.channel(0).okCount, 0);
}

// One reply per request, and a success stands only after the quiet period: a second answer or a late
// failure status fails the operation; the reply to a restart is dropped; a reply while the unit is idle
// is counted and told, and ends nothing.
TEST(Operations, OneReplyPerRequestAndAQuietPeriodBeforeASuccessStands) {
  Bench b(1);
  b.w->Ops.quietMs = kQuietMs;
  b.connectAll();
  b.select("SC92F848x");
  std::vector<UnitEvent> events;
  b.w->Ops.events.subscribe([&](const UnitEvent& e) {
    if (e.is<UnitEvent::Finished>() || e.is<UnitEvent::Stray>()) events.push_back(e);
  });
  FakeUnit& u = b.unit(0);
  const ProgrammerChannel& c = b.w->Ops.channel(0);
  struct Case {
    const char* what;
    std::function<void(const SentPacket&)> after;  // what the unit sends after its answer
    bool ok;
    int status;
    const char* detail;
  };
  const Case cases[] = {
      {"a quiet unit", [](const SentPacket&) {}, true, 0, ""},
      {"a failure status after the answer", [&](const SentPacket& p) { u.status(p.command, 0x31); }, false, 0x31,
       "a status reply (0x31) came while nothing was asked"},
      {"the answer twice", [&](const SentPacket& p) { u.status(p.command, 0); }, false, kResultUnasked,
       "a status reply (0x00) came while nothing was asked"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    events.clear();
    ASSERT_TRUE(b.w->RunUnitCommand(UnitCommand::BlankCheck));
    u.serve([&](FakeUnit& unit, const SentPacket& p) {
      unit.status(p.command, 0);
      k.after(p);
    });
    if (k.ok) {
      EXPECT_TRUE(c.busy) << "the success waits for the quiet period";
      EXPECT_TRUE(events.empty());
      b.loop.advance(milliseconds(kQuietMs));
    }
    EXPECT_FALSE(c.busy);
    ASSERT_FALSE(events.empty());
    const UnitResult& r = events.back().get<UnitEvent::Finished>()->result;
    EXPECT_EQ(r.ok, k.ok);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.detail, k.detail);
    EXPECT_EQ(r.phase, OperationState::BlankCheck);
    b.loop.advance(milliseconds(2000));  // the next tell of a stray is due
  }
  EXPECT_EQ(c.unaskedReplies, 2u);

  // A download's restart goes out once the download stands; its reply, marked or not, is dropped.
  b.load("fw.hex", ":040000001122334452\r\n");
  ASSERT_TRUE(b.w->RunUnitCommand(UnitCommand::Download));
  u.serve([](FakeUnit& unit, const SentPacket& p) {
    if (p.command != LinkCommand::RestartUnit) unit.status(p.command, 0);
  });
  EXPECT_EQ(b.w->Ops.downloadCount, 0);
  b.loop.advance(milliseconds(kQuietMs));
  EXPECT_EQ(b.w->Ops.downloadCount, 1);
  const auto restart = u.take();
  ASSERT_EQ(restart.size(), 1u);
  EXPECT_EQ(restart[0].command, LinkCommand::RestartUnit);
  u.status(LinkCommand::RestartUnit, 0);
  EXPECT_EQ(c.unaskedReplies, 2u) << "the restart's reply is no surplus";

  // A reply to nobody from an idle unit: counted and told, nothing ends.
  events.clear();
  u.status(LinkCommand::ChipCommand, 0);
  EXPECT_EQ(c.unaskedReplies, 3u);
  ASSERT_EQ(events.size(), 1u);
  const UnitEvent::Stray* stray = events[0].get<UnitEvent::Stray>();
  ASSERT_NE(stray, nullptr);
  EXPECT_EQ(stray->what, "reply");
  EXPECT_EQ(stray->count, 3u);
  EXPECT_TRUE(b.has("> 08:00:00 C1 : unit sent a reply nobody asked for: a status reply (0x00) (3 so far)"));
}

TEST(Operations, PacketErrorsAndBadCheckWords) {
  Bench b(1);
  b.connectAll();
  b.select("SC92F848x");
  ASSERT_TRUE(b.w->RunUnitCommand(UnitCommand::BlankCheck));
  b.unit(0).take();
  const uint8_t bad[] = {0xC0, 1, 2, 3, 0xC0};  // decodes to fewer than 8 bytes
  b.unit(0).feed(bad);
  EXPECT_TRUE(b.has("> 08:00:00 C1 : 数据包错误！"));
  ASSERT_TRUE(b.w->RunUnitCommand(UnitCommand::BlankCheck));
  b.unit(0).take();
  b.unit(0).status(LinkCommand::ChipCommand, 0, /*goodCheck=*/false);
  EXPECT_TRUE(b.has("> 08:00:00 C1 : 操作失败！错误代码: 035/0x23"));
}

TEST(Operations, HangUpAndOfflineStart) {
  Bench b(2);
  b.connectAll();
  b.select("SC92F848x");
  ASSERT_TRUE(b.w->RunUnitCommand(UnitCommand::BlankCheck));
  b.unit(0).port().requestHangup();
  b.loop.runPending();
  EXPECT_FALSE(b.w->Ops.channel(0).connected);
  EXPECT_FALSE(b.w->Ops.channel(0).busy);
  EXPECT_FALSE(b.unit(0).port().isOpen());
  // Unplugged in the middle of the blank check: that unit failed it.
  EXPECT_TRUE(b.has("> 08:00:00 C1 : 设备连接已断开，操作失败！"));
  EXPECT_EQ(b.gauge(0).colour, GaugeColour::Red);
  // An idle unit that goes away goes quietly.
  b.unit(1).status(LinkCommand::ChipCommand, 0);
  ASSERT_FALSE(b.w->Ops.channel(1).busy);
  const size_t lines = b.w->Log.lines().size();
  b.unit(1).port().requestHangup();
  b.loop.runPending();
  EXPECT_FALSE(b.w->Ops.channel(1).connected);
  EXPECT_EQ(b.w->Log.lines().size(), lines);

  for (int i = 0; i < 2; ++i) b.unit(i).take();
  b.w->StartOfflineProgrm1Click();
  EXPECT_TRUE(b.has("> 08:00:00 Start Off-Line Programming......"));
  b.loop.advance(milliseconds(40));
  for (int i = 0; i < 2; ++i) {
    const auto sent = b.unit(i).take();
    ASSERT_EQ(sent.size(), 1u) << i;
    EXPECT_EQ(sent[0].command, LinkCommand::RestartUnit);
    EXPECT_FALSE(b.w->Ops.channel(i).connected);
  }
}

}  // namespace
}  // namespace tarvel

namespace tarvel {
namespace {

TEST(ReadBack, MainMemoryEepAndPreconditions) {
  Bench b(1);
  b.select("SC92F848x");  // 16 KiB
  EXPECT_FALSE(b.w->RunReadCommand(ChipRead::MainMemory));
  EXPECT_EQ(b.dialogs.boxTexts().back(), "请连接好设备！");
  b.connectAll();
  ASSERT_TRUE(b.w->RunReadCommand(ChipRead::MainMemory));
  int requests = 0;
  b.unit(0).serve([&](FakeUnit& u, const SentPacket& p) {
    ++requests;
    std::vector<uint8_t> block(4096, static_cast<uint8_t>(p.argument));
    u.data(p.command, block);
  });
  EXPECT_EQ(requests, 4);
  EXPECT_EQ(b.w->Image->FlashImage[0x3000], 12);
  EXPECT_TRUE(b.has("> 08:00:00 C1 : Main Flash读取成功！"));
  EXPECT_TRUE(b.has(Format("> 08:00:00 Read Chip Data CRC/ACC CheckSum = 0x%0.4x/0x%0.4x",
                           ImageCrc16(b.w->Image->FlashImage, 0, 0x3FFF), (4 + 8 + 12) * 4096 & 0xFFFF)));
  EXPECT_EQ(b.w->HexViewer.rowCount(), 1024);

  Bench e(1);
  e.connectAll();
  e.select("SC95F750x");  // EEP 6144
  e.w->Image->EepImage.fill(0x11);
  ASSERT_TRUE(e.w->RunReadCommand(ChipRead::EepMemory));
  e.unit(0).serve([&](FakeUnit& u, const SentPacket& p) { u.data(p.command, std::vector<uint8_t>(4096, 0x77)); });
  EXPECT_EQ(e.w->Image->EepImage[6143], 0x77);
  EXPECT_EQ(e.w->Image->EepImage[6144], 0x11) << "only EepSize bytes are taken";
  EXPECT_TRUE(e.has("> 08:00:00 C1 : 读取EEP数据成功！"));
}

TEST(ReadBack, InformationChecksumAndAddressRange) {
  Bench b(1);
  b.connectAll();
  b.select("MC96F8316S");  // Abov, option page 32 bytes
  ASSERT_TRUE(b.w->RunReadCommand(ChipRead::ChipInformation));
  std::vector<uint8_t> info(4 + 64, 0);
  info[0] = 0x12, info[1] = 0x34, info[2] = 0x05, info[4] = 0xAA;
  b.unit(0).serve([&](FakeUnit& u, const SentPacket& p) { u.data(p.command, info); });
  const auto& l = b.w->Log.lines();
  const std::vector<std::string> tail(l.end() - 9, l.end());
  EXPECT_EQ(tail[0], "");
  EXPECT_EQ(tail[1], ">     Chip Device ID is 0x1234,Revsion is 0x05.");
  EXPECT_EQ(tail[3], ">     Chip Option Data as Below: ");
  EXPECT_EQ(tail[4], "  0x00 : AA 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(tail[6], ">     Chip Trim Data as Below: ");

  ASSERT_TRUE(b.w->RunReadCommand(ChipRead::CheckSum));
  b.unit(0).serve([&](FakeUnit& u, const SentPacket& p) { u.status(p.command, 6); });
  EXPECT_EQ(b.w->Log.lines().back(), "> 08:00:00 C1 : 操作成功！");
  ASSERT_TRUE(b.w->RunReadCommand(ChipRead::CheckSum));
  b.unit(0).serve([&](FakeUnit& u, const SentPacket& p) { u.data(p.command, std::vector<uint8_t>{0x34, 0x12, 0x78, 0x56}); });
  EXPECT_EQ(b.w->Log.lines().back(), "> 08:00:00 C1 : 读取芯片校验和CRC/ACC : 0x1234/0x5678");

  b.dialogs.answerModal({{{"EditAddr", "0x1008"}, {"SpinEditRD", "64"}}, Button::OK});
  ASSERT_TRUE(b.w->RunReadCommand(ChipRead::SpecificAddress));
  std::vector<SentPacket> sent;
  b.unit(0).serve([&](FakeUnit& u, const SentPacket& p) {
    sent.push_back(p);
    std::vector<uint8_t> bytes(64);
    for (size_t i = 0; i < 64; ++i) bytes[i] = static_cast<uint8_t>(i);
    u.data(p.command, bytes);
  });
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].argument, 121);
  EXPECT_EQ(sent[0].payload.size(), 64u);
  EXPECT_EQ(sent[0].payload[49], 0x10) << "start address 0x1000 at header bytes 48..51";
  EXPECT_EQ(sent[0].payload[52], 64);
  const auto& m = b.w->Log.lines();
  EXPECT_EQ(m[m.size() - 5], "> Read Address Memory Data below: ");
  EXPECT_EQ(m[m.size() - 4].substr(0, 19), "0x00001000 : 00 01 ");
  EXPECT_EQ(m.back().substr(0, 13), "0x00001030 : ");
}

// A reply that is not the data asked for (short, long, a status reply, a length field that lies) is a
// failed read, never a partial one: the panel and the result name the block, what was expected and what
// came, and the images and views keep what they had.
TEST(ReadBack, RepliesThatDoNotFitTheRequestFailTheRead) {
  using Reply = std::function<void(FakeUnit&, const SentPacket&)>;
  // Whole blocks of 0x77 but at block `at`, which gets `reply`.
  auto blocks = [](uint16_t at, Reply reply) -> Reply {
    return [=](FakeUnit& u, const SentPacket& p) {
      if (p.argument == at) return reply(u, p);
      u.data(p.command, std::vector<uint8_t>(4096, 0x77));
    };
  };
  auto bytes = [](size_t n) -> Reply {
    return [n](FakeUnit& u, const SentPacket& p) { u.data(p.command, std::vector<uint8_t>(n, 0x77)); };
  };
  const Reply success = [](FakeUnit& u, const SentPacket& p) { u.status(p.command, 0); };
  const Reply lyingLength = [](FakeUnit& u, const SentPacket& p) {
    std::vector<uint8_t> packet = {p.command, 0, 0, 0x53, 0, 0, 0x00, 0x10};  // says 4096 bytes
    packet.resize(packet.size() + 100, 0x77);
    u.sendPacket(packet);
  };
  struct Case {
    const char* what;
    const char* chip;
    std::function<bool(MainWindowModel&)> start;
    Reply reply;
    std::function<std::string(const ChipSettings&)> detail;
    uint8_t image = 0x11;  // what the images hold before: unlike the chip's bytes, but for a verify
  };
  auto read = [](ChipRead r) { return [r](MainWindowModel& w) { return w.RunReadCommand(r); }; };
  const Case cases[] = {
      {"flash block cut short", "SC92F848x", read(ChipRead::MainMemory), blocks(4, bytes(100)),
       [](const ChipSettings&) { return "flash block at 0x00001000: 4096 bytes were expected; 100 came"; }},
      {"flash block too long", "SC92F848x", read(ChipRead::MainMemory), blocks(12, bytes(4100)),
       [](const ChipSettings&) { return "flash block at 0x00003000: 4096 bytes were expected; 4100 came"; }},
      {"flash block as a status reply", "SC92F848x", read(ChipRead::MainMemory), blocks(0, success),
       [](const ChipSettings&) {
         return "flash block at 0x00000000: 4096 bytes of data were expected; a status reply came";
       }},
      {"flash block whose length field lies", "SC92F848x", read(ChipRead::MainMemory), blocks(8, lyingLength),
       [](const ChipSettings&) {
         return "flash block at 0x00002000: the reply's length field says 4096, it holds 100 bytes";
       }},
      {"last EEP block cut to what the EEP holds", "SC95F750x", read(ChipRead::EepMemory), blocks(4, bytes(2048)),
       [](const ChipSettings& c) {
         return Format("EEP block at 0x%0.8x: 4096 bytes were expected; 2048 came", c.EepStart + 4096);
       }},
      {"option bytes", "MC96F8316S", read(ChipRead::OptionSetting), bytes(32),
       [](const ChipSettings&) { return "option bytes: 64 to 4096 bytes were expected; 32 came"; }},
      {"checksums as a status reply", "SC92F848x", read(ChipRead::CheckSum), success,
       [](const ChipSettings&) { return "checksums: 4 bytes of data were expected; a status reply came"; }},
      {"checksums too long", "SC92F848x", read(ChipRead::CheckSum), bytes(6),
       [](const ChipSettings&) { return "checksums: 4 bytes were expected; 6 came"; }},
      {"chip information", "MC96F8316S", read(ChipRead::ChipInformation), bytes(40),
       [](const ChipSettings&) { return "chip information: 68 to 4096 bytes were expected; 40 came"; }},
      {"address range", "SC92F848x", read(ChipRead::SpecificAddress), bytes(32),
       [](const ChipSettings&) { return "address range at 0x00001000: 64 bytes were expected; 32 came"; }},
      {"verify block", "SC92F848x", [](MainWindowModel& w) { return w.RunUnitCommand(UnitCommand::Verify); },
       blocks(4, bytes(4000)),
       [](const ChipSettings&) { return "flash block at 0x00001000: 4096 bytes were expected; 4000 came"; },
       0x77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b(1);
    b.connectAll();
    b.select(c.chip);
    b.load("fw.hex", ":040000001122334452\r\n");
    b.dialogs.clearRecord();
    b.dialogs.answerModal({{{"EditAddr", "0x1000"}, {"SpinEditRD", "64"}}, Button::OK});
    b.w->Image->FlashImage.fill(c.image);
    b.w->Image->EepImage.fill(c.image);
    const size_t viewRows = b.w->HexViewer.rowCount();
    const size_t before = b.w->Log.size();
    ASSERT_TRUE(c.start(*b.w));
    b.unit(0).serve(c.reply);
    const std::string detail = c.detail(b.w->Chip);
    const UnitResult& r = b.w->Ops.channel(0).lastResult;
    EXPECT_FALSE(b.w->Ops.channel(0).busy);
    EXPECT_EQ(r.status, kResultReplyMismatch);
    EXPECT_EQ(r.message, "reply does not fit the request");
    EXPECT_EQ(r.detail, detail);
    const auto& l = b.w->Log.lines();
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(l[l.size() - 2], "> 08:00:00 C1 : " + detail);
    EXPECT_EQ(l.back(), "> 08:00:00 C1 : reply does not fit the request");
    EXPECT_TRUE(b.dialogs.boxTexts().empty()) << "a block that did not come is no verify difference";
    EXPECT_EQ(b.w->Image->FlashImage[0], c.image) << "the image keeps what it had";
    EXPECT_EQ(b.w->Image->EepImage[0], c.image);
    EXPECT_EQ(b.w->HexViewer.rowCount(), viewRows);
    for (const std::string& line :
         std::vector<std::string>(l.begin() + static_cast<std::ptrdiff_t>(before), l.end())) {
      EXPECT_EQ(line.find("CheckSum ="), std::string::npos) << line;
      EXPECT_EQ(line.find("Data below"), std::string::npos) << line;
      EXPECT_EQ(line.find("as Below"), std::string::npos) << line;
      EXPECT_EQ(line.find("Option Byte :"), std::string::npos) << line;
      EXPECT_EQ(line.find("成功"), std::string::npos) << line;
    }
  }
}

TEST(ReadBack, OptionBytesGetTheirReport) {
  Bench b(1);
  b.connectAll();
  b.select("IT8856FN");
  ASSERT_TRUE(b.w->RunReadCommand(ChipRead::OptionSetting));
  b.unit(0).serve([&](FakeUnit& u, const SentPacket& p) { u.data(p.command, std::vector<uint8_t>{0x34, 0x12, 0}); });
  EXPECT_EQ(b.w->Log.lines().back(), "> 08:00:00 Read Chip 1 Option Byte : 0x1234.");
}

}  // namespace
}  // namespace tarvel

namespace tarvel {
namespace {

FirmwareFileResult ThreeBlockFirmware() {
  FirmwareFileResult f;
  f.valid = true;
  f.version = "V1.10";
  f.endValue = 4096 + 1024 * 2;  // three blocks
  f.image.assign(3 * 2048, 0x11);
  return f;
}

TEST(FirmwareUpgrade, AnOutdatedUnitIsUpgradedThenSearchedAgain) {
  Bench b(2);
  b.w->Ops.firmware = ThreeBlockFirmware();
  b.w->Ops.firmwareVersion = "V1.10";
  b.loop.advance(milliseconds(100 + 50 + 200));
  for (int i = 0; i < 2; ++i) b.unit(i).take();
  b.unit(0).identify("Tarvel200IMOT V1.05,x");
  b.unit(1).identify("Tarvel200XXX V0.90");
  EXPECT_TRUE(b.has("> 08:00:00 C1 : 开始升级编程器1固件......"));
  EXPECT_TRUE(b.has("> 08:00:00 C2 : 开始升级编程器2固件......"));
  EXPECT_EQ(b.w->Ops.foundCount, 1) << "the generic unit is not counted";
  EXPECT_TRUE(b.w->Ops.channel(1).connected) << "an upgrade connects the unit itself";
  std::vector<uint16_t> blocks;
  for (int i = 0; i < 2; ++i)
    b.unit(i).serve([&](FakeUnit& u, const SentPacket& p) {
      if (p.command == LinkCommand::FirmwareBlock) {
        if (i == 0) blocks.push_back(p.argument & 0xFF);
        u.status(p.command, 6);
      }
    });
  EXPECT_EQ(blocks, (std::vector<uint16_t>{0, 4, 8}));
  EXPECT_TRUE(b.has("> 08:00:00 C1 : Firmware 1 Upgrade Completed!"));
  EXPECT_EQ(b.gauge(0).progress, b.gauge(0).maxValue);
  EXPECT_FALSE(b.w->Ops.AnyUpgrading());
  // The search runs again half a second after the upgrades.
  b.loop.advance(milliseconds(100 + 500));
  EXPECT_EQ(b.count("> 08:00:00 Checking Device 1 In /dev/fake0............"), 2u);
}

TEST(FirmwareUpgrade, MenuWithoutFileOrUnits) {
  Bench b(1);
  b.w->DoFirmwareUpgrade1Click();
  EXPECT_NE(b.dialogs.boxTexts().back().find("没有找到，请确认！"), std::string::npos);
  testing::WriteText(b.dir / "TarvelIMOT.FWR", "x");
  b.w->DoFirmwareUpgrade1Click();
  EXPECT_EQ(b.dialogs.boxTexts().back(), "No Device is Connected!");
}

}  // namespace
}  // namespace tarvel

namespace tarvel {
namespace {

// Numbers kept for a whole line: every take is noted; `down` stands for a server that cannot be reached.
struct LineNumbers : SerialNumbering {
  struct Take {
    std::string key;
    uint64_t floor, count;
    bool operator==(const Take&) const = default;
  };
  std::vector<Take> takes;
  uint64_t next = 0;
  bool down = false;
  std::string describe() const override { return "postgresql://line"; }
  bool lineWide() const override { return true; }
  SerialBlock take(const std::string& key, uint64_t floor, uint64_t count) override {
    if (down) throw std::runtime_error("the line's serial numbers cannot be reached: connection refused");
    takes.push_back({key, floor, count});
    const uint64_t first = std::max(next, floor);
    next = first + count;
    return {first, true};
  }
};

// With the line's numbers, units counting on their own need a count limit, and get every number they may
// give out at the download, in one block; the parts they report then change nothing in the line's
// numbers, a part past the block is told, and a failed one past it is given no number. A line that
// cannot be reached gives no number: the command is refused and says why.
TEST(Operations, LineNumbersAreReservedWholeAndNeverRaisedPastTheirBlock) {
  Bench b(2);
  b.connectAll();
  b.select("SC95F750x");
  b.load("fw.hex", ":040000001122334452\r\n");
  LineNumbers line;
  line.next = 500;  // other stations have numbered parts up to 499
  b.w->Ops.serialStore = &line;
  for (const auto& [control, value] :
       {std::pair{"CheckBoxSN", "1"}, {"SNEdit1", "100"}, {"AddrEdit", "0x00007FF0"}})
    b.w->SetControl(control, value);
  b.dialogs.clearRecord();
  EXPECT_FALSE(b.w->RunUnitCommand(UnitCommand::Download));
  ASSERT_EQ(b.dialogs.boxTexts().size(), 1u);
  EXPECT_NE(b.dialogs.boxTexts()[0].find("count limit (CheckBoxCtrl"), std::string::npos)
      << b.dialogs.boxTexts()[0];
  EXPECT_TRUE(line.takes.empty());

  b.w->SetControl("CheckBoxCtrl", "1");
  b.w->SetControl("SpinEditNum", "3");
  ASSERT_TRUE(b.w->RunUnitCommand(UnitCommand::Download));
  const std::string key = SerialNumberingKey("SC95F750x", 0x7FF0);
  EXPECT_EQ(line.takes, (std::vector<LineNumbers::Take>{{key, 100, 2 * 3}})) << "units x gain x count limit";
  for (int i = 0; i < 2; ++i)
    b.unit(i).serve([](FakeUnit& u, const SentPacket& p) {
      if (p.command != LinkCommand::RestartUnit) u.status(p.command, 0);
    });
  ASSERT_FALSE(b.w->Ops.AnyBusy());

  std::vector<std::optional<uint32_t>> serials;
  b.w->Ops.events.subscribe([&](const UnitEvent& e) {
    if (e.unit == 0 && e.is<UnitEvent::Part>()) serials.push_back(e.get<UnitEvent::Part>()->part.serial);
  });
  using ProgressStage::Interface, ProgressStage::Result;
  for (uint8_t result :
       {kStatusAck, kStatusVerifyError, kStatusAck, kStatusAck, kStatusAck, kStatusVerifyError}) {
    b.loop.advance(milliseconds(1000));
    b.unit(0).progress(Interface, ProgressSubCode::InterfaceReady, 0, 0);
    b.unit(0).progress(Result, result, 0, 0);
  }
  b.loop.advance(milliseconds(1000));
  // Unit 1 numbers 500, 502, 504 (a failed part is tried with the number the next good one gets); the
  // fourth good part's 506 was never reserved, nor is the failed part's after it.
  EXPECT_EQ(serials, (std::vector<std::optional<uint32_t>>{500, 502, 502, 504, 506, std::nullopt}));
  EXPECT_EQ(line.takes.size(), 1u) << "parts never move the line's numbers";
  EXPECT_EQ(b.count("> 08:00:00 C1 : The unit numbered a part 0x000001FA, past the numbers reserved for it: "
                    "another station of the line may give out the same number."),
            1u);

  line.down = true;
  b.w->SetControl("ChkBoxPCSN", "1");
  b.dialogs.clearRecord();
  EXPECT_FALSE(b.w->RunUnitCommand(UnitCommand::AutoProgram));
  ASSERT_EQ(b.dialogs.boxTexts().size(), 1u);
  EXPECT_EQ(
      b.dialogs.boxTexts()[0],
      "The serial numbers cannot be kept: the line's serial numbers cannot be reached: connection refused");
  EXPECT_FALSE(b.w->Ops.AnyBusy());
  for (int i = 0; i < 2; ++i)
    for (const SentPacket& p : b.unit(i).take())
      ADD_FAILURE() << "sent to unit " << i + 1 << ": " << int(p.command);
}

}  // namespace
}  // namespace tarvel
