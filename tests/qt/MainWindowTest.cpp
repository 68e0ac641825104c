// The main window's widgets against simulated units: start-up and gauges, the chip dialog and the file
// dialog, downloads and the automatic sequence by button and by key, a failing unit and the part counts,
// the family set-up, the hex views and the information panel. Every test leaves a screenshot in the
// build folder.
#include <QClipboard>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHeaderView>
#include <QMenu>
#include <QMenuBar>
#include <QScrollBar>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>

#include <set>

#include "base/Format.h"
#include "chips/Catalogue.h"
#include "qt/InfoPanel.h"
#include "qt/WindowUnderTest.h"

namespace tarvel {
namespace {

using testing::GaugeFill;
using testing::Sample;
using testing::Screenshot;
using testing::WindowUnderTest;

// Each test classifies a colour by thresholds, not exact values, so any shade the style draws
// passes if one channel is above 150 and the other two are below 80. For example (30, 40, 200)
// counts as blue, but (120, 40, 200) is neither blue nor red.
bool Blue(const QColor& c) { return c.blue() > 150 && c.red() < 80 && c.green() < 80; }
bool Red(const QColor& c) { return c.red() > 150 && c.blue() < 80 && c.green() < 80; }

// The unit's gauge ran to its end in the colour of success.
void ExpectFullAndBlue(WindowUnderTest& t, int unit) {
  // ASSERT_TRUE in this void helper returns from the helper only. The calling test goes on with
  // its other units.
  QProgressBar* g = t.gauge(unit);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->isVisible()) << unit;
  EXPECT_EQ(g->value(), g->maximum()) << unit;
  // The property is the colour the window chose, and the next check samples the fill actually
  // painted. Both the state and the drawing must say blue.
  EXPECT_EQ(g->property("gaugeColour").toString(), "blue") << unit;
  EXPECT_TRUE(Blue(GaugeFill(*g))) << unit << ": " << GaugeFill(*g).name().toStdString();
}

// Gauges are indexed from 0, so units = 4 checks gauges 0 to 3.
void ExpectGaugesFullAndBlue(WindowUnderTest& t, int units) {
  for (int i = 0; i < units; ++i) ExpectFullAndBlue(t, i);
}

TEST(MainWindow, StartsFindsTheUnitsAndLaysOutOneGaugePerUnit) {
  // Only this check fails without such a font. The rest of the test still runs, but Chinese
  // captions in its screenshots would lack glyphs.
  EXPECT_FALSE(QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty())
      << "no font with Chinese glyphs (scripts/install-deps.sh installs one)";
  struct Case {
    int units;
    int gaugesShown;
    int memoHeight;
    std::vector<int> tops;
  };
  // One unit shows a single gauge at y 466 under a 436-high memo. Six units lay out eight gauges
  // about 19 px apart from 331 to 466, and the memo shrinks to 300 to make room. The lowest gauge
  // stays at 466 in both cases.
  for (const Case& c : {Case{1, 1, 436, {466}}, Case{6, 8, 300, {331, 350, 369, 389, 408, 427, 446, 466}}}) {
    SCOPED_TRACE(c.units);
    WindowUnderTest t(c.units);
    ASSERT_TRUE(t.findUnits());
    // refresh pushes the model's state into the widgets before any geometry or text is read.
    t.window->refresh();
    EXPECT_EQ(t.window->windowTitle().toStdString(), "Tarvel200IMOT Programmer");
    EXPECT_EQ(t.window->width(), 919);
    // The model's height is that of the client area, so the menu bar's height is taken off the
    // window's.
    EXPECT_EQ(t.window->height() - t.window->menuBar()->height(), 591) << "the client area";
    // A minimum equal to the maximum size means the user cannot resize the window.
    EXPECT_EQ(t.window->minimumSize(), t.window->maximumSize()) << "a fixed border";
    ASSERT_FALSE(t.boxes.empty());
    // The first box comes from start-up in the test's empty directory. find is used because the
    // box holds more text than this phrase.
    EXPECT_NE(t.boxes[0].text.find("没有找到，请确认！"), std::string::npos) << "no firmware file in this directory";

    EXPECT_EQ(t.widget<QLabel>("InfoPanel")->text().toStdString(), t.model->InfoPanel.caption);
    // After findUnits the caption must name a device rather than keep the question-mark
    // placeholder.
    EXPECT_NE(t.model->InfoPanel.caption, "Device = ??????");
    EXPECT_EQ(t.widget("InfoMemo")->height(), c.memoHeight);
    // Every gauge up to kMaxUnits exists. isHidden reads the gauge's own hidden flag, whatever its
    // parents' visibility.
    for (int i = 0; i < kMaxUnits; ++i) {
      QProgressBar* g = t.gauge(i);
      EXPECT_EQ(!g->isHidden(), i < c.gaugesShown) << i;
      if (i < c.gaugesShown) {
        // tops is indexed only for shown gauges, so each case lists exactly gaugesShown tops.
        EXPECT_EQ(g->y(), c.tops[static_cast<size_t>(i)]) << i;
      }
    }
    // The menus as the model has them: captions, shortcuts, and items hidden until a family shows them.
    for (Control* control : t.model->Controls()) {
      auto* item = dynamic_cast<MenuItem*>(control);
      // Items with no parent, and those under InfoMemo, are skipped. Every other menu item must
      // have a window action with the same caption, shortcut and visibility.
      if (!item || item->parent == nullptr || item->parent == &t.model->InfoMemo) continue;
      QAction* a = t.action(item->name);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->text().toStdString(), item->caption);
      // The shortcut is parsed from the model's string, so an empty string requires an action with
      // no shortcut.
      EXPECT_EQ(a->shortcut(), QKeySequence(Qs(item->shortcut))) << item->name;
      EXPECT_EQ(a->isVisible(), item->visible) << item->name;
    }
    // These two are named outright, so a model and window that agree on a wrong value still fail
    // here.
    EXPECT_FALSE(t.action("LoadEepDataFile1")->isVisible());
    EXPECT_EQ(t.action("ReadOptionByte1")->shortcut(), QKeySequence("Ctrl+O"));
    Screenshot(*t.window, "startup-" + std::to_string(c.units) + "-units");
  }
}

// Each command of the button bar has a picture of its own from the installed icon theme.
TEST(MainWindow, ButtonBarIconsFromTheIconTheme) {
  // With zero units the button bar is still built in full.
  WindowUnderTest t(0);
  QWidget* bar = t.widget("PanelBtns");
  ASSERT_TRUE(bar);
  std::set<QString> names;
  const auto buttons = bar->findChildren<QToolButton*>();
  // The bar holds exactly twelve tool buttons.
  ASSERT_EQ(buttons.size(), 12);
  for (QToolButton* b : buttons) {
    SCOPED_TRACE(b->objectName().toStdString());
    EXPECT_FALSE(b->icon().isNull());
    // iconName holds the theme name the window found. An empty name means it fell back to the
    // style's own picture.
    const QString name = b->property("iconName").toString();
    EXPECT_FALSE(name.isEmpty()) << "the theme has none of its names: the style's own picture";
    names.insert(name);
  }
  // A set as large as the button list means no two buttons share a theme name.
  EXPECT_EQ(names.size(), static_cast<size_t>(buttons.size())) << "two commands look alike";
  // Buttons that a family set-up hides are shown, so the screenshot has all twelve.
  for (QToolButton* b : buttons) b->show();
  Screenshot(*bar, "button-bar-icons");
}

TEST(MainWindow, ChipFromTheDialogFileFromTheFileDialogAndADownloadToEveryUnit) {
  WindowUnderTest t(4);
  ASSERT_TRUE(t.findUnits());
  // The chip dialog is the only modal form so far. Without a vendor argument, chooseChip still
  // reaches this chip.
  t.chooseChip("IMD111T-6F040");
  EXPECT_EQ(t.modalForms, std::vector<std::string>{"TChipSelForm"});
  EXPECT_EQ(t.widget<QLineEdit>("MCUNameEdit")->text().toStdString(), "IMD111T-6F040");
  EXPECT_EQ(t.widget<QLabel>("lbFlashSize")->text().toStdString(), "Flash 容量：256 KB, No EEP.");
  // For this chip the automatic sequence is hidden and Program is offered instead. The
  // configuration group and the read menu are disabled.
  EXPECT_TRUE(t.widget("AutoSpdBtn")->isHidden());
  EXPECT_FALSE(t.widget("SpdBtnProg")->isHidden());
  EXPECT_FALSE(t.widget("GroupBoxCfg")->isEnabled());
  EXPECT_FALSE(t.window->findChild<QMenu*>("ReadCommand")->menuAction()->isEnabled());

  // loadFile goes through the file dialog, whose name and converted filters the window records.
  t.loadFile(Sample("demo.ldf"));
  ASSERT_EQ(t.fileDialogs.size(), 1u);
  EXPECT_EQ(t.fileDialogs[0].name, "OpenDialog1");
  // Each extension becomes bracket classes, one per letter, so the filter matches any letter case.
  EXPECT_EQ(t.fileFilters[0], (QStringList{"All Files (*.*) (*.*)", "All iMotion Files (*.ldf) (*.[lL][dD][fF])"}));
  // Every log line in these tests carries the time 06:00:00, so count compares whole lines.
  EXPECT_EQ(t.count(Format("> 06:00:00 File \"%s\" has been loaded!", Sample("demo.ldf").string())), 1u);
  EXPECT_EQ(t.window->hexViewer()->model()->rowCount(), t.model->HexViewer.rowCount());
  EXPECT_GT(t.model->HexViewer.rowCount(), 0);

  // The test waits for all units to go idle before reading log counts and gauges.
  t.clickButton("SpdBtnDownLoad");
  ASSERT_TRUE(t.waitIdle());
  // The log numbers units from C1 while gauges count from 0, hence i + 1.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(t.count(Format("> 06:00:00 C%d : 数据下载成功！", i + 1)), 1u) << i;
  ExpectGaugesFullAndBlue(t, 4);
  Screenshot(*t.window, "download-imotion");

  // 退出 closes the ports and the window, which writes the log.
  t.clickButton("SpdBtnExit");
  // Exit closes the ports and the window. Closing writes the log into GenZPNxLogS under the test
  // directory, which must then hold at least one file.
  EXPECT_TRUE(t.model->Closed);
  EXPECT_FALSE(t.window->isVisible());
  const auto logDir = t.dir / "GenZPNxLogS";
  ASSERT_TRUE(std::filesystem::is_directory(logDir));
  EXPECT_FALSE(std::filesystem::is_empty(logDir));
}

TEST(MainWindow, AutomaticSequenceByButtonSpaceAndEnter) {
  WindowUnderTest t(4);
  ASSERT_TRUE(t.findUnits());
  t.chooseChip("SC95F750x", 1);
  t.files.push_back(Sample("demo.hex").string());
  // F3 triggers the load item, which takes the file queued in files.
  t.key(Qt::Key_F3);  // "&Load Object File(Clear Buffer)"
  ASSERT_EQ(t.fileDialogs.size(), 1u);
  EXPECT_EQ(t.count(Format("> 06:00:00 File \"%s\" has been loaded!", Sample("demo.hex").string())), 1u);

  // The button, then Space, then Enter each run the sequence once. Each unit's verify line
  // therefore appears three times.
  t.clickButton("AutoSpdBtn");
  ASSERT_TRUE(t.waitIdle());
  ExpectGaugesFullAndBlue(t, 4);
  t.key(Qt::Key_Space);
  ASSERT_TRUE(t.waitIdle());
  // The key goes to the information panel, yet the window sees it first and starts a run.
  t.key(Qt::Key_Return, t.widget("InfoMemo"));  // the window sees the key before the panel
  ASSERT_TRUE(t.waitIdle());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(t.count(Format("> 06:00:00 C%d : Flash数据校验成功！", i + 1)), 3u) << i;
  ExpectGaugesFullAndBlue(t, 4);
  Screenshot(*t.window, "auto-sequence");

  // A focused spin box passes both keys on; Enter takes the number typed into it first.
  t.widget<QTabWidget>("PageControlSet")->setCurrentIndex(0);
  auto* spin = t.widget<QSpinBox>("SpinEditEST");
  ASSERT_TRUE(spin && spin->isVisible() && spin->isEnabled());
  // The window is activated so that the focus set on the spin box takes hold.
  t.window->activateWindow();
  spin->setFocus();
  spin->selectAll();
  // Typing 7 only edits the spin box's text. Return commits it to the model and also starts a run,
  // so the count climbs from 3 to 5 after Return and Space.
  QTest::keyClicks(spin, "7");
  t.key(Qt::Key_Return, spin);
  EXPECT_EQ(t.model->SpinEditEST.value, 7);
  ASSERT_TRUE(t.waitIdle());
  t.key(Qt::Key_Space, spin);
  ASSERT_TRUE(t.waitIdle());
  // After the run the spin box still has the focus.
  EXPECT_TRUE(spin->hasFocus());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(t.count(Format("> 06:00:00 C%d : Flash数据校验成功！", i + 1)), 5u) << i;
  Screenshot(*t.window, "auto-sequence-from-spin-box");
  // A text field keeps its keys.
  t.widget<QTabWidget>("PageControlSet")->setCurrentIndex(1);
  // Ticking CheckBoxSN enables the serial-number edit used next.
  t.clickButton("CheckBoxSN");
  auto* text = t.widget<QLineEdit>("SNEdit1");
  ASSERT_TRUE(text && text->isEnabled());
  text->setFocus();
  // With the cursor at the end, Space adds to the text rather than replacing a selection.
  text->end(false);
  t.key(Qt::Key_Space, text);
  t.key(Qt::Key_Return, text);
  ASSERT_TRUE(t.waitIdle());
  // The count stays at 5: neither key started a run from the text field.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(t.count(Format("> 06:00:00 C%d : Flash数据校验成功！", i + 1)), 5u) << i;
  // The reference picture of the window after a successful run.
  Screenshot(*t.window, "main-window-reference");
}

TEST(MainWindow, AFailingUnitsGaugeTurnsRedAndTheOthersStayBlue) {
  // The argument makes the simulated verify fail at 0x1234. The failure shows as C1 in the log and
  // on gauge 0.
  WindowUnderTest t(2, {"--verify-corrupt", "1:0x1234"});
  ASSERT_TRUE(t.findUnits());
  t.chooseChip("SC92F848x", 1);
  t.dir.Write("fw.bin", std::vector<uint8_t>(16384, 0x3C));
  t.loadFile(t.dir / "fw.bin");  // a binary file asks where it goes: the offset dialog, confirmed as shown
  EXPECT_EQ(t.modalForms.back(), "TFormOfsAddr");
  t.clickButton("AutoSpdBtn");
  ASSERT_TRUE(t.waitIdle());
  // The first 26 characters are exactly the chip and address part; the box text goes on after
  // them.
  EXPECT_EQ(t.boxes.back().text.substr(0, 26), "Chip 1: Address=0x00001234");
  EXPECT_EQ(t.count("> 06:00:00 C1 : 数据编程校验错误!"), 1u);
  QProgressBar* failed = t.gauge(0);
  EXPECT_EQ(failed->property("gaugeColour").toString(), "red");
  EXPECT_TRUE(Red(GaugeFill(*failed))) << GaugeFill(*failed).name().toStdString();
  // Gauge 1 (C2) is unaffected by the other unit's failure.
  ExpectFullAndBlue(t, 1);
  Screenshot(*t.window, "unit-fails");
}

// Each unit's counts beside its gauge and the totals in the status bar; the failed unit stays red through
// a good erase after it, until the chip is chosen again.
TEST(MainWindow, CountsBesideTheGaugesAndAFailureHeldUntilTheNextJob) {
  WindowUnderTest t(2, {"--verify-corrupt", "1:0x1234"});
  ASSERT_TRUE(t.findUnits());
  t.chooseChip("SC92F848x", 1);
  t.dir.Write("fw.bin", std::vector<uint8_t>(16384, 0x3C));
  t.loadFile(t.dir / "fw.bin");
  auto* totals = t.widget<QLabel>("LabelTotals");
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->parent(), t.window->statusBar());
  // With no parts counted, the yield shows a dash instead of a percentage.
  EXPECT_EQ(totals->text().toStdString(), "OK 0  NG 0  Yield —");
  t.clickButton("AutoSpdBtn");
  ASSERT_TRUE(t.waitIdle());
  // The erase after the failing sequence succeeds on both units.
  t.clickButton("SpdBtnErase");
  ASSERT_TRUE(t.waitIdle());
  EXPECT_EQ(t.count("> 06:00:00 C1 : 数据编程校验错误!"), 1u);
  // The model's gauge turns blue after the good erase, while the drawn gauge checked below stays
  // red: the widget holds the failure.
  EXPECT_EQ(t.model->Gauges[0].colour, GaugeColour::Blue) << "the erase went well";

  auto* c1 = t.widget<QLabel>("LabelCount1");
  auto* c2 = t.widget<QLabel>("LabelCount2");
  ASSERT_TRUE(c1 && c2);
  // C1 has one failed sequence and one good erase; C2 has two good jobs. The totals are OK 3 and
  // NG 1, giving a yield of 3 / 4 = 75.0 %.
  EXPECT_EQ(c1->text().toStdString(), "OK 1  NG 1");
  EXPECT_EQ(c2->text().toStdString(), "OK 2  NG 0");
  EXPECT_EQ(totals->text().toStdString(), "OK 3  NG 1  Yield 75.0 %");
  EXPECT_TRUE(c1->isVisible());
  // Each count sits at its gauge's y and starts right of the gauge's right edge.
  EXPECT_EQ(c1->y(), t.gauge(0)->y()) << "beside its gauge";
  EXPECT_GT(c1->x(), t.gauge(0)->geometry().right());
  // Two units lay out four gauges, so the fifth count label is hidden.
  EXPECT_TRUE(t.widget("LabelCount5")->isHidden()) << "two units show four gauges";
  EXPECT_TRUE(c1->property("failedMark").toBool());
  EXPECT_TRUE(Red(c1->palette().color(QPalette::WindowText)));
  EXPECT_FALSE(c2->property("failedMark").toBool());
  QProgressBar* held = t.gauge(0);
  EXPECT_EQ(held->property("gaugeColour").toString(), "red");
  EXPECT_TRUE(Red(GaugeFill(*held))) << GaugeFill(*held).name().toStdString();
  ExpectFullAndBlue(t, 1);
  Screenshot(*t.window, "counts-failure-held");

  // Choosing the chip again clears the failed mark and the red colour, but not the counts.
  t.chooseChip("SC92F848x", 1);  // the next job
  EXPECT_FALSE(c1->property("failedMark").toBool());
  EXPECT_EQ(held->property("gaugeColour").toString(), "blue");
  EXPECT_EQ(c1->text().toStdString(), "OK 1  NG 1") << "counts are since start-up";
}

TEST(MainWindow, WidgetsFollowTheFamilySetUp) {
  struct Case {
    const char* chip;
    int vendor;
    std::vector<const char*> shown, hidden, disabled;
  };
  // Each case gives a chip, the vendor index for the chip dialog, and the widgets that must be
  // shown, hidden or disabled.
  const Case cases[] = {
      {"Z51F6412ARX", 0, {"BtnOptionCfg", "CheckBoxOpt", "SpdBtnWrtOPB", "AutoSpdBtn"}, {"ReadChipData", "BitBtnLdBSL"}, {}},
      {"SC95F750x", 1, {"BtnOptionCfg", "AutoSpdBtn"}, {"ChkBoxCCX", "LabelDEVA"}, {}},
      {"ANX7447xx", 4, {"ReadChipData"}, {"AutoSpdBtn", "SpdBtnErase", "SpdBtnProg", "SpdBtnVerify", "BtnOptionCfg"}, {}},
      {"HC8AT3541-T32", 6, {"PanelPOLY", "SpdBtnISNH"}, {"ButtonCfgSN", "ReadChipData"}, {}},
      {"LE5010AI", 7, {"BitBtnLdBSL", "LabelDEVA", "EditDevAdr"}, {"AutoSpdBtn", "SpdBtnProg"}, {}},
      {"IMD111T-6F040", 8, {"SpdBtnProg"}, {"AutoSpdBtn", "BitBtnLdBSL", "ChkBoxBlkEr", "RadioGrpBKF"},
       {"GroupBoxCfg", "RadioGrpSpdF", "RadioGpVolt"}},
  };
  WindowUnderTest t(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chip);
    // All families are chosen in turn in one window. Each case also proves the previous family's
    // set-up was undone.
    t.chooseChip(c.chip, c.vendor);
    ASSERT_EQ(t.model->Chip.ChipName, c.chip);
    for (const char* name : c.shown) EXPECT_FALSE(t.widget(name)->isHidden()) << name;
    for (const char* name : c.hidden) EXPECT_TRUE(t.widget(name)->isHidden()) << name;
    for (const char* name : c.disabled) EXPECT_FALSE(t.widget(name)->isEnabled()) << name;
    // And every widget as its control says, whatever the family.
    for (Control* control : t.model->Controls()) {
      QWidget* w = t.window->findChild<QWidget*>(Qs(control->name));
      // Pages and menu items are skipped, as are controls with no widget of the same name.
      if (!w || dynamic_cast<PageControl*>(control) || dynamic_cast<MenuItem*>(control)) continue;
      // An edit or spin edit sits in a row with its caption.
      QWidget* row = t.window->findChild<QWidget*>(Qs(control->name + "_row"));
      // An edit's visibility and enabled state are checked on its row when it has one, since the
      // row holds the caption too.
      QWidget* outer = row ? row : w;
      EXPECT_EQ(outer->isHidden(), !control->visible) << control->name;
      // Qt sets WA_ForceDisabled only on a widget disabled itself, not through a parent. This
      // compares the control's own enabled flag.
      EXPECT_EQ(outer->testAttribute(Qt::WA_ForceDisabled), !control->enabled) << control->name;
    }
    auto* views = t.widget<QTabWidget>("ViewPageCtrl");
    EXPECT_EQ(views->isTabVisible(2), t.model->TabSheetEEP.visible);
    EXPECT_EQ(views->isTabVisible(3), t.model->TabSheetCfg.visible);
    auto* settings = t.widget<QTabWidget>("PageControlSet");
    // Only vendor 1 shows the first settings tab; the current page must match the model's active
    // page.
    EXPECT_EQ(settings->isTabVisible(0), c.vendor == 1) << "the chip-parameter page is SC9x's";
    EXPECT_EQ(settings->currentIndex(), t.model->PageControlSet.activePage);
    Screenshot(*t.window, std::string("family-") + std::to_string(c.vendor));
  }
}

TEST(MainWindow, HexViewsAreLazyGridsWithTheModelsGeometry) {
  WindowUnderTest t(0);
  t.chooseChip("LE5010AIE", 7);  // 1 MiB at 0x18000000
  // The first record sets the upper address to 0x180F, and the second puts 16 bytes at 0xFFF0.
  // They land at 0x180FFFF0, the last row of the chip's 1 MiB.
  t.dir.Write("end.hex", std::string(":02000004180FD3\r\n:10FFF000414243447F800A010203040506070809C1\r\n:00000001FF\r\n"));
  t.loadFile(t.dir / "end.hex");
  QTableView* grid = t.window->hexViewer();
  QAbstractItemModel* m = grid->model();
  // 1 MiB at 16 bytes per row gives 65536 rows. Row 65535 starts at 0x18000000 + 65535 × 16 =
  // 0x180FFFF0.
  ASSERT_EQ(m->rowCount(), 65536);
  ASSERT_EQ(m->columnCount(), kViewColumns);
  const QModelIndex last = m->index(65535, 0);
  EXPECT_EQ(m->data(last).toString(), "0x180FFFF0");
  EXPECT_EQ(m->data(m->index(65535, 1)).toString(), "41");
  // In the text column, bytes 41 to 44 read ABCD and 0x7F is kept as is. The remaining 11 bytes,
  // 0x80, 0x0A and 01 to 09, show as dots.
  EXPECT_EQ(m->data(m->index(65535, 17)).toString(), QString("ABCD\x7f") + QString(11, '.'));
  // Byte columns 1 to 16 are headed by offsets 0 to F, padded to three characters.
  EXPECT_EQ(m->headerData(1, Qt::Horizontal).toString(), "  0");
  EXPECT_EQ(m->headerData(16, Qt::Horizontal).toString(), "  F");
  EXPECT_EQ(grid->columnWidth(0), kViewAddressWidth);
  EXPECT_EQ(grid->columnWidth(5), kViewByteWidth);
  EXPECT_EQ(grid->columnWidth(17), kViewTextWidth);
  EXPECT_EQ(grid->rowHeight(65535), kViewRowHeight);
  EXPECT_EQ(t.window->findChild<QTableView*>("EEPDataView")->columnWidth(0), kViewEepAddressWidth);
  t.widget<QTabWidget>("ViewPageCtrl")->setCurrentIndex(1);
  grid->scrollToBottom();
  Screenshot(*t.window, "hex-view-end");

  // The whole flash image, as large as the program keeps it: rows are still only made when shown.
  t.model->HexViewer.ShowLinear(t.model->Image->FlashImage, 0, 0, static_cast<int>(kFlashImageSize / 16));
  // Rows are read from the model, so refresh makes the grid pick up the new row count.
  t.window->refresh();
  ASSERT_EQ(m->rowCount(), static_cast<int>(kFlashImageSize / 16));
  grid->scrollToBottom();
  // Starting at 0, the last row's address is (rows − 1) × 16, so 0x00200800 ties the row count to
  // kFlashImageSize.
  EXPECT_EQ(m->data(m->index(m->rowCount() - 1, 0)).toString(), "0x00200800");
  // A byte rewritten in place shows once the model says its rows changed.
  t.model->Image->FlashImage[16] = 0xAB;
  // With the flash start at 0, image offset 16 is row 1, column 1. The grid shows the new byte
  // only after RefreshFlashRows signals the change.
  t.model->Chip.FlashStart = 0;
  t.model->RefreshFlashRows(16);
  EXPECT_EQ(m->data(m->index(1, 1)).toString(), "AB");
}

TEST(MainWindow, InformationPanelMirrorsTheLogAndItsPopUpMenuClearsAndCopies) {
  WindowUnderTest t(0);
  InfoPanelView* memo = t.window->infoMemo();
  auto shown = [&] {
    // processEvents lets the panel take pending log updates before its rows are read.
    QCoreApplication::processEvents();
    QStringList rows;
    for (int r = 0; r < memo->model()->rowCount(); ++r) rows << memo->model()->index(r, 0).data().toString();
    return rows.join('\n').toStdString();
  };
  // The log's text ends with a newline that the joined rows lack, so its last character is
  // dropped.
  auto logText = [&] { return t.model->Log.Text().substr(0, t.model->Log.Text().size() - 1); };
  EXPECT_EQ(shown(), logText());
  for (int i = 0; i < 5000; ++i) t.model->Log.Line(Format("0x%0.8x : block dump line", i * 16));
  // Comparing with == inside EXPECT_TRUE keeps a failure from printing two texts of 5000 lines.
  EXPECT_TRUE(shown() == logText()) << "a burst of lines arrives whole";
  QScrollBar* bar = memo->verticalScrollBar();
  EXPECT_EQ(bar->value(), bar->maximum()) << "the panel follows the newest line";
  bar->setValue(0);
  t.model->Log.Line("while the user reads");
  shown();
  EXPECT_EQ(bar->value(), 0) << "a user reading back is not moved";
  // Lines wider than the panel wrap inside it, with or without blanks to break at; nothing scrolls sideways.
  const int oneLine = memo->rowHeight(0);
  // One line has no blanks to break at; the option-byte line below has many.
  t.model->Log.Line(std::string(300, 'W'));
  std::string bytes = "Read Chip 1 Option Byte :";
  for (int i = 0; i < 64; ++i) bytes += Format(" 0x%0.2x", i);
  t.model->Log.MainMessage(bytes);
  shown();
  EXPECT_LE(memo->columnWidth(0), memo->viewport()->width());
  EXPECT_FALSE(memo->horizontalScrollBar()->isVisible());
  const int rows = memo->model()->rowCount();
  for (int r : {rows - 2, rows - 1}) {
    const QString line = memo->model()->index(r, 0).data().toString();
    const int needed = memo->fontMetrics().horizontalAdvance(line) / memo->viewport()->width() + 1;
    EXPECT_GE(memo->rowHeight(r), needed * memo->fontMetrics().lineSpacing()) << r;
  }
  // The row before the two long lines is the short one logged while the user read back.
  EXPECT_EQ(memo->rowHeight(rows - 3), oneLine) << "a short line stays one line";
  memo->scrollToBottom();
  Screenshot(*t.window, "information-long-lines-wrap");
  EXPECT_EQ(memo->editTriggers(), QAbstractItemView::NoEditTriggers);

  // A known clipboard text shows whether a copy with nothing selected wrote anything.
  QApplication::clipboard()->setText("before");
  memo->clearSelection();
  t.window->copyInformationAction()->trigger();
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "before") << "nothing selected copies nothing";
  memo->selectRow(0);
  // Select adds row 1 to row 0 rather than replacing it. The copy joins both lines with a newline,
  // both on the system clipboard and in the model's Clipboard.
  memo->selectionModel()->select(memo->model()->index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  t.window->copyInformationAction()->trigger();
  const std::string expected = std::string(t.model->Log.lines()[0]) + "\n" + std::string(t.model->Log.lines()[1]);
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), expected);
  EXPECT_EQ(t.model->Clipboard, expected);

  // Clearing empties the log itself, not only the panel.
  t.window->clearInformationAction()->trigger();
  EXPECT_EQ(t.model->Log.size(), 0u);
  EXPECT_EQ(shown(), "");
  t.model->Log.MainMessage("after clearing");
  // MainMessage prefixes the line with "> " and the time, unlike Line.
  EXPECT_EQ(shown(), "> 06:00:00 after clearing");
  // Cleared and refilled with more lines than before before the panel looked: it shows the log as it is.
  t.model->Log.Clear();
  for (int i = 0; i < 3; ++i) t.model->Log.Line(Format("refilled %d", i));
  EXPECT_EQ(shown(), "refilled 0\nrefilled 1\nrefilled 2");
  Screenshot(*t.window, "information-panel");
}

}  // namespace
}  // namespace tarvel
