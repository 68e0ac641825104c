// The panel's list view over a log that keeps only its newest lines: dropped lines leave from the top,
// a first row counts them, and the view's model never goes out of step with the log.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QStringList>

#include "base/InfoLog.h"
#include "qt/InfoPanel.h"

namespace tarvel {
namespace {

QStringList failures;

void Collect(QtMsgType, const QMessageLogContext&, const QString& text) {
  failures << text;
}

TEST(InfoPanel, DroppedLinesLeaveFromTheTopUnderALineThatCountsThem) {
  InfoLog log([] { return std::string("06:00:00"); }, 5);
  InfoPanelView view(log, nullptr);
  InfoLogModel& model = view.lines();
  log.setListener([&](const std::string&) { model.lineAppended(); });
  failures.clear();
  const QtMessageHandler previous = qInstallMessageHandler(Collect);
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
  int resets = 0, removed = 0;
  QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++resets; });
  QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [&](const QModelIndex&, int first, int last) {
    EXPECT_EQ(first, removed == 0 && first == 0 ? 0 : 1) << "rows leave from the top, below the count";
    removed += last - first + 1;
  });
  auto rows = [&] {
    view.sync();
    QStringList out;
    for (int r = 0; r < model.rowCount(); ++r) out << model.data(model.index(r, 0)).toString();
    return out.join('|').toStdString();
  };
  int next = 0;
  auto add = [&](int n) {
    for (int i = 0; i < n; ++i) log.Line("line " + std::to_string(next++));
  };

  add(3);
  EXPECT_EQ(rows(), "line 0|line 1|line 2");
  add(4);  // two lines over the bound
  EXPECT_EQ(rows(), "2 earlier lines are no longer shown here.|line 2|line 3|line 4|line 5|line 6");
  add(1);
  EXPECT_EQ(rows(), "3 earlier lines are no longer shown here.|line 3|line 4|line 5|line 6|line 7");
  add(12);  // a burst larger than the panel: most of it never shown
  log.setKeptInFile(true);
  EXPECT_EQ(rows(),
            "15 earlier lines are no longer shown here; the log file has them.|line 15|line 16|line 17|line "
            "18|line 19");
  EXPECT_EQ(resets, 0) << "dropping lines is no reset: the view keeps its place";
  EXPECT_EQ(removed, 2 + 1 + 5);

  log.Clear();
  EXPECT_EQ(rows(), "");
  add(2);
  EXPECT_EQ(rows(), "line 20|line 21");
  EXPECT_EQ(resets, 1);
  qInstallMessageHandler(previous);
  EXPECT_TRUE(failures.isEmpty()) << failures.join('\n').toStdString();
}

}  // namespace
}  // namespace tarvel
