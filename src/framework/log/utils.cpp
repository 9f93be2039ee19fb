// Log layout helpers.
#include "framework/fwglue.hpp"

// Boxes a title between two dashed rules, cutting it into centred rows of equal width.
PYGLUE_MODULE(utils, m) {
  pyglue::module_setup(m);
  pyglue::def(
      m, "banner",
      [](py::object title, int width) {
        std::string t = py::str(title);
        // The floor keeps `inner` at 6 or more, so the loop below advances.
        if (width < 10) width = 10;
        std::string rule = "+" + std::string(width - 2, '-') + "+";
        int inner = width - 4;
        std::string body;
        // Long titles wrap inside the box.
        for (size_t pos = 0; pos < t.size() || pos == 0; pos += inner) {
          std::string chunk = t.substr(pos, inner);
          // An odd pad puts its spare space on the right: "abc" at width 10 gets 1 before, 2
          // after.
          int pad = inner - static_cast<int>(chunk.size());
          body +=
              "| " + std::string(pad / 2, ' ') + chunk + std::string(pad - pad / 2, ' ') + " |\n";
          if (t.empty()) break;
        }
        return rule + "\n" + body + rule;
      },
      "(title, width=80)", "The boxed heading text of a section.", py::arg("title"),
      py::arg("width") = 80);
}
