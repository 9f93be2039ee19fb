// The manifest runner under the module path the manifest tool calls for a system runtime: the
// same `main` as its sibling sandrun, whose logger it logs to.
#include "pyglue/pyglue.hpp"

PYGLUE_MODULE(system, m) {
  pyglue::module_setup(m);
  // from .sandrun import main
  std::string name = m.attr("__name__").cast<std::string>();
  std::string package = name.substr(0, name.rfind('.'));
  m.attr("main") = py::module_::import((package + ".sandrun").c_str()).attr("main");
}
