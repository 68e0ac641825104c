// The units' status block on a terminal: redrawn in place among the panel's lines, it never leaves a stale
// line behind, whatever the width. Checked on a small model of a terminal screen.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/RunReport.h"

namespace tarvel {
namespace {

// A terminal screen that understands what TerminalStatus and the panel write: text (East Asian
// characters two columns wide, wrapping at the right margin), CR, LF, cursor up, erase line, erase below.
class Screen {
 public:
  Screen(int rows, int columns) : rows_(rows), columns_(columns), cells_(static_cast<size_t>(rows), Row(columns)) {}

  void feed(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
      const unsigned char c = static_cast<unsigned char>(bytes[i]);
      if (c == 0x1B) {
        size_t j = i + 2;  // past ESC [
        int n = 0;
        while (j < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[j]))) n = n * 10 + (bytes[j++] - '0');
        const char op = bytes[j];
        if (op == 'A') row_ = std::max(0, row_ - std::max(1, n));
        if (op == 'K') clear(row_, column_);
        if (op == 'J') {
          clear(row_, column_);
          for (int r = row_ + 1; r < rows_; ++r) clear(r, 0);
        }
        i = j + 1;
      } else if (c == '\r') {
        column_ = 0, ++i;
      } else if (c == '\n') {  // a terminal's output turns LF into CR LF
        column_ = 0, lineFeed(), ++i;
      } else {
        const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        const std::string ch(bytes.substr(i, n));
        const int w = n >= 3 ? 2 : 1;  // the CJK texts of these tests
        if (column_ + w > columns_) {
          ++wraps;
          column_ = 0;
          lineFeed();
        }
        cells_[static_cast<size_t>(row_)][static_cast<size_t>(column_)] = ch;
        if (w == 2) cells_[static_cast<size_t>(row_)][static_cast<size_t>(column_ + 1)] = "";
        column_ += w;
        i += n;
      }
    }
  }
  // The screen's rows, trailing blanks cut, trailing empty rows dropped.
  std::vector<std::string> text() const {
    std::vector<std::string> out;
    for (const Row& r : cells_) {
      std::string line;
      for (const std::string& cell : r) line += cell;
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out.push_back(line);
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }
  int wraps = 0;

 private:
  using Row = std::vector<std::string>;
  void clear(int r, int from) {
    for (int k = from; k < columns_; ++k) cells_[static_cast<size_t>(r)][static_cast<size_t>(k)] = " ";
  }
  void lineFeed() {
    if (row_ + 1 < rows_) {
      ++row_;
      return;
    }
    cells_.erase(cells_.begin());
    cells_.push_back(Row(static_cast<size_t>(columns_), " "));
  }
  int rows_, columns_;
  std::vector<Row> cells_;
  int row_ = 0, column_ = 0;
};

TEST(TerminalStatus, RedrawsInPlaceAndLeavesNothingStale) {
  for (int columns : {80, 40, 23}) {
    for (int rows : {60, 12}) {  // with room, and scrolling
      SCOPED_TRACE(std::to_string(columns) + "x" + std::to_string(rows));
      Screen screen(rows, columns);
      std::ostringstream bytes;
      TerminalStatus status(bytes, [&] { return columns; });
      std::vector<std::string> panel;
      auto flush = [&] {
        screen.feed(bytes.str());
        bytes.str("");
      };
      auto say = [&](const std::string& line) {  // a panel line, as tarvelctl writes it
        status.erase();
        bytes << line << '\n';
        panel.push_back(line);
      };
      auto block = [](int units, int step) {
        std::vector<std::string> lines;
        for (int u = 1; u <= units; ++u)
          lines.push_back("C" + std::to_string(u) + "  verify-flash  " + std::to_string(step * 10) +
                          "%  128 KiB/256 KiB  90 KiB/s  0:02 left  编程操作成功！编程操作成功！");
        return lines;
      };
      for (int step = 1; step <= 6; ++step) {
        say("> 06:00:00 C" + std::to_string(step) + " : 开始");  // fits the narrowest width
        const int units = step % 2 ? 10 : 4;  // the block grows and shrinks
        status.draw(block(units, step));
        flush();
        std::vector<std::string> shown = screen.text();
        ASSERT_GE(shown.size(), static_cast<size_t>(units));
        // The last rows are the block, each cut to the width; above it the newest panel lines.
        for (int u = 0; u < units; ++u) {
          const std::string& row = shown[shown.size() - static_cast<size_t>(units) + static_cast<size_t>(u)];
          EXPECT_TRUE(row.starts_with("C" + std::to_string(u + 1) + " ")) << row;
        }
        const std::string& lastPanel = shown[shown.size() - static_cast<size_t>(units) - 1];
        EXPECT_EQ(lastPanel, panel.back()) << "no stale status line between the panel and the block";
      }
      status.erase();
      flush();
      EXPECT_EQ(screen.wraps, 0) << "no status line ever wraps";
      // Only the panel's lines are left, in order (the oldest may have scrolled away).
      const std::vector<std::string> shown = screen.text();
      ASSERT_LE(shown.size(), panel.size());
      for (size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i], panel[panel.size() - shown.size() + i]);
    }
  }
}

}  // namespace
}  // namespace tarvel
