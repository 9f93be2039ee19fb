// Routing of the interpreter's warnings into the log.
#include "framework/fwglue.hpp"

// Both functions change state of the whole interpreter, so one call affects every module in the
// process.
PYGLUE_MODULE(warnings, m) {
  using namespace framework;
  pyglue::module_setup(m);
  pyglue::def(
      m, "enable_deprecation_warnings",
      []() {
        // The new filter goes ahead of those already set; "default" shows a warning once for each
        // place that raises it.
        imp("warnings").attr("simplefilter")("default", imp("builtins").attr("DeprecationWarning"));
      },
      "()", "Shows deprecation warnings, which the interpreter hides by default.");
  pyglue::def(
      m, "enable_warnings_to_log",
      []() {
        // "Category: message" lines through the logger "py.warnings".
        py::cpp_function fmt(
            [](py::object message, py::object category, py::args, py::kwargs) {
              return py::str(category.attr("__name__")) + py::str(": ") + py::str(message);
            },
            py::name("formatwarning"),
            py::doc(
                pyglue::sigdoc("formatwarning", "(message, category, *args, **kwargs)").c_str()));
        // Set before capture starts, so no captured warning gets the standard layout; file name
        // and line number land in args and are dropped.
        imp("warnings").attr("formatwarning") = fmt;
        imp("logging").attr("captureWarnings")(true);
      },
      "()", "Sends warnings to the log instead of the standard error stream.");
}
