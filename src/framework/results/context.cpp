// Identifiers of testables: a text, extended by the identifier of an optional parent.
#include "pyglue/pyglue.hpp"

namespace framework {
namespace {

// The parent's own identifier text: its `uid` when it has one (a task), else its text form.
std::string parent_text(py::handle parent) {
  // A TestableId has no `uid`, so its text form is used and runs through full_text again: c under
  // b under a gives "a.b.c".
  if (py::hasattr(parent, "uid")) return py::str(parent.attr("uid"));
  return py::str(parent);
}

std::string full_text(py::handle self) {
  // Read at each call, so a later change of `parent` or `id` changes the text, equality and hash.
  py::object parent = self.attr("parent");
  std::string id = self.attr("id").cast<std::string>();
  if (parent.is_none()) return id;
  return parent_text(parent) + "." + id;
}

}  // namespace
}  // namespace framework

PYGLUE_MODULE(context, m) {
  using namespace framework;
  pyglue::module_setup(m);
  pyglue::ClassBuilder b(m, "TestableId");
  b.doc("Identifier of a testable; its text form is the parent's identifier, a dot and its own.");
  b.def("__init__",
        [](py::object self, py::object text, py::object parent) {
          self.attr("id") = py::str(text);
          self.attr("parent") = parent;
        },
        "(self, text, parent=None)", "", py::arg("text"),
        py::arg("parent") = py::none());
  b.def("__str__", [](py::object self) { return full_text(self); }, "(self)");
  b.def("__repr__", [](py::object self) { return "TestableId('" + full_text(self) + "')"; },
        "(self)");
  b.def("__eq__",
        [](py::object self, py::object other) -> py::object {
          if (py::isinstance<py::str>(other)) return py::bool_(full_text(self) == other.cast<std::string>());
          // Texts decide, not the split: "c" under "a.b" equals "b.c" under "a". The types must
          // match exactly.
          if (py::hasattr(other, "parent") && py::hasattr(other, "id") &&
              py::type::of(other).is(py::type::of(self)))
            return py::bool_(full_text(self) == full_text(other));
          return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        },
        "(self, other)");
  // Must be the hash of the plain text, because an identifier equals that text and either may look
  // up the other in a dict.
  b.def("__hash__", [](py::object self) { return py::hash(py::str(full_text(self))); }, "(self)");
  // The parent is folded into the text: the copy has no parent but still equals the original.
  b.def("__reduce__",
        [](py::object self) { return py::make_tuple(py::type::of(self), py::make_tuple(full_text(self))); },
        "(self)");
}
