/*
 * Checks the info log's line formats and its bounded view, then the scripted dialog service used
 * in place of real message boxes, file dialogs and modal forms. The log stamps lines from an
 * injected clock, mirrors each line to a listener and hands every line to a recorder even after
 * the view drops it. The service answers from queues in order and records what it showed.
 */
#include <gtest/gtest.h>

#include "base/InfoLog.h"
#include "base/ScriptedDialogService.h"

namespace tarvel {
namespace {

TEST(InfoLog, LineFormats) {
  InfoLog log([] { return std::string("09:05:01"); });
  std::vector<std::string> mirrored;
  log.setListener([&](const std::string& l) { mirrored.push_back(l); });
  log.MainMessage("Chip \"IMD111T-6F040\" has been selected!");
  // Channel numbers are zero-based and printed one higher: 0 becomes "C1", 9 becomes "C10".
  log.ChannelMessage("找到设备：Tarvel200IMOT V1.10!", 0);
  log.ChannelMessage("x", 9);
  // Line() adds an empty line, and Line(text) adds the text without the "> time" prefix.
  log.Line();
  log.Line("  0x00 : FF");
  const std::vector<std::string> expected = {
      "> 09:05:01 Chip \"IMD111T-6F040\" has been selected!",
      "> 09:05:01 C1 : 找到设备：Tarvel200IMOT V1.10!",
      "> 09:05:01 C10 : x",
      "",
      "  0x00 : FF",
  };
  EXPECT_EQ(log.lines(), expected);
  EXPECT_EQ(mirrored, expected);
  // Five lines give a difference of five, so a separator follows every line, the last included,
  // and the default separator is one character shorter than "\r\n".
  EXPECT_EQ(log.Text("\r\n").size(), log.Text().size() + expected.size());
  log.Clear();
  EXPECT_EQ(log.size(), 0u);
  EXPECT_EQ(LocalTimeText().size(), 8u);
}

// The panel keeps the newest lines only; the log file (the recorder) gets every one.
TEST(InfoLog, KeepsTheNewestLinesAndSaysHowManyWentFromView) {
  InfoLog log([] { return std::string("09:05:01"); }, 5000);
  std::vector<std::string> recorded, all;
  log.setRecorder([&](std::string_view l) { recorded.emplace_back(l); });
  EXPECT_EQ(log.DroppedNotice(), "");
  // Across the store's chunks and blocks, with lines longer than a block among them.
  for (int i = 0; i < 20000; ++i) {
    const std::string line =
        i % 4999 == 0 ? std::string(70000, 'L') + std::to_string(i) : "line " + std::to_string(i);
    all.push_back(line);
    log.Line(line);
  }
  EXPECT_EQ(recorded, all);
  ASSERT_EQ(log.size(), 5000u);
  EXPECT_EQ(log.dropped(), 15000u);
  EXPECT_EQ(log.lines(), std::vector<std::string>(all.end() - 5000, all.end()));
  EXPECT_EQ(log.DroppedNotice(), "15000 earlier lines are no longer shown here.");
  log.setKeptInFile(true);
  EXPECT_EQ(log.DroppedNotice(), "15000 earlier lines are no longer shown here; the log file has them.");

  // Clear also resets the dropped count and is itself counted in clears().
  log.Clear();
  EXPECT_EQ(log.size(), 0u);
  EXPECT_EQ(log.dropped(), 0u);
  EXPECT_EQ(log.clears(), 1u);
  EXPECT_EQ(log.DroppedNotice(), "");
  InfoLog one([] { return std::string("09:05:01"); }, 1);
  one.Line("a");
  one.Line("b");
  EXPECT_EQ(one.lines(), std::vector<std::string>{"b"});
  EXPECT_EQ(one.DroppedNotice(), "1 earlier line is no longer shown here.");
}

// FormShow seeds the edit with its default, "EditOfsAddr" is the only known control, and only
// OkClick copies the edit into accepted.
struct OffsetForm : ModalDialog {
  std::string edit;
  std::string accepted;
  bool shown = false;
  std::string_view formName() const override { return "TFormOfsAddr"; }
  void FormShow() override {
    shown = true;
    edit = "0x00000000";
  }
  bool setControl(std::string_view control, std::string_view value) override {
    if (control != "EditOfsAddr") return false;
    edit = value;
    return true;
  }
  void OkClick() override { accepted = edit; }
};

TEST(ScriptedDialogService, AnswersInOrderAndRecordsEverything) {
  ScriptedDialogService d;
  d.answerBox(Button::Abort);
  d.answerBox(Button::Yes);  // not offered by the next box: its default button answers
  EXPECT_EQ(d.box(BoxKind::Error, "Line 3 Data Error : 1.", {Button::OK, Button::Abort}), Button::Abort);
  // The queued Yes is not among this box's buttons, so the box's default, OK, answers.
  EXPECT_EQ(d.information("Data Out of chip address!"), Button::OK);
  EXPECT_EQ(d.warning("w"), Button::OK);
  EXPECT_EQ(d.boxTexts(), (std::vector<std::string>{"Line 3 Data Error : 1.", "Data Out of chip address!", "w"}));
  EXPECT_EQ(d.boxes()[0].kind, BoxKind::Error);

  EXPECT_FALSE(d.fileDialog({}));
  d.answerFile("/tmp/a.hex", 2);
  EXPECT_EQ(d.fileDialog({})->filterIndex, 2);

  OffsetForm form;
  EXPECT_EQ(d.showModal(form), Button::OK);  // unscripted: OK without changes
  EXPECT_EQ(form.accepted, "0x00000000");
  d.answerModal({{{"EditOfsAddr", "0x1000"}}, Button::OK});
  d.answerModal({{{"EditOfsAddr", "0x2000"}}, Button::Cancel});
  EXPECT_EQ(d.showModal(form), Button::OK);
  EXPECT_EQ(form.accepted, "0x1000");
  // Cancel skips OkClick, so accepted keeps "0x1000".
  EXPECT_EQ(d.showModal(form), Button::Cancel);
  EXPECT_EQ(form.accepted, "0x1000");
  d.answerModal({{{"NoSuchControl", "1"}}, Button::OK});
  // setControl returns false for the unknown name, and the service turns that into a throw.
  EXPECT_THROW(d.showModal(form), std::invalid_argument);
  // The failed call is still recorded, which makes four forms in all.
  EXPECT_EQ(d.modalForms().size(), 4u);
  EXPECT_EQ(ButtonFromName("Abort"), Button::Abort);
  EXPECT_FALSE(ButtonFromName("abort"));
}

}  // namespace
}  // namespace tarvel
