// Replay metadata from the job process's environment, added to the test-suite record.
#include <string>

#include "framework/pyhelp.hpp"
#include "pyglue/pyglue.hpp"

namespace runner {

// Framework names this file uses, looked up at each use.
namespace uses {
constexpr pyhelp::Name load_dict_from_kv_string{"vornik.utils.dicts", "load_dict_from_kv_string"};
constexpr pyhelp::Name BasePlugin{"vornik.jobrig.plugins.bases", "BasePlugin"};
}  // namespace uses

namespace {

constexpr const char* kModule = "vornik.jobrig.plugins.replay";
constexpr const char* kMark = "_REQUEST_ID";

using pyhelp::truthy;

// The names the module imports are read from its namespace when used.
pyhelp::Own own(kModule);

// logger.traceback reads the error being handled; a C++ catch has cleared it, so it is set
// again for the length of the call.
void log_traceback(const std::string& msg, py::object err) {
  PyObject *t, *v, *tb;
  PyErr_GetExcInfo(&t, &v, &tb);
  py::object etb = pyhelp::attr_or(err, "__traceback__", py::none());
  PyErr_SetExcInfo(py::type::of(err).inc_ref().ptr(), err.inc_ref().ptr(), etb.inc_ref().ptr());
  try {
    own.logger().attr("traceback")("%s", msg);
  } catch (...) {
    PyErr_SetExcInfo(t, v, tb);
    throw;
  }
  PyErr_SetExcInfo(t, v, tb);
}

// The request id and its back end, from the first variable whose name holds the mark.
void add_request_id(py::object environ, py::dict& extras) {
  py::object name = py::none();
  for (py::handle k : py::list(environ.attr("keys")())) {
    if (std::string(py::str(k)).find(kMark) != std::string::npos) {
      name = py::reinterpret_borrow<py::object>(k);
      break;
    }
  }
  if (!name.is_none()) {
    py::object value = environ.attr("get")(name, "");
    if (truthy(value)) {
      // The name's own occurrences go, in one pass: what their removal joins up stays.
      py::str backend = py::str(py::str(name).attr("replace")(kMark, "").attr("lower")());
      extras["request_id"] = value;
      if (py::len(backend) > 0) extras["backend"] = backend;
    }
  }
}

// The suite, source and instance of the 'meta' variable; false when it cannot be read.
bool add_meta(py::object environ, py::dict& extras) {
  py::object meta = environ.attr("get")("meta", "");
  if (truthy(meta)) {
    py::object data;
    py::object err =
        pyhelp::attempt([&] { data = own("load_dict_from_kv_string")(meta); }).error;
    if (!err.is_none()) {
      log_traceback("Could not load meta from " + std::string(py::str(meta)), err);
      return false;
    }
    const char* const keys[][2] = {
        {"wyl_sanity", "suite_id"}, {"wyl_source_id", "source_id"}, {"instance_url", "instance_url"}};
    for (const auto& k : keys) {
      py::object v = data.attr("get")(k[0]);
      if (truthy(v)) extras[k[1]] = v;
    }
  }
  return true;
}

void post_job(py::object, py::object, py::object reporter) {
  py::object environ = pyhelp::imp("os").attr("environ");
  py::dict extras;
  add_request_id(environ, extras);
  if (!add_meta(environ, extras)) return;
  reporter.attr("client").attr("add_testsuite_extra")(**extras);
}

}  // namespace
}  // namespace runner

PYGLUE_MODULE(replay, m) {
  using namespace runner;
  pyglue::module_setup(m);
  own.bind(m);
  pyhelp::imp("vornik.log");  // gives every logger its traceback operation
  pyhelp::bind(m, {uses::load_dict_from_kv_string, uses::BasePlugin});
  m.attr("logger") = pyglue::logger(runner::kModule);
  pyglue::ClassBuilder b(m, "ReplayPlugin", py::make_tuple(m.attr("BasePlugin")));
  b.doc("Adds the request id, its back end and the suite, source and instance of the 'meta' "
        "variable to the test-suite record.");
  b.def("post_job", runner::post_job, "(self, job, reporter)",
        "Sends the replay extras found in the environment as test-suite extras.", py::arg("job"),
        py::arg("reporter"));
}
