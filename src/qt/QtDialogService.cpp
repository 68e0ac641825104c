/*
 * Shows message boxes, file dialogs and model-driven modal dialogs with Qt, each modal over
 * parentWidget(). Test hooks run from a zero-delay timer, so they fire only once exec() has
 * started its nested loop. onBoxAnswered hears each box's answer. The file dialog starts in the
 * directory of the last accepted file.
 */
#include "qt/QtDialogService.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "qt/FileFilters.h"
#include "qt/ModelDialog.h"
#include "qt/QtText.h"

namespace tarvel {
namespace {

QMessageBox::StandardButton ToQt(Button b) {
  switch (b) {
    case Button::OK: return QMessageBox::Ok;
    case Button::Cancel: return QMessageBox::Cancel;
    case Button::Abort: return QMessageBox::Abort;
    case Button::Retry: return QMessageBox::Retry;
    case Button::Ignore: return QMessageBox::Ignore;
    case Button::Yes: return QMessageBox::Yes;
    case Button::No: return QMessageBox::No;
    case Button::None: break;
  }
  // Button::None, and any value not listed, maps to NoButton.
  return QMessageBox::NoButton;
}

QMessageBox::Icon IconOf(BoxKind kind) {
  switch (kind) {
    case BoxKind::Information: return QMessageBox::Information;
    case BoxKind::Warning: return QMessageBox::Warning;
    case BoxKind::Error: return QMessageBox::Critical;
    case BoxKind::Confirmation: return QMessageBox::Question;
    case BoxKind::Plain: break;
  }
  return QMessageBox::NoIcon;
}

// Runs `hook` on `dialog` once its modal loop has started.
template <typename Dialog, typename Hook, typename... Args>
void AfterShown(Dialog& dialog, const Hook& hook, Args&... args) {
  if (!hook) return;
  // The timer is a child of the dialog, so it dies with it. The captures by reference hold because
  // the caller stays blocked in exec() until the hook has run.
  QTimer::singleShot(0, &dialog, [&dialog, &hook, &args...] { hook(dialog, args...); });
}

}  // namespace

QWidget* QtDialogService::parentWidget() const {
  // A modal widget comes first, so a box opened from inside a modal dialog stacks over that dialog
  // rather than the main window.
  if (QWidget* active = QApplication::activeModalWidget()) return active;
  if (QWidget* active = QApplication::activeWindow()) return active;
  return main_;
}

// The button that closed the box; closed without a button (Escape, the window's close box): the escape
// button, else the default.
static Button AnswerOf(QMessageBox& box, const std::vector<Button>& buttons) {
  // clickedButton() is null when the box closed without a button, so the first loop finds nothing.
  QAbstractButton* clicked = box.clickedButton();
  for (Button button : buttons)
    if (clicked && clicked == box.button(ToQt(button))) return button;
  // For example, {Yes, No} closed with Escape answers No, and {OK} alone falls through to front(),
  // which is OK.
  for (Button button : {Button::Cancel, Button::No, Button::Abort})
    if (std::find(buttons.begin(), buttons.end(), button) != buttons.end()) return button;
  return buttons.front();
}

Button QtDialogService::messageBox(const MessageBox& b) {
  const QString title = b.caption.empty() ? QApplication::applicationName() : Qs(b.caption);
  // A plain notice is shown non-modal and deletes itself on close. Its OK is reported and returned
  // at once, without waiting for the operator.
  if (noticesAnsweredAtOnce && (b.buttons.empty() || b.buttons == std::vector<Button>{Button::OK})) {
    // Shown for the operator, answered now: the box closes itself when they press OK.
    auto* notice = new QMessageBox(IconOf(b.kind), title, Qs(b.text), QMessageBox::Ok, parentWidget());
    notice->setTextFormat(Qt::PlainText);
    notice->setAttribute(Qt::WA_DeleteOnClose);
    notice->setModal(false);
    notice->show();
    if (onBoxAnswered) onBoxAnswered(b, Button::OK);
    return Button::OK;
  }
  QMessageBox box(IconOf(b.kind), title, Qs(b.text), QMessageBox::NoButton, parentWidget());
  box.setTextFormat(Qt::PlainText);
  // An empty list shows a single OK. The first button is always the default.
  std::vector<Button> buttons = b.buttons.empty() ? std::vector<Button>{Button::OK} : b.buttons;
  for (Button button : buttons) box.addButton(ToQt(button));
  box.setDefaultButton(ToQt(buttons.front()));
  AfterShown(box, onBoxShown, b);
  box.exec();
  const Button answer = AnswerOf(box, buttons);
  if (onBoxAnswered) onBoxAnswered(b, answer);
  return answer;
}

std::optional<FileDialogAnswer> QtDialogService::fileDialog(const FileDialog& d) {
  QFileDialog dialog(parentWidget(), Qs(d.title), lastDirectory_);
  dialog.setObjectName(Qs(d.name));
  // Qt's own dialog, the same on every desktop (and under test).
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setOption(QFileDialog::HideNameFilterDetails);
  dialog.setAcceptMode(d.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dialog.setFileMode(d.save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  if (!d.defaultExt.empty()) dialog.setDefaultSuffix(Qs(d.defaultExt));
  const QStringList filters = QtNameFilters(d.filter);
  if (!filters.isEmpty()) {
    dialog.setNameFilters(filters);
    // filterIndex counts from 1. A value out of range leaves Qt's own choice of filter.
    if (d.filterIndex >= 1 && d.filterIndex <= filters.size()) dialog.selectNameFilter(filters[d.filterIndex - 1]);
  }
  AfterShown(dialog, onFileDialogShown, d);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  FileDialogAnswer answer;
  answer.path = Us(dialog.selectedFiles().front());
  const qsizetype index = filters.indexOf(dialog.selectedNameFilter());
  // The second filter chosen gives index 1, so filterIndex 2. A filter not found in the list gives
  // 1.
  answer.filterIndex = index >= 0 ? static_cast<int>(index) + 1 : 1;
  lastDirectory_ = QFileInfo(dialog.selectedFiles().front()).absolutePath();
  return answer;
}

Button QtDialogService::showModal(ModalDialog& model) {
  // The model is told it is shown before ModelDialog is built from its controls.
  model.FormShow();
  ModelDialog dialog(model, *this, parentWidget());
  if (onModalShown) QTimer::singleShot(0, &dialog, [this, &dialog] { onModalShown(dialog); });
  dialog.exec();
  return dialog.answer();
}

}  // namespace tarvel
