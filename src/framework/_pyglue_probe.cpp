// A small class made with the binding helpers; the tests of the helpers drive it.
#include "framework/pyhelp.hpp"
#include "pyglue/pyglue.hpp"

#include <stdexcept>
#include <string>

PYGLUE_MODULE(_pyglue_probe, m) {
  pyglue::module_setup(m);
  // A set-up that fails on request, as the tests of the module initialisation want it to.
  py::object fault = py::module_::import("os").attr("environ").attr("get")("PYGLUE_PROBE_FAULT");
  if (!fault.is_none()) {
    std::string kind = py::str(fault);
    if (kind == "invalid_argument") throw std::invalid_argument("probe set-up refused");
    // Any other value is taken as a module name, so an import error leaves the module set-up as a
    // Python exception.
    py::module_::import("importlib").attr("import_module")(fault);
  }
  pyglue::ClassBuilder b(m, "Probe");
  // `size` 3 makes `items` [0, 1, 2]; zero or a negative size leaves it empty. The default stands
  // in the signature text and in py::arg, so change both together.
  b.def("__init__",
        [](py::object self, py::object runtime, int size) {
          self.attr("runtime") = runtime;
          self.attr("items") = py::list();
          for (int i = 0; i < size; ++i) self.attr("items").attr("append")(i);
        },
        "(self, runtime, size=0)", "", py::arg("runtime"), py::arg("size") = 0);
  // The name is fetched through the Python attribute, so a subclass that overrides `name` is
  // respected.
  b.def("stage", [](py::object self, py::object job, py::object reporter) {
          return py::make_tuple(self.attr("name")(), job, reporter);
        },
        "(self, job, reporter)", "", py::arg("job"), py::arg("reporter"));
  b.def("name", [](py::object self) { return py::type::of(self).attr("__name__"); }, "(self)");
  // Hands its arguments straight back, the class included, so a caller sees what the binding
  // passed and which default it filled in.
  b.def_classmethod("configure_parser",
                    [](py::object cls, py::object parser, bool legacy_cli) {
                      return py::make_tuple(cls, parser, legacy_cli);
                    },
                    "(cls, parser, legacy_cli=True)", "", py::arg("parser"),
                    py::arg("legacy_cli") = true);
  // The error is returned instead of raised, and it is logged only when there is one.
  b.def("guarded",
        [](py::object self, py::object fn) {
          py::object exc = pyhelp::attempt([&] { fn(); }).error;
          if (!exc.is_none())
            pyglue::log_exception(pyglue::logger("vornik.probe"), "caught", exc);
          return exc;
        },
        "(self, fn)", "Calls fn; returns the ordinary error it raised, else None.", py::arg("fn"));
  // Nothing is kept between calls: pyglue::late runs at each call of the method, not once at
  // set-up.
  b.def("late", [](py::object self) { return pyglue::late("vornik._pyglue_probe", "TARGET"); },
        "(self)");
  b.def("count", [](py::object self, py::object fn) { return pyglue::declared_parameters(fn); },
        "(self, fn)", "", py::arg("fn"));
  m.attr("TARGET") = "original";
}
