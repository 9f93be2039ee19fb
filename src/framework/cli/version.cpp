// "vornik version": the framework's version, and the installation check that runs start with.
#include "framework/fwglue.hpp"

namespace framework {
namespace {

// Framework names this file uses, looked up at each use.
namespace uses {
constexpr pyhelp::Name version{"vornik.info", "__version__"};
}  // namespace uses

// What a run cannot do without: the run-time, the report service, results, logging, the
// configuration, the run record and the test harness.
const char* const kModules[] = {
    "vornik.jobrig.main",      "vornik.jobrig.base",  "vornik.jobrig.utils",
    "vornik.jobrig.dossier",   "vornik.reporter",     "vornik.results",
    "vornik.log",              "vornik.configuration", "vornik.utils.dicts",
    "vornik.vextrial",
};

// The problems found, one text each; none when the installation is sound.
py::list problems() {
  py::list out;
  py::object importlib = imp("importlib");
  for (const char* name : kModules) {
    py::object err = pyhelp::attempt([&] { importlib.attr("import_module")(name); }).error;
    if (!err.is_none())
      out.append(py::str("cannot import {}: {}: {}")
                     .format(name, py::type::of(err).attr("__name__"), err));
  }
  py::object os = imp("os");
  py::object ospath = os.attr("path");
  py::object pkg = ospath.attr("dirname")(imp("vornik").attr("__file__"));
  py::object server = ospath.attr("join")(pkg, "_lib", "vornik-reportd");
  if (!truthy(os.attr("access")(server, os.attr("X_OK"))))
    out.append(py::str("report server program {} is missing or not executable").format(server));
  return out;
}

int check() {
  py::object version = uses::version.get();
  py::list found = problems();
  py::object print = pyglue::builtins_attr("print");
  if (py::len(found) == 0) {
    print(py::str("vornik {}: installation is sound").format(version), py::arg("flush") = true);
    return 0;
  }
  for (auto p : found) print(p);
  print(py::str("vornik {}: installation check failed").format(version), py::arg("flush") = true);
  return 1;
}

}  // namespace
}  // namespace framework

PYGLUE_MODULE(version, m) {
  using namespace framework;
  pyglue::module_setup(m);
  pyglue::def(m, "problems", &problems, "()",
              "What keeps the installation from running a job, one text per problem.");
  pyglue::def(m, "check", &check, "()",
              "Prints the verdict of the installation check; returns the exit status.");
  pyglue::def(
      m, "main",
      [](py::list words) -> int {
        if (py::len(words) == 1 && py::str(words[0]).equal(py::str("check"))) return check();
        py::print("usage: vornik version check", py::arg("file") = imp("sys").attr("stderr"));
        return 2;
      },
      "(words)", "The command line after 'vornik version'.", py::arg("words"));
}
