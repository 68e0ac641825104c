#include "qt/ModelDialog.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <map>

#include "qt/DialogDesigns.h"
#include "qt/QtText.h"

namespace tarvel {
namespace {

constexpr int kMargin = 8;
constexpr int kSpacing = 8;
// An edit longer than this is shown over wrapped lines of this many characters.
constexpr int kTextAreaColumns = 64;
constexpr int kPictureSize = 96;

QFormLayout* NewForm() {
  auto* form = new QFormLayout;
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  form->setHorizontalSpacing(10);
  form->setVerticalSpacing(6);
  return form;
}

// A field named by a label in the form's caption column.
bool CaptionInColumn(const Control& c) {
  if (c.caption.empty()) return false;
  if (auto* e = dynamic_cast<const EditControl*>(&c)) return e->maxLength <= kTextAreaColumns;
  return dynamic_cast<const ComboBoxControl*>(&c) || dynamic_cast<const SpinEdit*>(&c);
}

}  // namespace

ModelDialog::ModelDialog(ModalDialog& model, DialogService& errors, QWidget* parent)
    : QDialog(parent), model_(model), errors_(errors) {
  setObjectName(Qs(model.formName()));
  setWindowTitle(Qs(model.dialogCaption()));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);

  // A form that places its closing buttons has them in a column at that left, beside the other controls.
  const auto closing = model.closeButtons();
  const Control* firstButton = closing.empty() ? nullptr : model.closeButtonControl(closing.front().first);
  const int buttonsLeft = firstButton ? firstButton->left : -1;
  const bool beside = buttonsLeft > 2 * kMargin;

  QBoxLayout* outer = beside ? static_cast<QBoxLayout*>(new QHBoxLayout(this)) : new QVBoxLayout(this);
  outer->setSizeConstraint(QLayout::SetFixedSize);
  outer->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
  outer->setSpacing(kSpacing);

  auto* controls = new QWidget(this);
  controls->setObjectName("Controls");
  auto* column = new QVBoxLayout(controls);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(kSpacing);
  buildControls(column, beside);

  const DialogDesign* design = DesignOf(model.formName());
  if (design && design->picture) {
    auto* row = new QHBoxLayout;
    row->setSpacing(16);
    auto* picture = new QLabel(this);
    picture->setObjectName("Picture");
    picture->setPixmap(ProgramPicture(kPictureSize));
    picture->setFixedSize(kPictureSize, kPictureSize);
    row->addWidget(picture, 0, Qt::AlignTop);
    // The first line beside the picture is the product's name: its title.
    if (auto* title = controls->findChild<QLabel*>(Qs(model.controls().front()->name))) {
      QFont font = title->font();
      font.setBold(true);
      font.setPixelSize(font.pixelSize() > 0 ? font.pixelSize() + 4 : 16);
      title->setFont(font);
    }
    row->addWidget(controls, 1);
    outer->addLayout(row);
  } else {
    outer->addWidget(controls);
  }
  if (beside) controls->setFixedWidth(buttonsLeft - kMargin - kSpacing);
  QLayout* buttons = buildButtons(beside);
  if (beside) {
    auto* holder = new QWidget(this);
    holder->setObjectName("Buttons");
    holder->setLayout(buttons);
    if (model.dialogWidth() > buttonsLeft) holder->setFixedWidth(model.dialogWidth() - buttonsLeft - kMargin);
    outer->addWidget(holder);
  } else {
    outer->addLayout(buttons);
  }
  refresh();
}

void ModelDialog::buildControls(QVBoxLayout* column, bool buttonsBeside) {
  const DialogDesign* design = DesignOf(model_.formName());
  std::map<const DialogGroup*, QLayout*> panels;  // each group's layout, made at its first control
  QFormLayout* form = nullptr;                    // the form the ungrouped controls go to
  QHBoxLayout* lastEditRow = nullptr;             // a caption-less edit's row, which a button may join
  std::vector<QLabel*> labels;

  for (Control* c : model_.controls()) {
    const DialogGroup* group = nullptr;
    if (design)
      for (const DialogGroup& g : design->groups)
        if (std::find(g.controls.begin(), g.controls.end(), c->name) != g.controls.end()) group = &g;

    QLayout* target = nullptr;
    if (group) {
      QLayout*& panel = panels[group];
      if (!panel) {
        if (group->caption) {
          auto* box = new QGroupBox(Qs(group->caption), this);
          box->setObjectName(Qs("Group_" + std::string(group->controls.front())));
          panel = NewForm();
          box->setLayout(panel);
          column->addWidget(box);
        } else {
          auto* row = new QHBoxLayout;
          row->setSpacing(kSpacing);
          column->addLayout(row);
          panel = row;
        }
        form = nullptr;  // controls after the panel start a form of their own
      }
      target = panel;
    } else {
      if (!form) {
        form = NewForm();
        column->addLayout(form);
      }
      target = form;
    }

    // A button right after a caption-less edit is its command ("浏览"): beside it.
    if (auto* b = dynamic_cast<ButtonControl*>(c); b && lastEditRow) {
      std::unique_ptr<ControlBinding> binding = BindButton(*b, *this, this);
      lastEditRow->addWidget(binding->widget());
      bindings_.push_back(std::move(binding));
      lastEditRow = nullptr;
      continue;
    }
    lastEditRow = nullptr;

    std::unique_ptr<ControlBinding> binding;
    QLabel* label = nullptr;
    auto* edit = dynamic_cast<EditControl*>(c);
    const bool textArea = edit && edit->maxLength > kTextAreaColumns;
    if (CaptionInColumn(*c)) {
      label = new QLabel(Qs(c->caption), this);
      label->setObjectName(Qs(c->name + "_label"));
      if (edit) binding = BindEdit(*edit, *this, this, false);
      else if (auto* combo = dynamic_cast<ComboBoxControl*>(c)) binding = BindComboBox(*combo, *this, this, false);
      else binding = BindSpinEdit(*static_cast<SpinEdit*>(c), *this, this, false, false);
    } else if (textArea) {
      binding = BindTextArea(*edit, *this, this, kTextAreaColumns);
      if (!c->caption.empty()) {
        label = new QLabel(Qs(c->caption), this);
        label->setObjectName(Qs(c->name + "_label"));
      }
    } else {
      binding = BindAny(*c, *this, this);
    }
    if (!binding) {
      delete label;
      continue;
    }
    QWidget* w = binding->widget();
    if (auto* list = qobject_cast<QListWidget*>(w)) {
      list->setMinimumSize(buttonsBeside ? 0 : 260, 260);
      // A double click picks the entry and confirms, as the default button would.
      connect(list, &QListWidget::itemDoubleClicked, this, [this] { closeWith(Button::OK); });
    }
    // Room for an address or a line of data without scrolling inside the field.
    if (edit && !textArea)
      if (auto* line = findChild<QLineEdit*>(Qs(c->name))) line->setMinimumWidth(200);

    if (auto* f = dynamic_cast<QFormLayout*>(target)) {
      if (label && textArea) {
        // A long field under its caption, across the whole form.
        f->addRow(label);
        f->addRow(w);
        captions_.emplace_back(label, w);
      } else if (label) {
        f->addRow(label, w);
        captions_.emplace_back(label, w);
        labels.push_back(label);
      } else if (edit && c->caption.empty()) {
        lastEditRow = new QHBoxLayout;
        lastEditRow->addWidget(w, 1);
        f->addRow(lastEditRow);
      } else {
        f->addRow(w);
      }
    } else {
      target->addWidget(w);
    }
    bindings_.push_back(std::move(binding));
  }

  // One caption column through every panel: the fields all start at the same left.
  int widest = 0;
  for (QLabel* l : labels) widest = std::max(widest, l->sizeHint().width());
  for (QLabel* l : labels) l->setMinimumWidth(widest);
}

QLayout* ModelDialog::buildButtons(bool beside) {
  QBoxLayout* row = beside ? static_cast<QBoxLayout*>(new QVBoxLayout) : new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  if (!beside) row->addStretch(1);
  bool first = true;
  for (const auto& [answer, caption] : model_.closeButtons()) {
    auto* button = new QPushButton(Qs(caption), this);
    button->setObjectName(Qs("Button" + std::string(ButtonName(answer))));
    button->setDefault(first);
    button->setMinimumWidth(80);
    first = false;
    const Button a = answer;
    connect(button, &QPushButton::clicked, this, [this, a] { closeWith(a); });
    row->addWidget(button, 0, beside ? Qt::AlignLeft : Qt::Alignment());
    buttons_.emplace_back(answer, button);
  }
  if (beside) row->addStretch(1);
  return row;
}

ModelDialog::~ModelDialog() {
  // Widgets that go away must not talk to the model any more.
  closing_ = true;
  for (QWidget* w : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) delete w;
}

void ModelDialog::refresh() {
  for (auto& b : bindings_) b->refresh();
  for (const auto& [label, field] : captions_) {
    if (label->isHidden() != field->isHidden()) label->setHidden(field->isHidden());
    if (label->isEnabled() != field->isEnabled()) label->setEnabled(field->isEnabled());
  }
}

QPushButton* ModelDialog::closeButton(Button answer) const {
  for (const auto& [a, b] : buttons_)
    if (a == answer) return b;
  return nullptr;
}

void ModelDialog::guarded(const std::function<void()>& f) {
  if (closing_) return;
  try {
    f();
  } catch (const std::exception& e) {
    errors_.error(e.what());
  }
  refresh();
}

void ModelDialog::setValue(const Control& control, const std::string& value) {
  guarded([&] { model_.setControl(control.name, value); });  // a value it refuses is shown back as it was
}

void ModelDialog::click(const Control& control) {
  guarded([&] { model_.clickControl(control.name); });
}

void ModelDialog::closeWith(Button b) {
  if (closing_) return;
  if (b != Button::OK) {
    answer_ = Button::Cancel;
    reject();
    return;
  }
  bool ok = false;
  guarded([&] {
    model_.OkClick();  // throws for a value that is not a number: the dialog stays open
    ok = model_.okAccepted();
  });
  if (!ok) return;
  answer_ = Button::OK;
  accept();
}

}  // namespace tarvel
