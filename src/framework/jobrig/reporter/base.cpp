// Base of the reporter component: keeps the run-time and knows the submitting user.
#include "framework/fwglue.hpp"

namespace framework {
namespace {

// Framework names this file uses, looked up at each use.
namespace uses {
constexpr pyhelp::Name Component{"vornik.jobrig.base", "Component"};
}  // namespace uses

// Falls back to the numeric user id as text when no name can be found, as for a process whose id
// has no entry in the password database: id 1234 gives "1234".
py::object login_name() {
  try {
    return imp("getpass").attr("getuser")();
  } catch (py::error_already_set& e) {
    // Only ordinary errors lead to the fallback; the rest pass through unchanged.
    if (!pyglue::is_ordinary(e)) throw;
    return py::str(py::str(py::int_(imp("os").attr("getuid")())));
  }
}

// Reporter.configure_parser: the submitter option.
py::object configure_parser(py::object, py::object parser, bool legacy) {
  py::object group = parser.attr("add_argument_group")("Reporter");
  // The default stays None so that the login name is looked up when the component is made, not
  // when the parser is built.
  pyhelp::add_options(group, legacy,
                      {{"-submitter", "--submitter", "submitter",
                        py::dict(py::arg("metavar") = "", py::arg("default") = py::none()),
                        py::str("user submitting the run (default: the login name)")}});
  return group;
}

}  // namespace
}  // namespace framework

PYGLUE_MODULE(base, m) {
  using namespace framework;
  pyglue::module_setup(m);
  // Looked up once at module load: the class inherits from this same object whose `__init__` the
  // lambda calls.
  py::object component = uses::Component.get();
  pyglue::ClassBuilder b(m, "Reporter", py::make_tuple(component));
  b.doc("Base of the run's reporter component.");
  b.def(
      "__init__",
      [component](py::object self, py::object runtime, py::args, py::kwargs) {
        // The base is set up first and gets only the runtime; further arguments are accepted and
        // ignored.
        component.attr("__init__")(self, runtime);
        py::object submitter = run_arg(runtime, "submitter");
        // An empty submitter counts as not given, and `login_name` runs only in that case.
        self.attr("submitter") = truthy(submitter) ? submitter : login_name();
      },
      "(self, runtime, *args, **kwargs)", "", py::arg("runtime"));
  def_configure_parser(
      b, &configure_parser,
      "Adds the reporter group with the submitter option and returns the group.");
  pyglue::def(m, "login_name", &login_name, "()",
              "The login name of the user running the process.");
}
