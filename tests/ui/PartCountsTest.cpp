// Part counts beside each unit's gauge, their totals with the yield, and the failure mark that holds a
// unit red until the next job starts.
#include <gtest/gtest.h>

#include <functional>

#include "base/ManualEventLoop.h"
#include "base/ScriptedDialogService.h"
#include "chips/Catalogue.h"
#include "link/StatusCodes.h"
#include "ops/Commands.h"
#include "support/FakePorts.h"
#include "support/FakeUnit.h"
#include "support/TestFiles.h"
#include "ui/MainWindowModel.h"

namespace tarvel {
namespace {

using std::chrono::milliseconds;
using testing::FakeUnit;
using testing::SentPacket;
using testing::TempDir;
using testing::WriteText;

// A started window with a chip chosen and an object file loaded; `units` fake units listed and found.
struct Station {
  ManualEventLoop loop;
  ScriptedDialogService dialogs;
  TempDir dir;
  std::unique_ptr<MainWindowModel> w;
  std::vector<std::unique_ptr<FakeUnit>> units;

  explicit Station(int count = 0) {
    std::string ini = "units\n[Connection]\n";
    for (int i = 0; i < count; ++i) ini += "DEV" + std::to_string(i + 1) + "=/dev/fake" + std::to_string(i) + "\n";
    if (count > 0) WriteText(dir / "ConfigKqn.ini", ini);
    w = std::make_unique<MainWindowModel>(loop, dialogs, dir.path(), [] { return std::string("07:00:00"); },
                                      testing::FakePorts());
    w->PortPlaces.sysfsRoot = dir / "nosys";  // without units listed, none of the machine's
    w->Ops.quietMs = 0;                         // results stand at the last reply
    w->FormShow();
    for (int i = 0; i < count; ++i)
      units.push_back(std::make_unique<FakeUnit>(dynamic_cast<FakeSerialPort&>(*w->Ops.channel(i).port), loop));
    if (count > 0) loop.advance(milliseconds(150 + 100 * count));  // the start-up search
    for (auto& u : units)
      for (const SentPacket& p : u->take())
        if (p.discovery) u->identify("Tarvel200IMOT V1.10");
    w->ConfirmChip(FindChipByName("SC92F848x")->chip);
    WriteText(dir / "fw.hex", ":040000001122334452\r\n");
    dialogs.answerFile((dir / "fw.hex").string());
    w->SpdBtnOpenClick();
  }
  FakeUnit& unit(int i) { return *units[static_cast<size_t>(i)]; }
  const UnitCountControl& counts(int i) const { return w->UnitCounts[static_cast<size_t>(i)]; }
  // Every unit answers every command of the operation running with `code`, unit by unit.
  void answerAll(std::initializer_list<uint8_t> codes) {
    size_t i = 0;
    for (uint8_t code : codes)
      unit(static_cast<int>(i++)).serve([code](FakeUnit& u, const SentPacket& p) {
        if (p.command != LinkCommand::RestartUnit) u.status(p.command, code);
      });
  }
};

TEST(PartCounts, EachUnitCountsTheResultsOfItsChipOperationsAndThePartsItProgrammedItself) {
  Station s(2);
  ASSERT_TRUE(s.w->Ops.channel(1).connected);
  ASSERT_TRUE(s.w->RunUnitCommand(UnitCommand::Download));
  s.answerAll({kStatusOk, kStatusOk});
  EXPECT_EQ(s.w->Ops.downloadCount, 2);
  EXPECT_EQ(s.w->LabelTotals.text, "OK 0  NG 0  Yield —") << "a download programs no part";

  ASSERT_TRUE(s.w->RunUnitCommand(UnitCommand::BlankCheck));
  s.answerAll({kStatusOk, kStatusNotBlank});
  EXPECT_EQ(s.counts(0).text, "OK 1  NG 0");
  EXPECT_FALSE(s.counts(0).failed);
  EXPECT_EQ(s.counts(1).text, "OK 0  NG 1");
  EXPECT_TRUE(s.counts(1).failed);
  EXPECT_EQ(s.w->GaugeColourShown(1), GaugeColour::Red);

  // Unit 2 goes on with a good part of its own: its operations paint the gauge blue, the window keeps
  // the failure showing.
  s.unit(1).progress(ProgressStage::Interface, ProgressSubCode::InterfaceReady, 0, 0);
  s.unit(1).progress(ProgressStage::ProgramFlash, 0, 4, 32);
  s.unit(1).progress(ProgressStage::Result, kStatusAck, 0, 0);
  s.loop.advance(milliseconds(50));  // the part counts once 50 ms tell that no flood follows
  EXPECT_EQ(s.counts(1).text, "OK 1  NG 1");
  EXPECT_TRUE(s.counts(1).failed);
  EXPECT_EQ(s.w->Gauges[1].colour, GaugeColour::Blue);
  EXPECT_EQ(s.w->GaugeColourShown(1), GaugeColour::Red);
  EXPECT_EQ(s.w->GaugeColourShown(0), GaugeColour::Blue);
  EXPECT_EQ(s.w->LabelTotals.text, "OK 2  NG 1  Yield 66.7 %");
  EXPECT_EQ(s.w->FindControl("LabelCount2"), &s.w->UnitCounts[1]) << "tarvelctl's state shows them";
}

// Which results are parts: those of the operations on the chip in the socket, good or failed.
TEST(PartCounts, OnlyChipOperationsAndUnitPartRecordsCount) {
  struct Case {
    UnitOperation operation;
    bool part;
  };
  const Case cases[] = {
      {UnitOperation::AutoProgram, true},  {UnitOperation::BlankCheck, true}, {UnitOperation::Erase, true},
      {UnitOperation::Program, true},      {UnitOperation::Verify, true},     {UnitOperation::WriteOption, true},
      {UnitOperation::WriteEep, true},     {UnitOperation::Download, false},  {UnitOperation::Upgrade, false},
      {UnitOperation::ReadFlash, false},   {UnitOperation::ReadEep, false},   {UnitOperation::ReadOption, false},
      {UnitOperation::ReadChecksum, false}, {UnitOperation::ReadInfo, false}, {UnitOperation::ReadRange, false},
      {UnitOperation::None, false},
  };
  Station s;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(OperationName(c.operation)));
    const int64_t ngBefore = s.counts(4).ng;
    s.w->ClearFailureMarks();
    UnitResult result;
    result.operation = c.operation;
    result.ok = false;
    UnitEvent e;
    e.unit = 4;
    e.kind = UnitEvent::Finished{result};
    s.w->Ops.events.publish(e);
    EXPECT_EQ(s.counts(4).ng - ngBefore, c.part ? 1 : 0);
    EXPECT_EQ(s.counts(4).failed, c.part);
  }
  PartRecord part;
  part.ok = true;
  UnitEvent e;
  e.unit = 9;
  e.kind = UnitEvent::Part{part};
  s.w->Ops.events.publish(e);
  EXPECT_EQ(s.counts(9).text, "OK 1  NG 0");
  EXPECT_EQ(s.w->LabelTotals.text, "OK 1  NG 7  Yield 12.5 %");
}

TEST(PartCounts, TotalsAndYieldOverAllUnits) {
  struct Case {
    int ok, ng;
    const char* totals;
  };
  const Case cases[] = {
      {0, 0, "OK 0  NG 0  Yield —"},
      {3, 0, "OK 3  NG 0  Yield 100.0 %"},
      {0, 4, "OK 0  NG 4  Yield 0.0 %"},
      {120, 3, "OK 120  NG 3  Yield 97.6 %"},
      {2, 1, "OK 2  NG 1  Yield 66.7 %"},
      {9999, 1, "OK 9999  NG 1  Yield 99.9 %"},  // rounded it would claim 100.0 with a failure
      {1, 9999, "OK 1  NG 9999  Yield 0.1 %"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.totals);
    Station s;
    // Spread over the units: the totals are every unit's.
    for (int i = 0; i < c.ok; ++i) s.w->CountPart(i % kMaxUnits, true);
    for (int i = 0; i < c.ng; ++i) s.w->CountPart(kMaxUnits - 1 - i % kMaxUnits, false);
    EXPECT_EQ(s.w->LabelTotals.text, c.totals);
  }
  Station s;
  s.w->CountPart(-1, false);
  s.w->CountPart(kMaxUnits, false);
  EXPECT_EQ(s.w->LabelTotals.text, "OK 0  NG 0  Yield —") << "no unit, no part";
}

// A failed part marks its unit through the good parts after it; the next job (object file, project,
// chip) clears the marks and keeps the counts. What does not start a job keeps the mark.
TEST(PartCounts, AFailureStaysMarkedUntilTheNextJob) {
  auto chooseInDialog = [](Station& s, Button answer) {
    const auto e = FindChipByName("SC95F750x");
    s.dialogs.answerModal({{{"RadioGrpSelMF", std::to_string(e->chip.VendorIndex)},
                            {"RadioGrpKFX", "0"},
                            {"ListBoxCP", std::to_string(e->chip.ListIndex)}},
                           answer});
    s.w->DevButtonClick();
  };
  auto load = [](Station& s, bool more) {
    s.dialogs.answerFile((s.dir / "fw.hex").string());
    more ? s.w->SpdBtnLoadMoreClick() : s.w->SpdBtnOpenClick();
  };
  auto project = [](Station& s, const char* name) {
    s.dialogs.answerFile((s.dir / name).string());
    s.w->LoadFromProjectFile1Click();
  };
  struct Case {
    const char* job;
    std::function<void(Station&)> run;
    bool clears;
  };
  const Case cases[] = {
      {"load object file", [&](Station& s) { load(s, false); }, true},
      {"load more", [&](Station& s) { load(s, true); }, true},
      {"load project", [&](Station& s) { project(s, "line.pmw"); }, true},
      {"chip from the dialog", [&](Station& s) { chooseInDialog(s, Button::OK); }, true},
      {"chip by name", [](Station& s) { s.w->ConfirmChip(FindChipByName("SC95F750x")->chip); }, true},
      {"chip dialog cancelled", [&](Station& s) { chooseInDialog(s, Button::Cancel); }, false},
      {"file dialog cancelled", [](Station& s) { s.w->SpdBtnOpenClick(); }, false},
      {"not a project", [&](Station& s) { project(s, "bad.pmw"); }, false},
      {"search for units", [](Station& s) { s.w->BitBtnFindDevClick(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    Station s;
    s.dialogs.answerFile((s.dir / "line.pmw").string());
    s.w->SavetoProjectFile1Click();
    WriteText(s.dir / "bad.pmw", "not a project");
    s.w->CountPart(3, false);
    s.w->CountPart(3, true);
    s.w->Gauges[3].colour = GaugeColour::Blue;  // as the good part's operation left it
    ASSERT_TRUE(s.counts(3).failed);
    ASSERT_EQ(s.w->GaugeColourShown(3), GaugeColour::Red);
    c.run(s);
    EXPECT_EQ(s.counts(3).failed, !c.clears);
    EXPECT_EQ(s.w->GaugeColourShown(3), c.clears ? GaugeColour::Blue : GaugeColour::Red);
    EXPECT_EQ(s.counts(3).text, "OK 1  NG 1") << "counts are since start-up";
    EXPECT_EQ(s.w->LabelTotals.text, "OK 1  NG 1  Yield 50.0 %");
  }
}

}  // namespace
}  // namespace tarvel
