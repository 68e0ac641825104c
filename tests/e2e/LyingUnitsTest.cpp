// Units that lie in well-framed replies with good check words: a length field that says otherwise, a
// failure status after the last answer, every reply twice, replies nobody asked for, floods of status
// replies and of completion records. Against every command a line runs, through tarvelctl: the lying
// unit's command ends failed, no record of it says ok, the exit status is 1, and the honest units finish
// as always.
#include <gtest/gtest.h>

#include "base/Format.h"
#include "e2e/UnitSimProcess.h"
#include "support/CtlProcess.h"
#include "support/JsonLines.h"
#include "support/TestFiles.h"

namespace tarvel {
namespace {

using nlohmann::json;
using testing::TempDir;

constexpr int kUnits = 3;
constexpr const char* kChip = "SC92F848x";  // 16 KiB of flash

struct Command {
  const char* name;
  std::vector<std::string> actions;  // after "find select CHIP"; FILE is the image, BLANK an erased chip's
  bool firstUnitOnly = false;
};

const Command kCommands[] = {
    {"download", {"load", "FILE", "download"}},
    {"blank-check", {"blank-check"}},
    {"erase", {"erase"}},
    {"program", {"load", "FILE", "program"}},
    {"verify", {"load", "BLANK", "verify"}},  // the units' chips are blank: they verify against it
    {"write-option", {"write-option"}},
    {"auto", {"load", "FILE", "auto"}},
    {"read-flash", {"read-flash"}, true},
};

struct Lie {
  const char* name;
  std::vector<std::string> (*options)(const std::string& unit);
};

const Lie kLies[] = {
    {"length field", [](const std::string& u) { return std::vector<std::string>{"--lie-length", u + ":60000"}; }},
    {"late failure", [](const std::string& u) { return std::vector<std::string>{"--late-failure", u + ":0x31"}; }},
    {"doubled replies", [](const std::string& u) { return std::vector<std::string>{"--double-replies", u}; }},
    {"surplus replies", [](const std::string& u) { return std::vector<std::string>{"--surplus-replies", u}; }},
    {"status flood", [](const std::string& u) { return std::vector<std::string>{"--flood-status", u}; }},
    {"record flood", [](const std::string& u) { return std::vector<std::string>{"--flood-records-always", u}; }},
};

struct Case {
  const Command* command;
  const Lie* lie;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.command->name << " / " << c.lie->name; }

std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (const Command& command : kCommands)
    for (const Lie& lie : kLies) cases.push_back({&command, &lie});
  return cases;
}

class LyingUnits : public ::testing::TestWithParam<Case> {};

TEST_P(LyingUnits, TheLyingUnitFailsAndNothingOfItIsRecordedAsGood) {
  const Command& command = *GetParam().command;
  const int liar = command.firstUnitOnly ? 1 : 2;
  TempDir dir;
  testing::WriteBytes(dir / "fw.bin", testing::PatternBytes(12288, 7));
  testing::WriteBytes(dir / "blank.bin", std::vector<uint8_t>(16384, 0x00));  // the chip's erased value
  testing::UnitSimProcess sim(dir.path(), kUnits, GetParam().lie->options(std::to_string(liar)));

  std::vector<std::string> args = {"--json", "--dir", dir.path().string(), "find", "select", kChip};
  for (const std::string& a : command.actions)
    args.push_back(a == "FILE" ? (dir / "fw.bin").string() : a == "BLANK" ? (dir / "blank.bin").string() : a);
  const testing::CliRun run = testing::RunTarvelctl(TARVELCTL_PATH, args, std::chrono::seconds(60));
  SCOPED_TRACE("stderr:\n" + run.err);
  ASSERT_GE(run.status, 0) << "tarvelctl crashed or hung";
  EXPECT_EQ(run.status, 1);

  const std::vector<json> events = testing::JsonLinesOf(run.out);
  ASSERT_FALSE(events.empty());
  int finishedLiar = 0;
  for (const json& e : events) {
    const std::string type = e.value("type", "");
    const int unit = e.value("unit", 0);
    if (type == "finished" && unit == liar) {
      ++finishedLiar;
      EXPECT_EQ(e["result"], "failed") << e;
      EXPECT_EQ(e["operation"], command.name) << e;
    }
    if (type == "finished" && unit != liar) {
      EXPECT_EQ(e["result"], "ok") << e;
    }
    if (type == "record" && unit == liar) {
      EXPECT_NE(e["result"], "ok") << "a record says ok: " << e;
    }
    if (type == "part" && unit == liar) ADD_FAILURE() << "a part of the lying unit: " << e;
  }
  EXPECT_EQ(finishedLiar, 1);
  const json& summary = events.back();
  ASSERT_EQ(summary["type"], "summary");
  for (const json& u : summary["units"]) {
    if (command.firstUnitOnly && u["unit"] != liar) continue;
    EXPECT_EQ(u["result"], u["unit"] == liar ? "failed" : "ok") << u;
  }
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name = std::string(info.param.command->name) + "_" + info.param.lie->name;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(EveryLieAgainstEveryCommand, LyingUnits, ::testing::ValuesIn(Cases()), CaseName);

}  // namespace
}  // namespace tarvel
