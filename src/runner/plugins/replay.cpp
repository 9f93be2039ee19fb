// Replay metadata from the job process's environment, added to the test-suite record.
#include <string>

#include "framework/pyhelp.hpp"
#include "pyglue/pyglue.hpp"

namespace runner {
namespace {

constexpr const char* kModule = "vornik.jobrig.plugins.replay";
constexpr const char* kMark = "_REQUEST_ID";

py::handle g_module;  // names the module imports are looked up here when used

using pyhelp::truthy;

py::object mod_attr(const char* name) { return g_module.attr(name); }

// logger.traceback reads the error being handled; a C++ catch has cleared it, so it is set
// again for the length of the call.
void log_traceback(const std::string& msg, py::object err) {
  PyObject *t, *v, *tb;
  PyErr_GetExcInfo(&t, &v, &tb);
  py::object etb = pyhelp::attr_or(err, "__traceback__", py::none());
  PyErr_SetExcInfo(py::type::of(err).inc_ref().ptr(), err.inc_ref().ptr(), etb.inc_ref().ptr());
  try {
    mod_attr("logger").attr("traceback")("%s", msg);
  } catch (...) {
    PyErr_SetExcInfo(t, v, tb);
    throw;
  }
  PyErr_SetExcInfo(t, v, tb);
}

void post_job(py::object, py::object, py::object reporter) {
  py::object environ = py::module_::import("os").attr("environ");
  py::dict extras;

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

  py::object meta = environ.attr("get")("meta", "");
  if (truthy(meta)) {
    py::object data;
    py::object err =
        pyhelp::attempt([&] { data = mod_attr("load_dict_from_kv_string")(meta); }).error;
    if (!err.is_none()) {
      log_traceback("Could not load meta from " + std::string(py::str(meta)), err);
      return;
    }
    const char* const keys[][2] = {
        {"wyl_sanity", "suite_id"}, {"wyl_source_id", "source_id"}, {"instance_url", "instance_url"}};
    for (const auto& k : keys) {
      py::object v = data.attr("get")(k[0]);
      if (truthy(v)) extras[k[1]] = v;
    }
  }

  reporter.attr("client").attr("add_testsuite_extra")(**extras);
}

}  // namespace
}  // namespace runner

PYGLUE_MODULE(replay, m) {
  using pyhelp::from_import;
  pyglue::module_setup(m);
  runner::g_module = m.ptr();
  py::module_::import("vornik.log");  // gives every logger its traceback operation
  m.attr("load_dict_from_kv_string") = from_import("vornik.utils.dicts", "load_dict_from_kv_string");
  m.attr("BasePlugin") = from_import("vornik.jobrig.plugins.bases", "BasePlugin");
  m.attr("logger") = pyglue::logger(runner::kModule);
  pyglue::ClassBuilder b(m, "ReplayPlugin", py::make_tuple(m.attr("BasePlugin")));
  b.doc("Adds the request id, its back end and the suite, source and instance of the 'meta' "
        "variable to the test-suite record.");
  b.def("post_job", runner::post_job, "(self, job, reporter)",
        "Sends the replay extras found in the environment as test-suite extras.", py::arg("job"),
        py::arg("reporter"));
}
