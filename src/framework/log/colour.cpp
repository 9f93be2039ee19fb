// Terminal colours.
#include "framework/fwglue.hpp"

// Publishes ANSI escape strings as class attributes, with a static helper that wraps text in one.
PYGLUE_MODULE(colour, m) {
  pyglue::module_setup(m);
  pyglue::ClassBuilder b(m, "FgColour");
  b.doc("Foreground colour codes and `paint`.");
  const char* names[] = {"BLACK", "RED", "GREEN", "YELLOW", "BLUE", "MAGENTA", "CYAN", "WHITE"};
  // The order of `names` matters: the index is added to 30, so RED at 1 gives code 31.
  for (int i = 0; i < 8; ++i) b.attr(names[i], py::str("\033[" + std::to_string(30 + i) + "m"));
  b.attr("RESET", py::str("\033[0m"));
  b.def_staticmethod(
      "paint",
      [](py::object text, py::object colour) {
        return py::str(colour) + py::str(text) + py::str("\033[0m");
      },
      "(text, colour)", "The text in the colour, then the reset code.", py::arg("text"),
      py::arg("colour"));
}
