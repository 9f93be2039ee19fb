// One usage tip printed when the run's process ends: the built-in tips and those that installed
// packages offer through the entry-point group "vornik_tips".
#include <string>

#include "framework/pyhelp.hpp"
#include "pyglue/pyglue.hpp"

namespace runner {

// Framework names this file uses, looked up at each use.
namespace uses {
constexpr pyhelp::Name BasePlugin{"vornik.jobrig.plugins.bases", "BasePlugin"};
constexpr pyhelp::Name FgColour{"vornik.log.colour", "FgColour"};
}  // namespace uses

namespace {

constexpr const char* kModule = "vornik.jobrig.plugins.tips";
// Where the parser-writing guide lives.
constexpr const char* kDocsHost = "docs.vornik.example";
constexpr const char* kEntryPointGroup = "vornik_tips";

// The tips, the modules and the hooks are read from the module's namespace when used.
pyhelp::Own own(kModule);

// Every module-level name the pattern matches at its start is a tip, under its name without the
// leading underscore, in lower case, in the order the names were first bound.
py::dict builtin_tips(py::module_& m) {
  py::dict tips;
  py::object regex = m.attr("tips_regex");
  py::dict globals = m.attr("__dict__");
  for (auto item : py::list(globals.attr("items")())) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    py::object name = kv[0];
    if (!py::isinstance<py::str>(name) || regex.attr("match")(name).is_none()) continue;
    tips[name[py::slice(1, std::nullopt, 1)].attr("lower")()] = kv[1];
  }
  return tips;
}

// Later entries win over earlier ones and over the built-in tips.
void merge_entry_points(py::module_& m) {
  py::object tips = m.attr("TIPS");
  py::object entries = m.attr("entry_points")(py::arg("group") = kEntryPointGroup);
  for (py::handle ep : entries) {
    m.attr("tip") = ep;
    m.attr("tips") = ep.attr("load")();
    tips.attr("update")(m.attr("tips"));
  }
}

void build_plugin(py::module_& m) {
  pyglue::ClassBuilder b(m, "TipsPlugin", py::make_tuple(m.attr("BasePlugin")));
  b.doc("Prints one usage tip when the run's process exits.");
  b.def(
      "post_job",
      [](py::object self, py::object) { own("atexit").attr("register")(self.attr("print_tip")); },
      "(self, job)", "Registers print_tip as a process-exit hook.", py::arg("job"));
  b.def(
      "print_tip",
      [](py::object) {
        py::list values(own("TIPS").attr("values")());
        py::object tip = own("random").attr("choice")(values);
        py::print(py::str("\nPro Tip\n-------") + py::str(tip));
      },
      "(self)", "Prints a header and one tip picked at random to standard output.");
}

}  // namespace
}  // namespace runner

PYGLUE_MODULE(tips, m) {
  using namespace runner;
  pyglue::module_setup(m);
  own.bind(m);
  m.attr("atexit") = py::module_::import("atexit");
  m.attr("random") = py::module_::import("random");
  m.attr("entry_points") = pyhelp::from_import("importlib.metadata", "entry_points");
  pyhelp::bind(m, {uses::BasePlugin, uses::FgColour});

  m.attr("_ABSTRACTION") = py::str(
      "\n    Did you hear? You can now make revisions to existing parsers! Follow the link "
      "to find out more:\n        https://" +
      std::string(kDocsHost) +
      "/media/vornik-development-guide/docs/writeparser/writeparser.html"
      "#revising-a-parser\n");
  py::object colour = m.attr("FgColour");
  m.attr("_ABSTRACTION") = colour.attr("paint")(m.attr("_ABSTRACTION"), colour.attr("YELLOW"));
  m.attr("_LOGS") =
      py::str("\n    Try the following command to view your logs:\n        vornik logs view\n");
  m.attr("tips_regex") = py::module_::import("re").attr("compile")("_[A-Z]+");
  m.attr("TIPS") = builtin_tips(m);
  merge_entry_points(m);
  build_plugin(m);
}
