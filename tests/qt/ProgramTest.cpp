// The tarvel200 program itself: what it answers before it opens a window.
#include <gtest/gtest.h>

#include <string>

#include "base/Version.h"
#include "support/TestFiles.h"

namespace tarvel {
namespace {

using testing::ReadText;
using testing::RunCommand;
using testing::TempDir;

// --version and --help answer on stdout and exit 0, with a display or without one (a build machine,
// an SSH session).
TEST(Tarvel200Program, VersionAndHelpNeedNoDisplay) {
  TempDir dir;
  const std::string out = (dir / "stdout.txt").string();
  for (const char* env :
       {"env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM", "env QT_QPA_PLATFORM=offscreen"}) {
    for (const char* args : {"--version", "--dir /nowhere --version"}) {
      SCOPED_TRACE(std::string(env) + " " + args);
      std::string err;
      EXPECT_EQ(RunCommand(std::string(env) + " " + TARVEL200_PATH + " " + args + " >" + out, &err), 0);
      EXPECT_EQ(err, "");
      EXPECT_EQ(ReadText(out), std::string("tarvel200 ") + kVersionText + "\n");
    }
    SCOPED_TRACE(env);
    std::string err;
    EXPECT_EQ(RunCommand(std::string(env) + " " + TARVEL200_PATH + " --help >" + out, &err), 0);
    EXPECT_EQ(err, "");
    const std::string help = ReadText(out);
    EXPECT_EQ(help.substr(0, help.find('\n') + 1), "usage: tarvel200 [--dir DIR] [PROJECT.pmw [OFF]]\n");
    for (const char* what : {"--dir DIR", "PROJECT.pmw", "OFF", "--version", "--help"})
      EXPECT_NE(help.find(std::string("\n  ") + what + " "), std::string::npos) << what << " has no line";
  }
}

}  // namespace
}  // namespace tarvel
