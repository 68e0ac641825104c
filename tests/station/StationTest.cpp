// The station core under the window: which command it refuses and why, and a part counted once, the
// same in the station and in the window's counters, whether the records count it or its result does.
#include <gtest/gtest.h>

#include "base/ManualEventLoop.h"
#include "base/ScriptedDialogService.h"
#include "chips/Catalogue.h"
#include "link/StatusCodes.h"
#include "ops/Commands.h"
#include "records/RecordSettings.h"
#include "station/Station.h"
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

// A station with `count` fake units listed, and the window over it, started.
struct Rig {
  ManualEventLoop loop;
  ScriptedDialogService dialogs;
  TempDir dir;
  std::unique_ptr<Station> station;
  std::unique_ptr<MainWindowModel> window;
  std::vector<std::unique_ptr<FakeUnit>> units;

  explicit Rig(int count) {
    std::string ini = "units\n[Connection]\n";
    for (int i = 0; i < count; ++i) ini += "DEV" + std::to_string(i + 1) + "=/dev/fake" + std::to_string(i) + "\n";
    WriteText(dir / "ConfigKqn.ini", ini);
    station = std::make_unique<Station>(loop, dialogs, dir.path(), [] { return std::string("07:00:00"); },
                                        testing::FakePorts());
    station->PortPlaces.sysfsRoot = dir / "nosys";
    station->Ops.quietMs = 0;  // results stand at the last reply
    window = std::make_unique<MainWindowModel>(*station);
    window->FormShow();
    for (int i = 0; i < count; ++i)
      units.push_back(std::make_unique<FakeUnit>(dynamic_cast<FakeSerialPort&>(*station->Ops.channel(i).port), loop));
  }
  ~Rig() {
    window.reset();
    station->closeRecords();
  }
  FakeUnit& unit(int i) { return *units[static_cast<size_t>(i)]; }
  // Lets the search run; the units answer it unless told not to.
  void search(bool answer = true) {
    for (int i = 0; i < 60 && !(answer && station->connectedUnits() == static_cast<int>(units.size())); ++i) {
      loop.advance(milliseconds(100));
      for (auto& u : units)
        for (const SentPacket& p : u->take())
          if (p.discovery && answer) u->identify("Tarvel200IMOT V1.10");
      if (!station->searching()) break;
    }
    while (station->searching()) loop.advance(milliseconds(100));
  }
  void chipAndFile() {
    station->selectChip(FindChipByName("SC92F848x")->chip);
    WriteText(dir / "fw.hex", ":040000001122334452\r\n");
    ASSERT_FALSE(station->loadFile(dir / "fw.hex", LoadInto::Clearing).refused());
  }
  // Each unit answers every command of the running operation with its code.
  void answer(std::vector<uint8_t> codes) {
    for (size_t i = 0; i < codes.size(); ++i)
      unit(static_cast<int>(i)).serve([code = codes[i]](FakeUnit& u, const SentPacket& p) {
        if (p.command != LinkCommand::RestartUnit) u.status(p.command, code);
      });
  }
  std::string shownCounts(int i) const { return window->UnitCounts[static_cast<size_t>(i)].text; }
};

std::optional<RefusalReason> Refused(const Outcome& o) {
  if (!o.refused()) return std::nullopt;
  return o.refusal().reason;
}

// Each refusal in the order the station checks them: a job running, records that cannot be stored, no
// unit, no chip, no file. A command for the idle units is not refused for a busy station.
TEST(StationCommands, AreRefusedWithTheirReasonsInOrder) {
  Rig r(2);
  r.loop.advance(milliseconds(100));
  EXPECT_TRUE(r.station->searching()) << "the window's start-up searches";
  EXPECT_EQ(Refused(r.station->run(UnitCommand::BlankCheck, StartOn::WholeStation)), RefusalReason::Busy);
  EXPECT_EQ(Refused(r.station->search(StartOn::WholeStation)), RefusalReason::Busy);
  r.search(false);
  EXPECT_EQ(Refused(r.station->run(UnitCommand::BlankCheck, StartOn::WholeStation)), RefusalReason::NoUnit);
  EXPECT_EQ(Refused(r.station->offline(StartOn::WholeStation)), RefusalReason::NoUnit);
  EXPECT_EQ(Refused(r.station->run(UnitCommand::BlankCheck)), RefusalReason::NoChip)
      << "the window's way finds no unit idle, but first needs a chip";

  ASSERT_FALSE(r.station->search(StartOn::WholeStation).refused());
  r.search();
  ASSERT_EQ(r.station->connectedUnits(), 2);
  const Outcome noChip = r.station->run(UnitCommand::BlankCheck, StartOn::WholeStation);
  EXPECT_EQ(Refused(noChip), RefusalReason::NoChip);
  EXPECT_EQ(noChip.refusal().text, "请选择并确认芯片型号！") << "the window's box text";
  r.station->selectChip(FindChipByName("SC92F848x")->chip);
  EXPECT_EQ(Refused(r.station->run(UnitCommand::Download, StartOn::WholeStation)), RefusalReason::NoFile);
  const Outcome blank = r.station->run(UnitCommand::BlankCheck, StartOn::WholeStation);
  ASSERT_FALSE(blank.refused());
  EXPECT_EQ(blank.units(), (std::vector<int>{0, 1}));
  EXPECT_EQ(Refused(r.station->run(UnitCommand::Erase, StartOn::WholeStation)), RefusalReason::Busy);
  const Outcome idle = r.station->run(UnitCommand::Erase);
  ASSERT_FALSE(idle.refused()) << "no unit is idle: nothing to start, nothing refused";
  EXPECT_TRUE(idle.units().empty());
  r.answer({kStatusOk, kStatusOk});
  EXPECT_FALSE(r.station->busy());

  r.station->recordsFailed("disk full");
  for (const Outcome& o : {r.station->run(UnitCommand::BlankCheck), r.station->offline(StartOn::WholeStation)}) {
    ASSERT_EQ(Refused(o), RefusalReason::RecordsFailing);
    EXPECT_NE(o.refusal().text.find("disk full"), std::string::npos) << o.refusal().text;
  }
  EXPECT_FALSE(r.station->search(StartOn::WholeStation).refused()) << "finding units stores no record";
}

// A search that could not open the ports says why when a command then finds no unit.
TEST(StationCommands, NoUnitSaysWhichPortsTheSearchCouldNotOpen) {
  Rig r(2);
  for (int i = 0; i < 2; ++i)
    dynamic_cast<FakeSerialPort&>(*r.station->Ops.channel(i).port).setOpenFails(true, PortFault::Busy);
  r.search(false);
  const Outcome o = r.station->run(UnitCommand::BlankCheck, StartOn::WholeStation);
  ASSERT_EQ(Refused(o), RefusalReason::NoUnit);
  EXPECT_EQ(o.refusal().text,
            "no unit is connected; nothing was started (the search could not open the ports: Port /dev/fake0 is busy: "
            "another program holds it open. Port /dev/fake1 is busy: another program holds it open.)");
  for (int i = 0; i < 2; ++i) dynamic_cast<FakeSerialPort&>(*r.station->Ops.channel(i).port).setOpenFails(false);
  ASSERT_FALSE(r.station->search(StartOn::WholeStation).refused());
  r.search(false);
  EXPECT_EQ(r.station->noUnitReason(), "run find first") << "the next search opened them";
}

// One part, one count: with records on it counts when its record is committed (not when its result
// comes), with records off when its result comes; the window's counters show the station's counts.
TEST(StationCounts, APartCountsOnceWhereverItIsShown) {
  for (const bool records : {true, false}) {
    SCOPED_TRACE(records ? "records on" : "records off");
    Rig r(2);
    r.search();
    r.chipAndFile();
    if (records) r.station->openRecords(RecordSettings{"sqlite:" + (r.dir / "records.db").string(), "left-1", {}});
    int stored = 0;
    r.station->events.subscribe([&](const StationEvent& e) { stored += e.get<StationEvent::RecordStored>() ? 1 : 0; });
    std::vector<int64_t> okWhenFinished;
    r.station->unitEvents().subscribe([&](const UnitEvent& e) {
      if (e.unit == 0 && e.is<UnitEvent::Finished>()) okWhenFinished.push_back(r.station->counts().unit(0).ok);
    });

    ASSERT_FALSE(r.station->run(UnitCommand::BlankCheck, StartOn::WholeStation).refused());
    r.answer({kStatusOk, kStatusNotBlank});
    EXPECT_EQ(okWhenFinished, (std::vector<int64_t>{records ? 0 : 1})) << "with records, not before it is stored";
    if (records) {
      r.station->finishRecords();
      EXPECT_EQ(stored, 2);
      EXPECT_EQ(r.station->records().stored, 2u);
    }
    const PartCounts& counts = r.station->counts();
    EXPECT_EQ(counts.unit(0).ok, 1);
    EXPECT_EQ(counts.unit(0).ng, 0);
    EXPECT_EQ(counts.unit(1).ok, 0);
    EXPECT_EQ(counts.unit(1).ng, 1);
    EXPECT_EQ(r.shownCounts(0), "OK 1  NG 0");
    EXPECT_EQ(r.shownCounts(1), "OK 0  NG 1");
    EXPECT_EQ(r.window->LabelTotals.text, "OK 1  NG 1  Yield 50.0 %");
    EXPECT_TRUE(counts.unit(1).marked);

    // A download programs no part; the next job clears the failure mark and keeps the counts.
    ASSERT_FALSE(r.station->run(UnitCommand::Download, StartOn::WholeStation).refused());
    r.answer({kStatusOk, kStatusOk});
    EXPECT_EQ(counts.unit(0).ok + counts.unit(1).ok + counts.unit(1).ng, 2);
    r.chipAndFile();
    EXPECT_FALSE(counts.unit(1).marked);
    EXPECT_EQ(r.shownCounts(1), "OK 0  NG 1");
  }
}

}  // namespace
}  // namespace tarvel
