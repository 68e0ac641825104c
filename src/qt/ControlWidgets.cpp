/*
 * Binds model controls to Qt widgets. Each Bind function creates a widget named after its control
 * and returns a ControlBinding subclass that keeps references to both. User actions reach the
 * model only through ControlHost, as click() or as setValue() with the new value as text.
 * refresh() copies the model's state back into the widget, changing a property only when it
 * differs, and blocks or guards signals where a programmatic change would otherwise come back as a
 * user edit. BindAny chooses the binding by the control's dynamic type.
 */
#include "qt/ControlWidgets.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QKeyEvent>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTabWidget>
#include <QTextCursor>
#include <QToolButton>

#include <algorithm>
#include <climits>

#include "qt/QtText.h"

namespace tarvel {
namespace {

// Sets only when different, so a refresh that changes nothing leaves the widget untouched.
void SetText(QLabel* l, const QString& t) {
  if (l->text() != t) l->setText(t);
}
void SetText(QAbstractButton* b, const QString& t) {
  if (b->text() != t) b->setText(t);
}

// Clamps to the int range the Qt widgets take: 5000000000 gives INT_MAX, -5000000000 gives
// INT_MIN.
int ToInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

// A caption label beside an editor, both shown and hidden together.
QWidget* Row(QWidget* parent, const std::string& caption, QWidget* editor, bool captionAfter = false) {
  // Without a caption the editor itself is the outer widget and keeps its parent.
  if (caption.empty()) return editor;
  auto* row = new QWidget(parent);
  // The row's name is the editor's name plus "_row".
  row->setObjectName(editor->objectName() + "_row");
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* label = new QLabel(Qs(caption), row);
  // The editor moves into the row, so showing or hiding the row shows or hides both.
  editor->setParent(row);
  if (captionAfter) {
    layout->addWidget(editor);
    layout->addWidget(label);
    layout->addStretch(1);
  } else {
    layout->addWidget(label);
    // Caption first: the editor takes the spare width. Caption after: a trailing stretch keeps
    // both at the left.
    layout->addWidget(editor, 1);
  }
  return row;
}

class ButtonBinding : public ControlBinding {
 public:
  ButtonBinding(ButtonControl& c, QAbstractButton* b, ControlHost& host) : ControlBinding(c, b), button_(b) {
    // host and c are captured by reference, so both must outlive the button.
    QObject::connect(b, &QAbstractButton::clicked, b, [&host, &c] { host.click(c); });
  }
  void refresh() override {
    ControlBinding::refresh();
    SetText(button_, Qs(control_.caption));
  }

 private:
  QAbstractButton* button_;
};

class CheckBinding : public ControlBinding {
 public:
  CheckBinding(CheckBox& c, QCheckBox* b, ControlHost& host) : ControlBinding(c, b), box_(b), check_(c) {
    // clicked is emitted for user clicks only, not for setChecked, so refresh() does not send a
    // value back to the model.
    QObject::connect(b, &QCheckBox::clicked, b, [&host, &c](bool on) { host.setValue(c, on ? "1" : "0"); });
  }
  void refresh() override {
    ControlBinding::refresh();
    SetText(box_, Qs(control_.caption));
    if (box_->isChecked() != check_.checked) box_->setChecked(check_.checked);
  }

 private:
  QCheckBox* box_;
  CheckBox& check_;
};

class RadioBinding : public ControlBinding {
 public:
  RadioBinding(RadioGroup& c, QGroupBox* box, ControlHost& host, int columns)
      : ControlBinding(c, box), box_(box), radio_(c), columns_(std::max(1, columns)) {
    group_ = new QButtonGroup(box);
    auto* grid = new QGridLayout(box);
    grid->setContentsMargins(8, 2, 8, 2);
    grid->setVerticalSpacing(2);
    // The id is the item index given in rebuild(), sent to the model as text.
    QObject::connect(group_, &QButtonGroup::idClicked, box, [&host, &c](int id) { host.setValue(c, std::to_string(id)); });
  }
  void refresh() override {
    ControlBinding::refresh();
    if (box_->title() != Qs(control_.caption)) box_->setTitle(Qs(control_.caption));
    const QList<QAbstractButton*> buttons = group_->buttons();
    // Buttons are rebuilt only when the count or some item text differs from the model's items.
    bool same = buttons.size() == static_cast<qsizetype>(radio_.items.size());
    for (qsizetype i = 0; same && i < buttons.size(); ++i)
      same = group_->button(static_cast<int>(i))->text() == Qs(radio_.items[static_cast<size_t>(i)]);
    if (!same) rebuild();
    // button() gives null for an index of -1 or one past the last button, and then any checked
    // button is cleared.
    QAbstractButton* wanted = group_->button(radio_.itemIndex);
    if (wanted && !wanted->isChecked()) wanted->setChecked(true);
    if (!wanted && group_->checkedButton()) {
      // An exclusive group does not let its checked button be unchecked, so exclusivity is lifted
      // for that one change.
      group_->setExclusive(false);
      group_->checkedButton()->setChecked(false);
      group_->setExclusive(true);
    }
  }

 private:
  void rebuild() {
    for (QAbstractButton* b : group_->buttons()) {
      group_->removeButton(b);
      delete b;
    }
    auto* grid = static_cast<QGridLayout*>(box_->layout());
    const int count = static_cast<int>(radio_.items.size());
    // Buttons fill columns top to bottom. Example: 7 items in 3 columns give 3 rows; items 0 to 2
    // go in column 0, 3 to 5 in column 1, and 6 in column 2.
    const int rows = (count + columns_ - 1) / columns_;
    for (int i = 0; i < count; ++i) {
      auto* b = new QRadioButton(Qs(radio_.items[static_cast<size_t>(i)]), box_);
      b->setObjectName(Qs(control_.name + "_" + std::to_string(i)));
      group_->addButton(b, i);
      grid->addWidget(b, rows > 0 ? i % rows : 0, rows > 0 ? i / rows : 0);
      b->show();  // a child added to a group already on screen is not shown by itself
    }
  }

  QGroupBox* box_;
  RadioGroup& radio_;
  int columns_;
  QButtonGroup* group_;
};

class SpinBinding : public ControlBinding {
 public:
  SpinBinding(SpinEdit& c, QWidget* outer, QSpinBox* spin, ControlHost& host)
      : ControlBinding(c, outer), spin_(spin), edit_(c) {
    // Values go to the model when typing ends, not at every digit (a partly typed number is out of range).
    spin->setKeyboardTracking(false);
    // Fires only for user changes here, because refresh() blocks the spin's signals while it sets
    // values.
    QObject::connect(spin, &QSpinBox::valueChanged, spin, [&host, &c](int v) { host.setValue(c, std::to_string(v)); });
  }
  void refresh() override {
    ControlBinding::refresh();
    QSignalBlocker block(spin_);
    // The range is set before the value, so a new value is not clamped to the old range: with
    // range 0 to 10 becoming 100 to 200, value 150 set first would become 10.
    if (spin_->minimum() != ToInt(edit_.minValue) || spin_->maximum() != ToInt(edit_.maxValue))
      spin_->setRange(ToInt(edit_.minValue), ToInt(edit_.maxValue));
    if (spin_->singleStep() != ToInt(edit_.increment)) spin_->setSingleStep(ToInt(edit_.increment));
    if (spin_->value() != ToInt(edit_.value)) spin_->setValue(ToInt(edit_.value));
  }

 private:
  QSpinBox* spin_;
  SpinEdit& edit_;
};

class EditBinding : public ControlBinding {
 public:
  EditBinding(EditControl& c, QWidget* outer, QLineEdit* line, ControlHost& host)
      : ControlBinding(c, outer), line_(line), edit_(c) {
    // textEdited is emitted for user edits only, not for setText in refresh().
    QObject::connect(line, &QLineEdit::textEdited, line, [&host, &c](const QString& t) { host.setValue(c, Us(t)); });
  }
  void refresh() override {
    ControlBinding::refresh();
    if (line_->isReadOnly() != edit_.readOnly) line_->setReadOnly(edit_.readOnly);
    // A maxLength of 0 or less means no limit of the model's own and falls back to 32767, the line
    // edit's default.
    const int maxLength = edit_.maxLength > 0 ? edit_.maxLength : 32767;
    if (line_->maxLength() != maxLength) line_->setMaxLength(maxLength);
    const QString text = Qs(edit_.text);
    if (line_->text() != text) {
      // The model may rewrite what is typed (upper case): keep the caret where it was.
      const int at = line_->cursorPosition();
      line_->setText(text);
      // The caret is clamped to the new text's length.
      line_->setCursorPosition(std::min<int>(at, static_cast<int>(text.size())));
    }
  }

 private:
  QLineEdit* line_;
  EditControl& edit_;
};

// Plain text on wrapped lines whose Enter belongs to the dialog.
class TextArea : public QPlainTextEdit {
 public:
  using QPlainTextEdit::QPlainTextEdit;

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
      // Ignored, the key goes up to the parent widgets, so Enter reaches the dialog instead of
      // starting a new line.
      e->ignore();
      return;
    }
    QPlainTextEdit::keyPressEvent(e);
  }
};

class TextAreaBinding : public ControlBinding {
 public:
  TextAreaBinding(EditControl& c, QPlainTextEdit* area, ControlHost& host) : ControlBinding(c, area), area_(area), edit_(c) {
    // textChanged also fires for setPlainText, so changes made by refresh() are skipped through
    // refreshing_.
    QObject::connect(area, &QPlainTextEdit::textChanged, area, [this, &host, &c] {
      if (refreshing_) return;
      // One line of at most maxLength characters, whatever was pasted.
      QString text = area_->toPlainText();
      text.replace('\n', ' ');
      // Example: maxLength 8 and pasted "0A 1B\n2C 3D" become "0A 1B 2C".
      if (edit_.maxLength > 0 && text.size() > edit_.maxLength) text.truncate(edit_.maxLength);
      host.setValue(c, Us(text));
    });
  }
  void refresh() override {
    ControlBinding::refresh();
    if (area_->isReadOnly() != edit_.readOnly) area_->setReadOnly(edit_.readOnly);
    const QString text = Qs(edit_.text);
    // Nothing to do when the area already shows the model's text; returning here also leaves the
    // caret alone.
    if (area_->toPlainText() == text) return;
    // The model may rewrite what is typed (upper case): keep the caret where it was.
    refreshing_ = true;
    const int at = area_->textCursor().position();
    area_->setPlainText(text);
    QTextCursor cursor = area_->textCursor();
    cursor.setPosition(std::min<int>(at, static_cast<int>(text.size())));
    area_->setTextCursor(cursor);
    refreshing_ = false;
  }

 private:
  QPlainTextEdit* area_;
  EditControl& edit_;
  bool refreshing_ = false;
};

class LabelBinding : public ControlBinding {
 public:
  LabelBinding(LabelControl& c, QLabel* l) : ControlBinding(c, l), label_(l), text_(c) {}
  void refresh() override {
    ControlBinding::refresh();
    // The shown text is the caption followed by the control's text.
    SetText(label_, Qs(control_.caption + text_.text));
  }

 private:
  QLabel* label_;
  LabelControl& text_;
};

class ComboBinding : public ControlBinding {
 public:
  ComboBinding(ComboBoxControl& c, QWidget* outer, QComboBox* combo, ControlHost& host)
      : ControlBinding(c, outer), combo_(combo), list_(c) {
    // activated is emitted for user choices only, not for setCurrentIndex.
    QObject::connect(combo, &QComboBox::activated, combo, [&host, &c](int i) { host.setValue(c, std::to_string(i)); });
  }
  void refresh() override {
    ControlBinding::refresh();
    // Blocks the index signals that clear() and addItem() emit while the items are replaced.
    QSignalBlocker block(combo_);
    bool same = combo_->count() == static_cast<int>(list_.items.size());
    for (int i = 0; same && i < combo_->count(); ++i) same = combo_->itemText(i) == Qs(list_.items[static_cast<size_t>(i)]);
    if (!same) {
      combo_->clear();
      for (const std::string& item : list_.items) combo_->addItem(Qs(item));
    }
    // With nothing chosen the box shows the control's text.
    if (combo_->placeholderText() != Qs(list_.text)) combo_->setPlaceholderText(Qs(list_.text));
    // An index beyond the items becomes -1, so the box shows the placeholder; a negative model
    // index stays negative.
    const int index = list_.itemIndex < combo_->count() ? list_.itemIndex : -1;
    if (combo_->currentIndex() != index) combo_->setCurrentIndex(index);
  }

 private:
  QComboBox* combo_;
  ComboBoxControl& list_;
};

class ListBinding : public ControlBinding {
 public:
  ListBinding(ListBoxControl& c, QListWidget* list, ControlHost& host) : ControlBinding(c, list), list_(list), box_(c) {
    QObject::connect(list, &QListWidget::currentRowChanged, list, [&host, &c](int row) {
      // Clearing the list reports row -1, which is not a choice and is ignored.
      if (row >= 0) host.setValue(c, std::to_string(row));
    });
  }
  void refresh() override {
    ControlBinding::refresh();
    // Without this blocker the clear and setCurrentRow below would send rows back to the model.
    QSignalBlocker block(list_);
    bool same = list_->count() == static_cast<int>(box_.items.size());
    for (int i = 0; same && i < list_->count(); ++i) same = list_->item(i)->text() == Qs(box_.items[static_cast<size_t>(i)]);
    if (!same) {
      list_->clear();
      for (const std::string& item : box_.items) list_->addItem(Qs(item));
    }
    if (list_->currentRow() != box_.itemIndex) {
      list_->setCurrentRow(box_.itemIndex);
      // The new current row is scrolled into view.
      if (QListWidgetItem* item = list_->currentItem()) list_->scrollToItem(item);
    }
  }

 private:
  QListWidget* list_;
  ListBoxControl& box_;
};

class GaugeBinding : public ControlBinding {
 public:
  GaugeBinding(GaugeControl& c, QProgressBar* bar, std::function<GaugeColour()> colour)
      : ControlBinding(c, bar), bar_(bar), gauge_(c), colour_(std::move(colour)) {
    bar->setTextVisible(true);
    bar->setAlignment(Qt::AlignCenter);
    bar->setFormat("%p%");
  }
  void refresh() override {
    ControlBinding::refresh();
    // The maximum is at least 1, so the range is never empty; a maxValue of 0 gives range 0 to 1
    // and the bar shows 0%.
    const int maximum = std::max(1, ToInt(gauge_.maxValue));
    if (bar_->maximum() != maximum) bar_->setRange(0, maximum);
    // Progress outside 0 to the maximum is clamped to it.
    const int value = std::clamp(ToInt(gauge_.progress), 0, maximum);
    if (bar_->value() != value) bar_->setValue(value);
    // A colour function given at binding overrides the gauge's own colour.
    const bool red = (colour_ ? colour_() : gauge_.colour) == GaugeColour::Red;
    const char* name = red ? "red" : "blue";
    // The property records the colour last applied, so the palette is replaced only when the
    // colour changes.
    if (bar_->property("gaugeColour").toString() != name) {
      bar_->setProperty("gaugeColour", name);
      // The style draws the bar in the highlight colour and the text over it in the highlighted-text one.
      QPalette p = bar_->palette();
      p.setColor(QPalette::Highlight, QColor::fromRgb(red ? kGaugeRed : kGaugeBlue));
      p.setColor(QPalette::HighlightedText, Qt::white);
      p.setColor(QPalette::Text, Qt::black);
      bar_->setPalette(p);
    }
  }

 private:
  QProgressBar* bar_;
  GaugeControl& gauge_;
  std::function<GaugeColour()> colour_;
};

class UnitCountBinding : public LabelBinding {
 public:
  UnitCountBinding(UnitCountControl& c, QLabel* l) : LabelBinding(c, l), label_(l), counts_(c) {
    // Counts line up at the right edge.
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  }
  void refresh() override {
    LabelBinding::refresh();
    // The property records the last mark applied, so the palette is set only when the failed state
    // changes.
    if (label_->property("failedMark").toBool() != counts_.failed) {
      label_->setProperty("failedMark", counts_.failed);
      QPalette p;  // the inherited colours, unless marked
      if (counts_.failed) p.setColor(QPalette::WindowText, QColor::fromRgb(kGaugeRed));
      label_->setPalette(p);
    }
  }

 private:
  QLabel* label_;
  UnitCountControl& counts_;
};

class GroupBinding : public ControlBinding {
 public:
  GroupBinding(PanelControl& c, QGroupBox* box) : ControlBinding(c, box), box_(box) {}
  void refresh() override {
    ControlBinding::refresh();
    if (box_->title() != Qs(control_.caption)) box_->setTitle(Qs(control_.caption));
  }

 private:
  QGroupBox* box_;
};

class PagesBinding : public ControlBinding {
 public:
  PagesBinding(PageGroup& c, QTabWidget* tabs, ControlHost& host) : ControlBinding(c, tabs), tabs_(tabs), group_(c) {
    QObject::connect(tabs, &QTabWidget::currentChanged, tabs, [&host, &c](int i) {
      // Ignores -1 and the page the model already has active.
      if (i >= 0 && i != c.activePage) host.setValue(c, std::to_string(i));
    });
  }
  void refresh() override {
    ControlBinding::refresh();
    // Hiding the current tab moves Qt to another one; only the user's choice goes to the model.
    QSignalBlocker block(tabs_);
    // Walks only tabs that have a page in the model, whichever count is smaller.
    for (int i = 0; i < tabs_->count() && i < static_cast<int>(group_.pages.size()); ++i) {
      const PageControl& page = *group_.pages[static_cast<size_t>(i)];
      if (tabs_->isTabVisible(i) != page.visible) tabs_->setTabVisible(i, page.visible);
      if (tabs_->isTabEnabled(i) != page.enabled) tabs_->setTabEnabled(i, page.enabled);
      if (tabs_->tabText(i) != Qs(page.caption)) tabs_->setTabText(i, Qs(page.caption));
    }
    const int active = group_.activePage;
    // The model's page is shown only if it exists and is visible; otherwise Qt's current tab
    // stays.
    if (active >= 0 && active < tabs_->count() && tabs_->isTabVisible(active) && tabs_->currentIndex() != active)
      tabs_->setCurrentIndex(active);
  }

 private:
  QTabWidget* tabs_;
  PageGroup& group_;
};

}  // namespace

void ControlBinding::refresh() {
  // isHidden equal to visible means the widget disagrees with the model.
  if (widget_->isHidden() == control_.visible) widget_->setHidden(!control_.visible);
  // Only the control's own flag: a disabled group disables its children by itself.
  if (widget_->testAttribute(Qt::WA_ForceDisabled) == control_.enabled) widget_->setEnabled(control_.enabled);
  const QString hint = Qs(control_.hint);
  if (widget_->toolTip() != hint) widget_->setToolTip(hint);
}

std::unique_ptr<ControlBinding> BindButton(ButtonControl& c, ControlHost& host, QWidget* parent, bool toolButton) {
  // A tool button or a push button; both emit the same clicked signal.
  QAbstractButton* b = toolButton ? static_cast<QAbstractButton*>(new QToolButton(parent)) : new QPushButton(parent);
  b->setObjectName(Qs(c.name));
  return std::make_unique<ButtonBinding>(c, b, host);
}

std::unique_ptr<ControlBinding> BindCheckBox(CheckBox& c, ControlHost& host, QWidget* parent) {
  auto* b = new QCheckBox(parent);
  b->setObjectName(Qs(c.name));
  return std::make_unique<CheckBinding>(c, b, host);
}

std::unique_ptr<ControlBinding> BindRadioGroup(RadioGroup& c, ControlHost& host, QWidget* parent, int columns) {
  auto* box = new QGroupBox(parent);
  box->setObjectName(Qs(c.name));
  return std::make_unique<RadioBinding>(c, box, host, columns);
}

std::unique_ptr<ControlBinding> BindSpinEdit(SpinEdit& c, ControlHost& host, QWidget* parent, bool captionAfter,
                                             bool withCaption) {
  auto* spin = new QSpinBox(parent);
  spin->setObjectName(Qs(c.name));
  // outer is the caption row, or the spin box itself when no caption is shown.
  QWidget* outer = Row(parent, withCaption ? c.caption : std::string(), spin, captionAfter);
  return std::make_unique<SpinBinding>(c, outer, spin, host);
}

std::unique_ptr<ControlBinding> BindEdit(EditControl& c, ControlHost& host, QWidget* parent, bool withCaption) {
  auto* line = new QLineEdit(parent);
  line->setObjectName(Qs(c.name));
  QWidget* outer = Row(parent, withCaption ? c.caption : std::string(), line);
  return std::make_unique<EditBinding>(c, outer, line, host);
}

std::unique_ptr<ControlBinding> BindTextArea(EditControl& c, ControlHost& host, QWidget* parent, int columns) {
  auto* area = new TextArea(parent);
  area->setObjectName(Qs(c.name));
  area->setTabChangesFocus(true);
  area->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  area->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Hexadecimal data and names: as wide as `columns` of their characters, as high as the lines the
  // longest text takes, and one more for the room a line loses by breaking at a blank.
  const QFontMetrics metrics(area->font());
  // Average advance of the seventeen characters, rounded up: 136 pixels give (136 + 16) / 17 = 8.
  const int charWidth = (metrics.horizontalAdvance(QStringLiteral("0123456789ABCDEF ")) + 16) / 17;
  const int length = c.maxLength > 0 ? c.maxLength : columns;
  // Example: maxLength 64 in 32 columns gives 2 lines plus 1, so 3 lines.
  const int lines = (length + columns - 1) / columns + 1;
  const int frame = 2 * (area->frameWidth() + static_cast<int>(area->document()->documentMargin()));
  area->setFixedSize(charWidth * columns + frame + 4, metrics.lineSpacing() * lines + frame);
  return std::make_unique<TextAreaBinding>(c, area, host);
}

std::unique_ptr<ControlBinding> BindLabel(LabelControl& c, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setObjectName(Qs(c.name));
  return std::make_unique<LabelBinding>(c, l);
}

std::unique_ptr<ControlBinding> BindComboBox(ComboBoxControl& c, ControlHost& host, QWidget* parent, bool withCaption) {
  auto* combo = new QComboBox(parent);
  combo->setObjectName(Qs(c.name));
  QWidget* outer = Row(parent, withCaption ? c.caption : std::string(), combo);
  return std::make_unique<ComboBinding>(c, outer, combo, host);
}

std::unique_ptr<ControlBinding> BindListBox(ListBoxControl& c, ControlHost& host, QWidget* parent) {
  auto* list = new QListWidget(parent);
  list->setObjectName(Qs(c.name));
  return std::make_unique<ListBinding>(c, list, host);
}

std::unique_ptr<ControlBinding> BindGauge(GaugeControl& c, QWidget* parent, std::function<GaugeColour()> colour) {
  auto* bar = new QProgressBar(parent);
  bar->setObjectName(Qs(c.name));
  return std::make_unique<GaugeBinding>(c, bar, std::move(colour));
}

std::unique_ptr<ControlBinding> BindUnitCount(UnitCountControl& c, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setObjectName(Qs(c.name));
  return std::make_unique<UnitCountBinding>(c, l);
}

std::unique_ptr<ControlBinding> BindGroupBox(PanelControl& c, QWidget* parent) {
  auto* box = new QGroupBox(parent);
  box->setObjectName(Qs(c.name));
  return std::make_unique<GroupBinding>(c, box);
}

std::unique_ptr<ControlBinding> BindPages(PageGroup& c, QTabWidget* tabs, ControlHost& host) {
  tabs->setObjectName(Qs(c.name));
  return std::make_unique<PagesBinding>(c, tabs, host);
}

std::unique_ptr<ControlBinding> BindAny(Control& c, ControlHost& host, QWidget* parent) {
  // Casts are tried in this order and the first match wins; text areas, unit counts and page
  // groups have their own Bind functions and are never made here.
  if (auto* b = dynamic_cast<ButtonControl*>(&c)) return BindButton(*b, host, parent);
  if (auto* b = dynamic_cast<CheckBox*>(&c)) return BindCheckBox(*b, host, parent);
  // Groups of more than four items get three columns, the rest one.
  if (auto* r = dynamic_cast<RadioGroup*>(&c)) return BindRadioGroup(*r, host, parent, r->items.size() > 4 ? 3 : 1);
  if (auto* s = dynamic_cast<SpinEdit*>(&c)) return BindSpinEdit(*s, host, parent);
  if (auto* e = dynamic_cast<EditControl*>(&c)) return BindEdit(*e, host, parent);
  if (auto* l = dynamic_cast<LabelControl*>(&c)) return BindLabel(*l, parent);
  if (auto* cb = dynamic_cast<ComboBoxControl*>(&c)) return BindComboBox(*cb, host, parent);
  if (auto* lb = dynamic_cast<ListBoxControl*>(&c)) return BindListBox(*lb, host, parent);
  if (auto* g = dynamic_cast<GaugeControl*>(&c)) return BindGauge(*g, parent);
  if (auto* p = dynamic_cast<PanelControl*>(&c)) return BindGroupBox(*p, parent);
  // A control of none of these types gets no binding.
  return nullptr;
}

}  // namespace tarvel
