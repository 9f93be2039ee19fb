// Reporter contexts that answer what they do not hold themselves from their parent chain.
#include "framework/fwglue.hpp"

PYGLUE_MODULE(context, m) {
  using namespace framework;
  pyglue::module_setup(m);
  pyglue::ClassBuilder b(m, "ContextReporter");
  b.doc("A reporter context; missing attributes are read from `parent`, then its parent, ...");
  b.def(
      "__init__", [](py::object self, py::object parent) { self.attr("parent") = parent; },
      "(self, parent=None)", "", py::arg("parent") = py::none());
  b.def(
      "__getattr__",
      [](py::object self, std::string name) -> py::object {
        // Dunder look-ups (copy, pickle) must not wander up the chain.
        if (name.size() > 4 && name.rfind("__", 0) == 0) throw py::attribute_error(name);
        py::dict d = self.attr("__dict__");
        if (name == "parent" || !d.contains("parent") || d["parent"].is_none())
          throw py::attribute_error(
              "'" + py::str(py::type::of(self).attr("__name__")).cast<std::string>() +
              "' object has no attribute '" + name + "'");
        return py::getattr(d["parent"], name.c_str());
      },
      "(self, name)", "", py::arg("name"));
}
