// The testbed plugin: loads the testbed named on the command line onto the job record before
// the job runs, keeps a static copy of file and web testbeds, and draws the topology after it.
#include <string>

#include "framework/pyhelp.hpp"
#include "pyglue/pyglue.hpp"

namespace runner {

// Framework names this file uses, looked up at each use.
namespace uses {
constexpr pyhelp::Name BasePlugin{"vornik.jobrig.plugins.bases", "BasePlugin"};
constexpr pyhelp::Name loader{"vornik.topology", "loader"};  // a submodule
}  // namespace uses

namespace {

constexpr const char* kModule = "vornik.jobrig.plugins.testbed";
constexpr const char* kStaticCopy = "testbed.static.yaml";
constexpr const char* kSourcePrefix = "source:";

using pyhelp::imp;
using pyhelp::truthy;

// The loader and the grapher are read from the module's namespace when used, so that a test or
// a user can replace them.
pyhelp::Own own(kModule);

py::object configure_parser(py::object, py::object parser, py::object legacy_cli) {
  py::object group = parser.attr("add_argument_group")("Testbed");
  pyhelp::add_options(
      group, truthy(legacy_cli),
      {{"-testbed_file", "--testbed-file", "testbed_file",
        py::dict(py::arg("action") = "store", py::arg("type") = pyglue::builtins_attr("str"),
                 py::arg("metavar") = ""),
        py::str("Specify testbed file location"), "-t"}});
  return group;
}

// A testbed file on this host must be there and readable; it is copied beside the run.
void copy_local_file(py::object value, const std::string& given, py::object static_copy) {
  py::object os = imp("os");
  if (!truthy(os.attr("path").attr("exists")(value))) {
    PyErr_SetString(PyExc_FileNotFoundError,
                    ("the provided testbed file " + given + " does not exist").c_str());
    throw py::error_already_set();
  }
  if (!truthy(os.attr("access")(value, os.attr("R_OK")))) {
    PyErr_SetString(PyExc_PermissionError,
                    ("the provided testbed file " + given + " is not readable").c_str());
    throw py::error_already_set();
  }
  imp("shutil").attr("copyfile")(value, static_copy);
}

void pre_job(py::object self, py::object) {
  pyhelp::RunView rt = pyhelp::RunView::of(self);
  py::object value = rt.arg("testbed_file");
  py::object job = rt.job();
  if (!truthy(value)) {
    job.attr("testbed") = py::none();
    return;
  }
  own.logger().attr("debug")("Verifying testbed file...");
  std::string given = py::str(value);
  py::object loader = own("loader");

  if (given.rfind(kSourcePrefix, 0) == 0) {
    py::object source = py::str(given).attr("replace")(kSourcePrefix, "");
    own.logger().attr("debug")("Using testbed loader '%s'.", source);
    job.attr("testbed") = loader.attr("load")(py::arg("source") = source);
    return;
  }

  py::object path = imp("os").attr("path");
  py::object static_copy = path.attr("join")(rt.directory(), kStaticCopy);
  if (given.rfind("http", 0) != 0) copy_local_file(value, given, static_copy);

  py::object testbed = loader.attr("load")(value);
  job.attr("testbed") = testbed;
  job.attr("testbed_file") = value;
  if (!truthy(path.attr("isfile")(static_copy)))
    pyhelp::with_file(pyhelp::open_text(static_copy, "w", nullptr), [&](py::object f) {
      imp("yaml").attr("dump")(testbed.attr("raw_config"), f);
    });
}

void post_job(py::object self, py::object) {
  if (!truthy(own("grapher_available"))) return;
  pyhelp::RunView rt = pyhelp::RunView::of(self);
  py::object err = pyhelp::attempt([&] {
    py::object testbed = rt.job().attr("testbed");
    if (!truthy(testbed)) return;
    py::object grapher = own("TopologyGrapher")(
        testbed, py::arg("save_dir") = rt.directory(), py::arg("clean_dot") = true,
        py::arg("file_format") = "pdf");
    grapher.attr("topo_grapher")();
  }).error;
  if (!err.is_none())
    own.logger().attr("warning")("The grapher has failed, if any files are created, they are corrupted");
}

// `from module import name`: a module without that name is an ImportError, as the statement
// makes it, not an AttributeError.
py::object import_name(const char* module, const char* name) {
  py::object mod =
      pyglue::builtins_attr("__import__")(module, py::arg("fromlist") = py::make_tuple(name));
  PyObject* r = PyObject_GetAttrString(mod.ptr(), name);
  if (r) return py::reinterpret_steal<py::object>(r);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
  throw py::error_already_set();
}

}  // namespace
}  // namespace runner

PYGLUE_MODULE(testbed, m) {
  using namespace runner;
  pyglue::module_setup(m);
  own.bind(m);
  m.attr("logger") = pyglue::logger(kModule);
  m.attr("loader") = pyhelp::from_import(uses::loader.module, uses::loader.name);

  // The topology grapher is optional: without it there is no drawing and no message.
  try {
    m.attr("TopologyGrapher") = import_name("plotvane", "TopologyGrapher");
    m.attr("grapher_available") = true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    m.attr("grapher_available") = false;
  }

  pyhelp::bind(m, {uses::BasePlugin});
  pyglue::ClassBuilder b(m, "TestbedPlugin", py::make_tuple(m.attr("BasePlugin")));
  b.doc("Loads the testbed named by the testbed option onto the job record before the job runs "
        "and draws its topology after it when the topology grapher is installed.");
  b.def_classmethod("configure_parser", configure_parser, "(cls, parser, legacy_cli=True)",
                    "Adds the group \"Testbed\" with the testbed option to `parser` and returns "
                    "the group.",
                    py::arg("parser"), py::arg("legacy_cli") = true);
  b.def("pre_job", pre_job, "(self, job)", "Loads the testbed onto the job record.",
        py::arg("job"));
  b.def("post_job", post_job, "(self, job)", "Draws the testbed's topology.", py::arg("job"));
}
