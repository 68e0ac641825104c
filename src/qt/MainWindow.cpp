/*
 * Builds the main window's widgets over MainWindowModel and keeps them in step with it. Each build
 * method makes a widget through a Bind call and passes the binding to add(), which stores it in
 * bindings_ so that refresh() can make every widget read its control again. Clicks, edits and
 * Space or Enter go through click, setValue and the event filter into guarded(), which runs the
 * model's handler, shows any thrown std::exception in the error box, and then refreshes. A 100 ms
 * tick also refreshes, covering the title, menus, status panels, data views and the information
 * area. Log lines from the model are gathered and handed to the information panel once per
 * event-loop turn, and closing_ stops all of this once teardown begins.
 */
#include "qt/MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QIcon>
#include <QHBoxLayout>
#include <QAbstractSpinBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QScreen>
#include <QScrollBar>
#include <QStatusBar>
#include <QStyle>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

#include "qt/DataViewModel.h"
#include "qt/InfoPanel.h"
#include "qt/QtDialogService.h"
#include "qt/QtText.h"

namespace tarvel {
namespace {

// The button bar's fixed height in pixels. The tab pages below it get stretch 1, so they take
// whatever height the fixed client area leaves.
constexpr int kButtonBarHeight = 50;
constexpr int kInfoLeft = 452;     // the information area, right of the settings
// The status label takes rows 0 to 24 of the information area and the memo starts at 27, which
// leaves a 3-pixel gap between them.
constexpr int kInfoPanelHeight = 24;
constexpr int kMemoTop = 27;
// The height of each gauge and unit count. Their tops come from the model at every layout, so only
// the height is fixed here.
constexpr int kGaugeHeight = 17;
constexpr int kUnitCountWidth = 112;  // the counts right of each gauge

// Installs a vertical layout on w with the same margin on all four sides and 3-pixel spacing. A
// margin of 0 lets a column reach its parent's edges, as the settings column does.
QVBoxLayout* VBox(QWidget* w, int margin = 4) {
  auto* l = new QVBoxLayout(w);
  l->setContentsMargins(margin, margin, margin, margin);
  l->setSpacing(3);
  return l;
}

// Installs a grid on w with the settings pages' shared spacing: margins of 6 across and 4 down,
// and gaps of 8 between columns and 3 between rows.
QGridLayout* Grid(QWidget* w) {
  auto* l = new QGridLayout(w);
  l->setContentsMargins(6, 4, 6, 4);
  l->setHorizontalSpacing(8);
  l->setVerticalSpacing(3);
  return l;
}

// Fields that take Space and Enter as text or to open their list. A spin box takes digits only: the keys
// start the sequence there as anywhere else.
bool TakesText(QWidget* w) {
  // A read-only line edit only shows text, so Space and Enter there start the sequence as they do
  // anywhere else. A combo box keeps them whether or not it is editable. A null focus widget fails
  // both casts and counts as not taking text.
  if (auto* line = qobject_cast<QLineEdit*>(w)) return !line->isReadOnly();
  return qobject_cast<QComboBox*>(w) != nullptr;
}

}  // namespace

// The build order matters. viewPages_ must exist before buildDataViews appends its tabs, and the
// menus must exist before the menu bar's height is measured for the fixed size.
MainWindow::MainWindow(MainWindowModel& model, QtDialogService& dialogs) : model_(model), dialogs_(dialogs) {
  setObjectName("TGenMFrmZPN");
  // A fixed border with the system menu and minimise only.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  // The client area stacks the fixed-height button bar over the tab pages.
  auto* central = new QWidget(this);
  central->setObjectName("ClientArea");
  setCentralWidget(central);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(2, 0, 2, 0);
  layout->setSpacing(2);
  auto* bar = new QWidget(central);
  bar->setObjectName("PanelBtns");
  bar->setFixedHeight(kButtonBarHeight);
  buildButtonBar(bar);
  layout->addWidget(bar);

  // The chip-setting page goes in first, so the three data views follow it as tabs 1 to 3.
  viewPages_ = new QTabWidget(central);
  viewPages_->addTab(buildChipSettingPage(), Qs(model.ChipSett.caption));
  buildDataViews();
  // The pages are bound only after all four tabs exist, so the binding covers each of them.
  add(BindPages(model.ViewPageCtrl, viewPages_, *this));
  layout->addWidget(viewPages_, 1);

  buildMenus();
  buildStatusBar();

  dialogs_.setMainWidget(this);
  // The log calls back once for every appended line, and logLineAppended batches these calls.
  model_.Log.setListener([this](const std::string&) { logLineAppended(); });
  // The model names a view by its address. This array's order matches the order buildDataViews
  // filled viewModels_ in, so a change to EEPDataView at first 5 with count 4 becomes
  // viewModels_[1]->rowsChanged(5, 4).
  model_.onViewRowsChanged = [this](const DataView& view, int first, int count) {
    const std::array<const DataView*, 3> views = {&model_.HexViewer, &model_.EEPDataView, &model_.CfgDataView};
    for (size_t i = 0; i < views.size(); ++i)
      if (views[i] == &view) viewModels_[i]->rowsChanged(first, count);
  };
  // Filtering the whole application lets Space and Enter be seen before the focused control sees
  // them. eventFilter then narrows this to widgets of this window.
  qApp->installEventFilter(this);

  // The client area is the window's; the menu bar sits above it.
  const int menuHeight = menuBar()->sizeHint().height();
  // The model's client size leaves out the menu bar, so the bar's height is added. For example, a
  // client height of 600 with a 22-pixel bar gives a fixed height of 622.
  setFixedSize(model.ClientWidth, model.ClientHeight + menuHeight);
  // Centres the window in the screen's available area, using the fixed size set just above.
  if (QScreen* s = screen()) move(s->availableGeometry().center() - rect().center());

  // The tick picks up changes the model makes on its own, between user actions.
  connect(&tick_, &QTimer::timeout, this, [this] { refresh(); });
  tick_.start(100);
  // An immediate refresh, so the first frame already shows the model's state.
  refresh();
}

MainWindow::~MainWindow() {
  // closing_ is set first, so anything the teardown sets off finds guarded, refresh and
  // eventFilter already returning at once.
  closing_ = true;
  qApp->removeEventFilter(this);
  // These callbacks capture this. Clearing them stops the model from calling into a window that is
  // being destroyed.
  model_.Log.setListener({});
  model_.onViewRowsChanged = nullptr;
  dialogs_.setMainWidget(nullptr);
  // The widgets go before the bindings that point at them, and talk to the model no more.
  delete centralWidget();
}

// ---- building -------------------------------------------------------------------------------------

void MainWindow::buildButtonBar(QWidget* parent) {
  // One row holds the buttons in table order, followed by a stretch that packs them to the left.
  auto* row = new QHBoxLayout(parent);
  row->setContentsMargins(2, 2, 2, 2);
  row->setSpacing(2);
  // The icon theme's pictures by their standard names (the first the theme has), else the style's own.
  struct Command {
    ButtonControl* control;
    std::initializer_list<const char*> names;
    QStyle::StandardPixmap fallback;
  };
  // Buttons appear on the bar in this order. Each entry lists theme names in order of preference,
  // and the first name the theme has is used.
  const Command buttons[] = {
      {&model_.SpdBtnExit, {"application-exit", "system-log-out"}, QStyle::SP_DialogCloseButton},
      {&model_.SpdBtnOpen, {"document-open"}, QStyle::SP_DialogOpenButton},
      {&model_.SpdBtnLoadMore, {"list-add"}, QStyle::SP_FileDialogNewFolder},
      {&model_.SpdBtnDownLoad, {"go-down"}, QStyle::SP_ArrowDown},
      {&model_.SpdBtnLdPrj, {"folder-open"}, QStyle::SP_DirOpenIcon},
      {&model_.AutoSpdBtn, {"media-playback-start"}, QStyle::SP_MediaPlay},
      {&model_.SpdBtnBlankChk, {"document-new"}, QStyle::SP_FileDialogContentsView},
      {&model_.SpdBtnErase, {"edit-clear"}, QStyle::SP_TrashIcon},
      {&model_.SpdBtnProg, {"document-save"}, QStyle::SP_DriveHDIcon},
      {&model_.SpdBtnVerify, {"edit-find"}, QStyle::SP_DialogApplyButton},
      {&model_.SpdBtnWrtOPB, {"document-properties"}, QStyle::SP_FileDialogDetailedView},
      {&model_.ReadChipData, {"go-up"}, QStyle::SP_ArrowUp},
  };
  for (const Command& command : buttons) {
    // add keeps the binding in bindings_, so every refresh makes the button read its control
    // again.
    auto* b = static_cast<QToolButton*>(add(BindButton(*command.control, *this, parent, true)));
    QIcon icon;
    for (const char* name : command.names) {
      if (!QIcon::hasThemeIcon(name)) continue;
      icon = QIcon::fromTheme(name);
      // Records on the button which theme name was chosen. No property is set when the style's own
      // picture is used.
      b->setProperty("iconName", name);
      break;
    }
    // A null icon means the theme has none of the listed names, so the style's standard picture is
    // shown instead.
    b->setIcon(icon.isNull() ? style()->standardIcon(command.fallback) : icon);
    b->setIconSize(QSize(22, 22));
    b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    b->setAutoRaise(true);
    b->setMinimumWidth(64);
    // Clicking a button that takes no focus leaves keyboard focus on the field that had it.
    b->setFocusPolicy(Qt::NoFocus);
    row->addWidget(b);
  }
  row->addStretch(1);
}

// The page places its children by fixed geometry rather than a layout. The settings column sits on
// the left up to kInfoLeft, and the information area fills the rest.
QWidget* MainWindow::buildChipSettingPage() {
  auto* page = new QWidget;
  page->setObjectName(Qs(model_.ChipSett.name));
  auto* settings = new QWidget(page);
  // For example, 452 - 6 = 446 pixels wide starting at x = 2, which ends at 448 and leaves a gap
  // before the information area.
  settings->setGeometry(2, 2, kInfoLeft - 6, 486);
  auto* column = VBox(settings, 0);
  column->addWidget(buildChipGroup(settings));
  // Only the settings group stretches, so the chip and connection groups keep their natural
  // heights.
  column->addWidget(buildSettingsGroup(settings), 1);
  column->addWidget(buildConnectionGroup(settings));
  buildInformationArea(page);
  return page;
}

QWidget* MainWindow::buildChipGroup(QWidget* parent) {
  MainWindowModel& m = model_;
  QWidget* group = add(BindGroupBox(m.GroupBoxChip, parent));
  QGridLayout* g = Grid(group);
  auto* name = new QHBoxLayout;
  name->addWidget(add(BindEdit(m.MCUNameEdit, *this, group)), 1);
  auto* dev = static_cast<QAbstractButton*>(add(BindButton(m.DevButton, *this, group, true)));
  dev->setIcon(style()->standardIcon(QStyle::SP_FileDialogListView));
  name->addWidget(dev);
  // The name edit and the device button span all three columns of row 0.
  g->addLayout(name, 0, 0, 1, 3);
  g->addWidget(add(BindLabel(m.lbFlashSize, group)), 1, 0, 1, 3);
  auto* levels = new QHBoxLayout;
  levels->addWidget(add(BindRadioGroup(m.RadioGpVolt, *this, group, 2)));
  levels->addWidget(add(BindRadioGroup(m.RadioGrpSpdF, *this, group, 2)));
  g->addLayout(levels, 2, 0, 1, 3);
  // Three columns: the check boxes and the two family buttons share two rows.
  g->addWidget(add(BindCheckBox(m.ChkBoxEEP, *this, group)), 3, 0);
  g->addWidget(add(BindCheckBox(m.ChkBoxBlkEr, *this, group)), 3, 1);
  g->addWidget(add(BindButton(m.BtnOptionCfg, *this, group)), 3, 2);
  g->addWidget(add(BindCheckBox(m.CheckBoxOpt, *this, group)), 4, 0);
  g->addWidget(add(BindCheckBox(m.ChkBoxCCX, *this, group)), 4, 1);
  g->addWidget(add(BindButton(m.BitBtnLdBSL, *this, group)), 4, 2);
  // Stretches of 5:5:4 give the two check-box columns equal widths and the button column a little
  // less.
  g->setColumnStretch(0, 5);
  g->setColumnStretch(1, 5);
  g->setColumnStretch(2, 4);
  return group;
}

QWidget* MainWindow::buildSettingsGroup(QWidget* parent) {
  MainWindowModel& m = model_;
  QWidget* group = add(BindGroupBox(m.GroupBoxCfg, parent));
  auto* tabs = new QTabWidget(group);
  VBox(group)->addWidget(tabs);
  // The four tab pages take their names and captions from PageControlSet in index order, and the
  // blocks below fill them by that same index. PageControlSet must therefore have at least four
  // pages.
  std::array<QWidget*, 4> pages{};
  for (size_t i = 0; i < pages.size(); ++i) {
    pages[i] = new QWidget;
    pages[i]->setObjectName(Qs(m.PageControlSet.pages[i]->name));
    tabs->addTab(pages[i], Qs(m.PageControlSet.pages[i]->caption));
  }
  {  // Chip parameters (SC9x).
    QWidget* p = pages[0];
    auto* l = VBox(p);
    for (SpinEdit* s : {&m.SpinEditEST, &m.SpinEditPGTM1, &m.SpinEditPGTM2}) l->addWidget(add(BindSpinEdit(*s, *this, p)));
    l->addStretch(1);
  }
  {  // Serial numbers.
    QWidget* p = pages[1];
    QGridLayout* g = Grid(p);
    g->addWidget(add(BindCheckBox(m.CheckBoxSN, *this, p)), 0, 0);
    g->addWidget(add(BindCheckBox(m.ChkBoxSNDP, *this, p)), 0, 1);
    g->addWidget(add(BindEdit(m.SNEdit1, *this, p)), 1, 0);
    g->addWidget(add(BindEdit(m.GainEdit, *this, p)), 1, 1);
    g->addWidget(add(BindEdit(m.AddrEdit, *this, p)), 2, 0);
    g->addWidget(add(BindCheckBox(m.SNOrderChk, *this, p)), 2, 1);
    g->addWidget(add(BindCheckBox(m.ChkBoxPCSN, *this, p)), 3, 0);
    g->addWidget(add(BindButton(m.ButtonCfgSN, *this, p)), 3, 1);
    // Right-aligned, so the label sits against the device-address field beside it.
    g->addWidget(add(BindLabel(m.LabelDEVA, p)), 4, 0, Qt::AlignRight);
    g->addWidget(add(BindEdit(m.EditDevAdr, *this, p, false)), 4, 1);
    QWidget* poly = add(BindGroupBox(m.PanelPOLY, p));
    auto* row = new QHBoxLayout(poly);
    row->setContentsMargins(4, 2, 4, 2);
    row->addWidget(add(BindButton(m.SpdBtnISNH, *this, poly)));
    row->addWidget(add(BindButton(m.SpdBtnUsrID, *this, poly)));
    g->addWidget(poly, 5, 0, 1, 2);
    // Rows 0 to 5 hold controls, and stretching the empty row 6 pushes them to the top. The other
    // pages do the same with their first empty row.
    g->setRowStretch(6, 1);
  }
  {  // Counts and chip detection.
    QWidget* p = pages[2];
    QGridLayout* g = Grid(p);
    g->addWidget(add(BindCheckBox(m.CheckBoxCtrl, *this, p)), 0, 0);
    g->addWidget(add(BindSpinEdit(m.SpinEditNum, *this, p)), 0, 1);
    g->addWidget(add(BindCheckBox(m.ChkBoxRunSHT, *this, p)), 1, 0);
    g->addWidget(add(BindSpinEdit(m.SpinEditRTM, *this, p, true)), 1, 1);
    g->addWidget(add(BindRadioGroup(m.RadioGrpBKF, *this, p, 2)), 2, 0, 1, 2);
    g->addWidget(add(BindCheckBox(m.ChkBoxAuto, *this, p)), 3, 0, 1, 2);
    g->addWidget(add(BindSpinEdit(m.SpinEditIn, *this, p)), 4, 0, 1, 2);
    g->addWidget(add(BindSpinEdit(m.SpinEditOut, *this, p)), 5, 0, 1, 2);
    g->setRowStretch(6, 1);
  }
  {  // Signal outputs.
    QWidget* p = pages[3];
    QGridLayout* g = Grid(p);
    g->addWidget(add(BindCheckBox(m.ChkBoxVDD, *this, p)), 0, 0);
    g->addWidget(add(BindCheckBox(m.CheckBoxRun, *this, p)), 0, 1);
    g->addWidget(add(BindSpinEdit(m.SpinEditVddTim, *this, p)), 1, 0, 1, 2);
    g->addWidget(add(BindSpinEdit(m.SpinEditPWDTim, *this, p)), 2, 0, 1, 2);
    g->addWidget(add(BindRadioGroup(m.RadioGrpRST, *this, p, 3)), 3, 0, 1, 2);
    g->setRowStretch(4, 1);
  }
  // The pages are bound after they are filled, so the binding sees all four tabs.
  add(BindPages(m.PageControlSet, tabs, *this));
  return group;
}

QWidget* MainWindow::buildConnectionGroup(QWidget* parent) {
  QWidget* group = add(BindGroupBox(model_.GroupBoxCom, parent));
  auto* row = new QHBoxLayout(group);
  row->setContentsMargins(6, 2, 6, 4);
  row->addWidget(add(BindComboBox(model_.ComboBoxCOM, *this, group)), 1);
  row->addWidget(add(BindButton(model_.BitBtnFindDev, *this, group)));
  return group;
}

void MainWindow::buildInformationArea(QWidget* page) {
  infoArea_ = new QWidget(page);
  // The area runs from kInfoLeft to 12 pixels short of the client width. For example, a client
  // width of 900 gives 900 - 452 - 12 = 436.
  infoArea_->setGeometry(kInfoLeft, 0, model_.ClientWidth - kInfoLeft - 12, 488);
  // The area's children get no layout. layoutInformationArea sets their geometry on every refresh.
  infoPanel_ = new QLabel(infoArea_);
  infoPanel_->setObjectName(Qs(model_.InfoPanel.name));
  infoPanel_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  infoPanel_->setAlignment(Qt::AlignCenter);
  memo_ = new InfoPanelView(model_.Log, infoArea_);
  memo_->setObjectName(Qs(model_.InfoMemo.name));
  memo_->setContextMenuPolicy(Qt::CustomContextMenu);
  auto* popup = new QMenu(memo_);
  clearInformation_ = popup->addAction(Qs(model_.ClearInformation1.caption));
  clearInformation_->setObjectName(Qs(model_.ClearInformation1.name));
  connect(clearInformation_, &QAction::triggered, this, [this] { click(model_.ClearInformation1); });
  copyInformation_ = popup->addAction(Qs(model_.CopyInformation1.caption));
  copyInformation_->setObjectName(Qs(model_.CopyInformation1.name));
  connect(copyInformation_, &QAction::triggered, this, [this] { copySelectedInformation(); });
  // Ctrl+C in the panel copies the selected lines as the menu does.
  copyInformation_->setShortcut(QKeySequence::Copy);
  copyInformation_->setShortcutContext(Qt::WidgetShortcut);
  // A WidgetShortcut fires only for actions added to that widget, which is why the action is also
  // added to the memo.
  memo_->addAction(copyInformation_);
  // The click point arrives in viewport coordinates, so it is mapped to global coordinates from
  // the viewport rather than from the memo's frame.
  connect(memo_, &QWidget::customContextMenuRequested, this,
          [this, popup](const QPoint& at) { popup->exec(memo_->viewport()->mapToGlobal(at)); });
  // Each unit gets one gauge and one count. unit is captured by value, so each colour callback
  // asks about its own unit.
  for (size_t i = 0; i < model_.Gauges.size(); ++i) {
    const int unit = static_cast<int>(i);
    auto* bar = static_cast<QProgressBar*>(
        add(BindGauge(model_.Gauges[i], infoArea_, [this, unit] { return model_.GaugeColourShown(unit); })));
    // Produces text such as "C3  45%" for i = 2, since %p is Qt's percentage placeholder.
    bar->setFormat(QString("C%1  %p%").arg(i + 1));
    gauges_[i] = bar;
    unitCounts_[i] = static_cast<QLabel*>(add(BindUnitCount(model_.UnitCounts[i], infoArea_)));
  }
}

void MainWindow::buildDataViews() {
  // Each entry pairs the page that supplies a tab's caption with the data its table shows. Index 0
  // is the flash view that hexViewer() returns.
  const std::array<std::pair<PageControl*, const DataView*>, 3> views = {
      std::pair<PageControl*, const DataView*>{&model_.TabSheetFlash, &model_.HexViewer},
      {&model_.TabSheetEEP, &model_.EEPDataView},
      {&model_.TabSheetCfg, &model_.CfgDataView}};
  const std::array<const char*, 3> names = {"HexViewer", "EEPDataView", "CfgDataView"};
  // One pop-up menu serves both the EEP table and the option table, and it holds only the
  // LoadFileOTP command.
  auto* popup = new QMenu(this);
  loadFileOtp_ = popup->addAction(Qs(model_.LoadFileOTP.caption));
  loadFileOtp_->setObjectName(Qs(model_.LoadFileOTP.name));
  connect(loadFileOtp_, &QAction::triggered, this, [this] { click(model_.LoadFileOTP); });
  for (size_t i = 0; i < views.size(); ++i) {
    auto* table = new QTableView;
    table->setObjectName(names[i]);
    // The table is the model's parent, so the pointer kept in viewModels_ stays valid as long as
    // the table lives.
    viewModels_[i] = new DataViewModel(*views[i].second, table);
    SetUpDataGrid(*table, *viewModels_[i], i == 1);
    if (i > 0) {  // the EEP and option views load EEP data from their pop-up menu
      table->setContextMenuPolicy(Qt::CustomContextMenu);
      connect(table, &QWidget::customContextMenuRequested, this,
              [table, popup](const QPoint& at) { popup->exec(table->viewport()->mapToGlobal(at)); });
    }
    views_[i] = table;
    viewPages_->addTab(table, Qs(views[i].first->caption));
  }
}

void MainWindow::buildMenus() {
  MainWindowModel& m = model_;
  // Menu items are found by scanning all controls for those whose parent is the top-level item.
  // They keep the order in which Controls() returns them.
  const std::vector<Control*> all = m.Controls();
  for (MenuItem* top : {&m.FileMenu, &m.CommandMenu, &m.ReadCommand, &m.StartOfflineProgrm1, &m.HelpMenu}) {
    std::vector<MenuItem*> items;
    for (Control* c : all)
      if (auto* item = dynamic_cast<MenuItem*>(c); item && c->parent == top) items.push_back(item);
    if (items.empty()) {  // a command right on the menu bar
      QAction* a = menuBar()->addAction(Qs(top->caption));
      a->setObjectName(Qs(top->name));
      connect(a, &QAction::triggered, this, [this, top] { click(*top); });
      // Recorded in actions_, so refresh keeps its caption, visibility and enabled state in step
      // with the model.
      actions_.push_back({top, a});
      continue;
    }
    QMenu* menu = menuBar()->addMenu(Qs(top->caption));
    menu->setObjectName(Qs(top->name));
    // Recorded in menus_, whose refresh updates only visibility and enabled state, not the
    // caption.
    menus_.emplace_back(top, menu);
    for (MenuItem* item : items) {
      QAction* a = menu->addAction(Qs(item->caption));
      a->setObjectName(Qs(item->name));
      // An empty shortcut leaves the action without one. Otherwise QKeySequence parses the model's
      // text, for example "Ctrl+O".
      if (!item->shortcut.empty()) a->setShortcut(QKeySequence(Qs(item->shortcut)));
      connect(a, &QAction::triggered, this, [this, item] { click(*item); });
      actions_.push_back({item, a});
    }
  }
}

void MainWindow::buildStatusBar() {
  // There is no size grip because the window has a fixed size.
  statusBar()->setSizeGripEnabled(false);
  // Three panels, each as wide as the model says. The model's StatusBar1 needs at least three
  // entries.
  for (size_t i = 0; i < statusPanels_.size(); ++i) {
    auto* l = new QLabel(statusBar());
    l->setObjectName(QString("StatusBar1_%1").arg(i));
    l->setFixedWidth(model_.StatusBar1[i].width);
    statusBar()->addWidget(l);
    statusPanels_[i] = l;
  }
  // Added as a permanent widget, so the totals sit at the right end after the panels.
  statusBar()->addPermanentWidget(add(BindLabel(model_.LabelTotals, statusBar())));
}

// ---- running --------------------------------------------------------------------------------------

void MainWindow::start(const std::vector<std::string>& commandLine) {
  // FormShow runs through guarded, so anything it throws appears in the error box and the widgets
  // refresh afterwards.
  guarded([&] { model_.FormShow(commandLine); });
}

void MainWindow::guarded(const std::function<void()>& f) {
  if (closing_) return;
  // Only std::exception is caught. The refresh runs whether the handler returned or threw, so the
  // widgets always show what the model holds.
  try {
    f();
  } catch (const std::exception& e) {
    // The application's default error box, as at the top of the event loop.
    dialogs_.error(e.what());
  }
  refresh();
}

void MainWindow::setValue(const Control& control, const std::string& value) {
  guarded([&] { model_.SetControl(control.name, value); });
}

void MainWindow::click(const Control& control) {
  guarded([&] { model_.Click(control.name); });
}

void MainWindow::copySelectedInformation() {
  // The model turns the selected text into Clipboard. The system clipboard is written only when
  // something was selected and the model produced text, so an empty selection leaves it untouched.
  const QString selected = memo_->selectedText();
  guarded([&] { model_.CopyInformation1Click(Us(selected)); });
  if (!selected.isEmpty() && !model_.Clipboard.empty()) QApplication::clipboard()->setText(Qs(model_.Clipboard));
}

void MainWindow::logLineAppended() {
  // The view's line list learns of each line at once, but showing the lines is deferred.
  memo_->lines().lineAppended();
  // Lines come in bursts (block dumps, ten units reporting): the panel takes them together.
  if (!syncQueued_) {
    syncQueued_ = true;
    QTimer::singleShot(0, this, [this] { syncLog(); });
  }
}

void MainWindow::syncLog() {
  // The flag is cleared first, so any line arriving after this point queues a fresh sync.
  syncQueued_ = false;
  memo_->sync();
}

void MainWindow::layoutInformationArea() {
  // Positions follow the area's current width at every refresh.
  const int width = infoArea_->width();
  infoPanel_->setGeometry(0, 0, width, kInfoPanelHeight);
  // A model height of 0 or less falls back to 436 pixels.
  const int memoHeight = model_.InfoMemo.height > 0 ? model_.InfoMemo.height : 436;
  // Geometry is set only when it differs, which avoids a relayout on every 100 ms tick.
  if (memo_->geometry() != QRect(0, kMemoTop, width, memoHeight)) memo_->setGeometry(0, kMemoTop, width, memoHeight);
  // The counts sit at the right, kUnitCountWidth wide, and the gauge fills the rest less a 4-pixel
  // gap. For example, a width of 436 gives 436 - 112 - 4 = 320.
  const int gaugeWidth = width - kUnitCountWidth - 4;
  for (size_t i = 0; i < gauges_.size(); ++i) {
    const int top = model_.Gauges[i].top;
    // A negative top leaves the gauge, and on the lines below the count, where it is.
    if (top >= 0 && gauges_[i]->geometry() != QRect(0, top, gaugeWidth, kGaugeHeight))
      gauges_[i]->setGeometry(0, top, gaugeWidth, kGaugeHeight);
    const int countTop = model_.UnitCounts[i].top;
    const QRect count(width - kUnitCountWidth, countTop, kUnitCountWidth, kGaugeHeight);
    if (countTop >= 0 && unitCounts_[i]->geometry() != count) unitCounts_[i]->setGeometry(count);
  }
}

void MainWindow::refresh() {
  if (closing_) return;
  // Each comparison before a setter keeps the tick from setting text that has not changed.
  if (windowTitle() != Qs(model_.Caption)) setWindowTitle(Qs(model_.Caption));
  // Every bound widget reads its control again.
  for (auto& b : bindings_) b->refresh();
  for (const auto& [item, action] : actions_) {
    if (action->text() != Qs(item->caption)) action->setText(Qs(item->caption));
    action->setVisible(item->visible);
    // A disabled menu takes its items' shortcuts with it.
    action->setEnabled(Usable(*item));
  }
  // Top-level menus take visible and enabled straight from the item, without going through Usable.
  for (const auto& [item, menu] : menus_) {
    menu->menuAction()->setVisible(item->visible);
    menu->menuAction()->setEnabled(item->enabled);
  }
  loadFileOtp_->setEnabled(Usable(model_.LoadFileOTP));
  if (infoPanel_->text() != Qs(model_.InfoPanel.caption)) infoPanel_->setText(Qs(model_.InfoPanel.caption));
  layoutInformationArea();
  for (size_t i = 0; i < statusPanels_.size(); ++i)
    if (statusPanels_[i]->text() != Qs(model_.StatusBar1[i].text)) statusPanels_[i]->setText(Qs(model_.StatusBar1[i].text));
  for (DataViewModel* v : viewModels_) v->refresh();
  // Shows the lines a queued sync would have shown, so that sync later finds nothing new.
  syncLog();
  // The model closed itself (退出, E&xit, the end of an unattended download).
  if (model_.Closed && isVisible()) close();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  guarded([this] { model_.Close(); });  // closes the ports, then writes the log
  // The tick stops, so no refresh follows the model's Close.
  tick_.stop();
  // The close is accepted even when Close threw, and by then the error box has already shown the
  // exception.
  event->accept();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  // The window sees Space and Enter before its controls: they start the automatic sequence. Fields that
  // take text keep them.
  if (event->type() != QEvent::KeyPress || closing_) return false;
  // Only key presses aimed at a widget of this window count. No key is taken while a modal widget
  // is open.
  auto* w = qobject_cast<QWidget*>(watched);
  if (!w || w->window() != this || QApplication::activeModalWidget()) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  const bool space = key->key() == Qt::Key_Space;
  const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
  // Only a bare Space or Enter counts. The keypad flag is allowed so the keypad's Enter works, but
  // Ctrl+Enter, for example, passes through.
  if ((!space && !enter) || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
  if (TakesText(QApplication::focusWidget())) return false;
  // Auto-repeat is swallowed, so holding the key down starts the sequence once rather than once
  // per repeat.
  if (key->isAutoRepeat()) return true;
  // A number typed into a spin box counts before the sequence starts, as leaving the field would make it.
  if (auto* spin = qobject_cast<QAbstractSpinBox*>(QApplication::focusWidget())) spin->interpretText();
  // The key is consumed only when the model reports it handled; otherwise it goes on to the
  // focused control.
  bool handled = false;
  guarded([&] { handled = model_.KeyDown(space ? "Space" : "Enter"); });
  return handled;
}

}  // namespace tarvel
