// The information panel: a read-only list of the log's lines. Its model reads the lines from the log
// itself, so the panel holds no second copy of the text, a burst of lines is one row insertion, and the
// most lines the log keeps scroll as fast as ten. Once the log drops its oldest lines, their rows go from
// the top and a first row says how many are no longer shown. A line wider than the panel wraps onto as
// many lines as it needs: nothing is read by scrolling sideways.
#pragma once

#include <QAbstractTableModel>
#include <QTableView>

#include "base/InfoLog.h"

namespace tarvel {

class InfoLogModel : public QAbstractTableModel {
 public:
  explicit InfoLogModel(const InfoLog& log, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

  // A line was appended to the log (the log's listener).
  void lineAppended() { ++pending_; }
  // Shows what the log holds now: the lines appended since, without those it dropped meanwhile (rows
  // removed from the top, the first row telling how many), or the whole log again after it was cleared.
  // Returns the first row that is new (0 after a reset: every row is).
  int sync();

 private:
  void reset();

  const InfoLog& log_;
  bool notice_ = false;  // row 0 says how many lines the log dropped
  int shown_ = 0;        // rows of lines (after the notice)
  size_t pending_ = 0;
  uint64_t dropped_ = 0;  // lines the log had dropped when the rows were last synced: row 1 shows the next
  uint64_t clears_ = 0;
};

class InfoPanelView : public QTableView {
 public:
  InfoPanelView(const InfoLog& log, QWidget* parent);

  InfoLogModel& lines() { return model_; }
  // Takes the log's new lines; follows the newest line unless the user has scrolled back to read.
  void sync();
  // The selected lines, top to bottom, joined with '\n'; empty when none is selected.
  QString selectedText() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Gives the rows from `first` on that are wider than the panel the height of their wrapped lines.
  void wrapRows(int first);
  int textWidth() const;  // pixels a line has inside the panel

  InfoLogModel model_;
  int wrapWidth_ = 0;  // the text width the rows were wrapped for
};

}  // namespace tarvel
