#include "qt/InfoPanel.h"

#include <QHeaderView>
#include <QScrollBar>
#include <QStyle>
#include <QTextLayout>

#include <algorithm>
#include <climits>

#include "qt/QtText.h"

namespace tarvel {
namespace {

// The lines `text` takes when wrapped at `width` pixels as the panel's cells wrap it.
int WrappedLines(const QString& text, const QFont& font, int width) {
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  int lines = 0;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(std::max(1, width));
    ++lines;
  }
  layout.endLayout();
  return lines;
}

}  // namespace

InfoLogModel::InfoLogModel(const InfoLog& log, QObject* parent) : QAbstractTableModel(parent), log_(log) {}

int InfoLogModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : shown_ + (notice_ ? 1 : 0);
}

int InfoLogModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 1; }

QVariant InfoLogModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rowCount()) return {};
  if (notice_ && index.row() == 0) return Qs(log_.DroppedNotice());
  // Rows stay with their lines until sync() removes those the log has dropped meanwhile.
  const uint64_t line = dropped_ + static_cast<uint64_t>(index.row() - (notice_ ? 1 : 0));
  if (log_.clears() != clears_ || line < log_.dropped() || line - log_.dropped() >= log_.size()) return {};
  return Qs(log_.lines()[static_cast<size_t>(line - log_.dropped())]);
}

void InfoLogModel::reset() {
  beginResetModel();
  clears_ = log_.clears();
  dropped_ = log_.dropped();
  notice_ = dropped_ > 0;
  shown_ = static_cast<int>(std::min<size_t>(log_.size(), INT_MAX - 1));
  endResetModel();
}

int InfoLogModel::sync() {
  const size_t appended = pending_;
  pending_ = 0;
  const size_t size = log_.size();
  if (log_.clears() != clears_ || log_.dropped() < dropped_ || size >= INT_MAX) {
    reset();
    return 0;
  }
  // The lines dropped since the last look: those shown leave from the top, the others were never shown.
  const uint64_t gone = log_.dropped() - dropped_;
  if (uint64_t{static_cast<size_t>(shown_)} + appended !=
      size + gone) {  // missed lines: show the log as it is
    reset();
    return 0;
  }
  const int top = notice_ ? 1 : 0;
  const int removed = static_cast<int>(std::min<uint64_t>(gone, static_cast<uint64_t>(shown_)));
  if (removed > 0) {
    beginRemoveRows(QModelIndex(), top, top + removed - 1);
    shown_ -= removed;
    dropped_ += static_cast<uint64_t>(removed);
    endRemoveRows();
  }
  dropped_ = log_.dropped();  // the rest went before it was ever shown
  int first = rowCount();
  if (gone > 0) {
    if (notice_) {
      emit dataChanged(index(0, 0), index(0, 0));
    } else {
      beginInsertRows(QModelIndex(), 0, 0);
      notice_ = true;
      endInsertRows();
      first = 0;
    }
  }
  if (static_cast<size_t>(shown_) < size) {
    const int from = rowCount();
    beginInsertRows(QModelIndex(), from, from + static_cast<int>(size) - shown_ - 1);
    shown_ = static_cast<int>(size);
    endInsertRows();
    first = std::min(first, from);
  }
  return first;
}

InfoPanelView::InfoPanelView(const InfoLog& log, QWidget* parent) : QTableView(parent), model_(log, this) {
  setModel(&model_);
  horizontalHeader()->hide();
  verticalHeader()->hide();
  // Every line is one row of the same height: the view places a million of them without asking each.
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 2);
  // The one column fills the panel; longer lines wrap inside it (wrapRows).
  horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setShowGrid(false);
  setWordWrap(true);
  setTextElideMode(Qt::ElideNone);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  sync();
}

void InfoPanelView::sync() {
  QScrollBar* bar = verticalScrollBar();
  const bool atEnd = bar->value() == bar->maximum();
  const int first = model_.sync();
  wrapRows(first);
  if (first < model_.rowCount() && atEnd) scrollToBottom();
}

int InfoPanelView::textWidth() const {
  // The item's text margin is the style's focus-frame margin and one pixel, on either side.
  return viewport()->width() - 2 * (style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1);
}

void InfoPanelView::wrapRows(int first) {
  wrapWidth_ = textWidth();
  const int oneLine = verticalHeader()->defaultSectionSize();
  const QFontMetrics metrics(font());
  for (int r = first; r < model_.rowCount(); ++r) {
    const bool wide = metrics.horizontalAdvance(model_.data(model_.index(r, 0)).toString()) > wrapWidth_;
    if (wide)
      setRowHeight(r, std::max(oneLine, WrappedLines(model_.data(model_.index(r, 0)).toString(), font(), wrapWidth_) *
                                                metrics.lineSpacing() + 2));
    else if (rowHeight(r) != oneLine)
      setRowHeight(r, oneLine);  // a row that was wrapped for a narrower panel
  }
}

void InfoPanelView::resizeEvent(QResizeEvent* event) {
  QTableView::resizeEvent(event);
  if (textWidth() != wrapWidth_) wrapRows(0);
}

QString InfoPanelView::selectedText() const {
  QModelIndexList rows = selectionModel()->selectedRows();
  std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  QStringList text;
  for (const QModelIndex& r : rows) text << model_.data(r).toString();
  return text.join('\n');
}

}  // namespace tarvel
