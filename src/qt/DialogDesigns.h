// How the dialogs drawn from their models are arranged where a plain column of their controls would not
// do: per form, panels that gather the fields editing one byte or area under a caption, rows of controls
// side by side, and a picture beside the text. The models say nothing of this; only the Qt side needs it.
#pragma once

#include <string_view>
#include <vector>

class QPixmap;

namespace tarvel {

struct DialogGroup {
  // The panel's caption; nullptr for controls that stand side by side in one row without a panel.
  const char* caption;
  std::vector<std::string_view> controls;
};

struct DialogDesign {
  std::string_view form;  // formName()
  std::vector<DialogGroup> groups;
  bool picture = false;  // the program's picture left of the controls
};

// The design of a form; nullptr for a form laid out as its controls come.
const DialogDesign* DesignOf(std::string_view formName);

// The program's picture: a chip on a programming socket, `size` pixels square.
QPixmap ProgramPicture(int size);

}  // namespace tarvel
