// Prints the names of the main window's controls for the shell completion, which the build makes from
// them: the controls `tarvelctl set` takes a value for, and every control `tarvelctl state` reports.
//   tarvel-control-names set|state
#include <filesystem>
#include <iostream>
#include <string_view>

#include "base/Controls.h"
#include "base/ManualEventLoop.h"
#include "base/ScriptedDialogService.h"
#include "ui/MainWindowModel.h"

namespace {

bool TakesAValue(const tarvel::Control& c) {
  return dynamic_cast<const tarvel::CheckBox*>(&c) || dynamic_cast<const tarvel::RadioGroup*>(&c) ||
         dynamic_cast<const tarvel::SpinEdit*>(&c) || dynamic_cast<const tarvel::EditControl*>(&c) ||
         dynamic_cast<const tarvel::ComboBoxControl*>(&c) || dynamic_cast<const tarvel::PageGroup*>(&c);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view which = argc == 2 ? argv[1] : "";
  if (which != "set" && which != "state") {
    std::cerr << "usage: tarvel-control-names set|state\n";
    return 2;
  }
  tarvel::ManualEventLoop loop;
  tarvel::ScriptedDialogService dialogs;
  // The window is only built, never started: it reads and writes nothing in its directory.
  tarvel::MainWindowModel window(loop, dialogs, "/nonexistent");
  const char* separator = "";
  for (tarvel::Control* c : window.Controls()) {
    if (which == "set" && !TakesAValue(*c)) continue;
    if (const auto* e = dynamic_cast<const tarvel::EditControl*>(c); which == "set" && e && e->readOnly) continue;
    std::cout << separator << c->name;
    separator = " ";
  }
  if (which == "state") std::cout << separator << "StatusBar1";
  std::cout << '\n';
  return std::cout.good() ? 0 : 1;
}
