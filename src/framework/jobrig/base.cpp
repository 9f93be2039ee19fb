// The base of every run-time component: it keeps the run-time.
#include "framework/fwglue.hpp"

PYGLUE_MODULE(base, m) {
  using namespace framework;
  pyglue::module_setup(m);
  pyglue::ClassBuilder b(m, "Component");
  b.doc("Base of the run-time components; keeps the run-time as `runtime`.");
  // Further positional and keyword arguments are accepted and dropped, so a subclass may pass its
  // own along.
  b.def(
      "__init__",
      [](py::object self, py::object runtime, py::args, py::kwargs) {
        self.attr("runtime") = runtime;
      },
      "(self, runtime=None, *args, **kwargs)", "", py::arg("runtime") = py::none());
  // A do-nothing default, so configure_parser can be called on a subclass that defines no options.
  def_configure_parser(
      b, [](py::object, py::object, py::object) -> py::object { return py::none(); },
      "Adds the component's options to the run's parser; the base has none.");
  // Uses the actual class, so a subclass named Job shows as <Job>.
  b.def(
      "__repr__",
      [](py::object self) {
        return "<" + py::str(py::type::of(self).attr("__name__")).cast<std::string>() + ">";
      },
      "(self)");
}
