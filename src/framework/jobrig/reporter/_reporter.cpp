// Section machinery: `report_func` turns a function into a reported section.
#include "framework/fwglue.hpp"

namespace framework {
namespace {

// Framework names this file uses, looked up at each use.
namespace uses {
constexpr pyhelp::Name Passed{"vornik.results", "Passed"};
constexpr pyhelp::Name Failed{"vornik.results", "Failed"};
constexpr pyhelp::Name Errored{"vornik.results", "Errored"};
}  // namespace uses

pyhelp::Own own("vornik.jobrig.reporter", "vornik.jobrig.reporter");

// The reporter context among the call's arguments: the `reporter` keyword, else the last
// positional argument that can make child sections.
py::object find_reporter(py::args args, py::kwargs kwargs) {
  // The keyword wins without a check for `child`, and the positional arguments are then not
  // searched. With `reporter=None` the result is None, so `call_reported` runs the function
  // without a section.
  if (kwargs.contains("reporter")) return kwargs["reporter"];
  // The test compares before it decrements, so the unsigned index never wraps inside the loop:
  // three arguments are visited as 2, 1, 0, and an empty tuple skips the body.
  for (size_t i = py::len(args); i-- > 0;) {
    py::object a = args[i];
    // A class that defines `child` also has the attribute, but there it is not bound to an
    // instance, so classes are passed over.
    if (py::hasattr(a, "child") && !py::isinstance<py::type>(a)) return a;
  }
  return py::none();
}

py::object make_section(py::object func, py::object name, py::object type_) {
  py::object ns = imp("types").attr("SimpleNamespace")();
  // A callable without `__code__`, such as a builtin, still gets a section; its file and line are
  // then None.
  py::object code = attr_or(func, "__code__", py::none());
  py::dict xref;
  xref["file"] = code.is_none() ? py::object(py::none()) : py::object(code.attr("co_filename"));
  xref["line"] = code.is_none() ? py::object(py::none()) : py::object(code.attr("co_firstlineno"));
  ns.attr("id") = name;
  ns.attr("uid") = name;
  ns.attr("name") = name;
  ns.attr("type") = type_.is_none() ? py::object(py::str("Section")) : type_;
  ns.attr("xref") = xref;
  // Section reporters read where the section's code stands from `source`.
  py::object source = imp("types").attr("SimpleNamespace")();
  source.attr("name") = xref["file"];
  source.attr("location") = xref["line"];
  ns.attr("source") = source;
  ns.attr("description") = attr_or(func, "__doc__", py::none());
  ns.attr("logfile") = py::none();
  ns.attr("result") = py::none();
  return ns;
}

// Calls the function inside a section of the reporter context found among its arguments.
py::object call_reported(py::object self, py::args args, py::kwargs kwargs) {
  py::object func = self.attr("__wrapped__");
  py::object name = self.attr("section_name");
  py::object reporter = find_reporter(args, kwargs);
  // Without a reporter the call is a plain one: errors reach the caller even when `suppress` is
  // set.
  if (reporter.is_none()) return func(*args, **kwargs);
  py::object section = make_section(func, name, self.attr("section_type"));
  py::object ctx = reporter.attr("child")(section);
  ctx.attr("start")();
  py::object value = py::none();
  // The function gets its arguments unchanged, so it sees the reporter that was passed in and not
  // the child `ctx`. The error is held back here so that the section can be closed before anything
  // is raised.
  py::object err = pyhelp::attempt([&] { value = func(*args, **kwargs); }).error;
  if (err.is_none()) {
    // The result is set before `stop`, so the section already carries it when its context closes;
    // the error path keeps the same order.
    section.attr("result") = uses::Passed.get();
    ctx.attr("stop")();
    return value;
  }
  // Subclasses of AssertionError count as Failed too; a ValueError, for example, gives Errored.
  bool failed = py::isinstance(err, imp("builtins").attr("AssertionError"));
  section.attr("result") = (failed ? uses::Failed : uses::Errored).get();
  ctx.attr("stop")(py::type::of(err), err, err.attr("__traceback__"));
  // A suppressed error makes the call return None, which the caller can't tell from a function
  // that returned None itself.
  if (truthy(self.attr("suppress"))) {
    own.logger().attr("error")("Section %s failed:\n%s", name, pyglue::format_exception(err));
    return py::none();
  }
  pyglue::reraise(err);
}

}  // namespace
}  // namespace framework

PYGLUE_MODULE(_reporter, m) {
  using namespace framework;
  pyglue::module_setup(m);
  pyglue::ClassBuilder rf(m, "ReportedFunction", py::tuple(), py::object(), py::dict(),
                          "vornik.jobrig.reporter");
  rf.doc("A function whose every call is a reported section.");
  rf.def(
      "__init__",
      [](py::object self, py::object func, py::object name, py::object suppress, py::object type_) {
        // This sets `__wrapped__`, which `call_reported` needs, and copies the function's own
        // attributes onto the wrapper. It must come first: when one reported function wraps
        // another, the inner `section_name` and `suppress` are copied here and then replaced by
        // the values below.
        imp("functools").attr("update_wrapper")(self, func);
        self.attr("section_name") = name.is_none() ? py::object(func.attr("__name__")) : name;
        self.attr("suppress") = suppress;
        self.attr("section_type") = type_;
      },
      "(self, func, name=None, suppress=None, type_=None)", "", py::arg("func"),
      py::arg("name") = py::none(), py::arg("suppress") = py::none(),
      py::arg("type_") = py::none());
  rf.def("__call__", &call_reported, "(self, *args, **kwargs)");
  rf.def(
      "__get__",
      [](py::object self, py::object instance, py::object) -> py::object {
        // Access through the class gives the wrapper itself. Access through an instance binds it,
        // so the instance becomes the first positional argument and `find_reporter`, searching
        // from the end, considers it last.
        if (instance.is_none()) return self;
        return imp("types").attr("MethodType")(self, instance);
      },
      "(self, instance, owner=None)", "", py::arg("instance"), py::arg("owner") = py::none());
  py::object reported = rf.cls();
  pyglue::def(
      m, "report_func",
      [reported](py::object name, py::object suppress, py::object type_) {
        return py::cpp_function(
            [reported, name, suppress, type_](py::object func) {
              return reported(func, name, suppress, type_);
            },
            py::name("decorator"), py::doc(pyglue::sigdoc("decorator", "(func)").c_str()),
            py::arg("func"));
      },
      "(name, suppress=None, type_=None)",
      "A decorator: each call of the function becomes a section named `name` under the "
      "reporter context found among its arguments; its result is Passed, Failed on an "
      "assertion, else Errored. With `suppress` the error is logged and not raised.",
      py::arg("name"), py::arg("suppress") = py::none(), py::arg("type_") = py::none());
}
