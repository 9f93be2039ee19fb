// Section retry settings from the --retry option, checked by the harness's retry schema.
#include <string>

#include "framework/pyhelp.hpp"
#include "pyglue/pyglue.hpp"

namespace runner {
namespace {

constexpr const char* kModule = "vornik.jobrig.plugins.retry";

py::handle g_module;  // names the module imports are looked up here when used

using pyhelp::attr_or;
using pyhelp::truthy;

py::object mod_attr(const char* name) { return g_module.attr(name); }
py::object log() { return mod_attr("logger"); }

py::object format_value(py::str value) {
  std::string text = value;
  if (text.find(',') != std::string::npos) return value.attr("split")(",");
  if (!text.empty() && truthy(value.attr("isnumeric")())) return pyglue::builtins_attr("int")(value);
  py::list one;
  one.append(value);
  return one;
}

py::object configure_parser(py::object, py::object parser, py::object legacy_cli) {
  bool legacy = truthy(legacy_cli);
  const std::string indent(33, ' ');
  std::string help = "Enable section retry, optionally specify retry options\n" + indent +
                     "using either a YAML file, JSON formatted data,\n" + indent +
                     "Key/Value Pairs or Base64 encoded JSON.\n" + indent +
                     "Options: retries (default: 3), retry_wait (default: 10),\n" + indent +
                     "sections, section_results.";
  py::object group = parser.attr("add_argument_group")("Retry");
  group.attr("add_argument")(legacy ? "-retry" : "--retry", py::arg("dest") = "retry",
                             py::arg("action") = "store", py::arg("type") = pyglue::builtins_attr("str"),
                             py::arg("nargs") = "*",
                             py::arg("metavar") = "YAML, JSON, Key/value Pairs, Base64 encoded JSON",
                             py::arg("help") = help);
  return py::none();
}

// Python's own words for a word that is not exactly one key and one value.
[[noreturn]] void unpack_error(size_t fields) {
  if (fields < 2)
    throw py::value_error("not enough values to unpack (expected 2, got " +
                          std::to_string(fields) + ")");
  throw py::value_error("too many values to unpack (expected 2)");
}

void pre_job(py::object self, py::object) {
  py::object runtime = self.attr("runtime");
  py::object words = attr_or(runtime.attr("args"), "retry", py::none());
  if (words.is_none()) return;
  py::object loader = mod_attr("DatafileLoader")(mod_attr("retry_datafile_schema"));
  if (py::len(words) == 0) {
    runtime.attr("retry_data") = loader.attr("load")(py::dict());
    return;
  }

  bool stored = false;
  py::object err = pyhelp::attempt([&] {
    py::dict mapping;
    for (py::handle w : words) {
      py::list fields = w.attr("split")("=");
      if (fields.size() != 2) unpack_error(fields.size());
      mapping[fields[0]] = mod_attr("format_value")(fields[1]);
    }
    if (mapping.empty()) return;
    runtime.attr("retry_data") = loader.attr("load")(mapping);
    stored = true;
  }).error;
  if (stored) return;
  if (!err.is_none()) log().attr("debug")("Invalid cli args to parse: %s", err);

  // The first word naming a YAML file is the settings file; it leaves the word list.
  py::object file = py::none();
  py::ssize_t n = static_cast<py::ssize_t>(py::len(words));
  for (py::ssize_t i = 0; i < n; ++i) {
    py::object w = words[py::int_(i)];
    if (truthy(w.attr("endswith")("yaml")) || truthy(w.attr("endswith")("yml"))) {
      file = words.attr("pop")(i);
      break;
    }
  }

  err = pyhelp::attempt([&] {
    py::object mapping =
        file.is_none()
            ? mod_attr("load_dict_from_cli")(words, py::arg("process_values") = true)
            : mod_attr("load_dict_from_yaml")(py::arg("loadable") = file);
    runtime.attr("retry_data") = loader.attr("load")(mapping);
  }).error;
  if (!err.is_none()) log().attr("debug")("Invalid retry cli argument: %s", err);
}

}  // namespace
}  // namespace runner

PYGLUE_MODULE(retry, m) {
  using pyhelp::from_import;
  pyglue::module_setup(m);
  runner::g_module = m.ptr();
  m.attr("BasePlugin") = from_import("vornik.jobrig.plugins.bases", "BasePlugin");
  m.attr("DatafileLoader") = from_import("vornik.vextrial.datafile.loader", "DatafileLoader");
  m.attr("retry_datafile_schema") =
      from_import("vornik.vextrial.datafile.schema", "retry_datafile_schema");
  m.attr("load_dict_from_cli") = from_import("vornik.cli.utils", "load_dict_from_cli");
  m.attr("load_dict_from_yaml") = from_import("vornik.utils.dicts", "load_dict_from_yaml");
  m.attr("logger") = pyglue::logger(runner::kModule);
  pyglue::def(m, "format_value", &runner::format_value, "(value)",
              "The setting value of one key=value word: a list of texts at commas, an integer "
              "for a numeric text, else a one-element list.",
              py::arg("value"));

  pyglue::ClassBuilder b(m, "RetryPlugin", py::make_tuple(m.attr("BasePlugin")));
  b.doc("Turns --retry into the section retry settings runtime.retry_data.");
  b.def_classmethod("configure_parser", runner::configure_parser, "(cls, parser, legacy_cli=True)",
                    "Adds the Retry option to `parser`.", py::arg("parser"),
                    py::arg("legacy_cli") = true);
  b.def("pre_job", runner::pre_job, "(self, job)",
        "Reads the retry option and stores the checked settings as runtime.retry_data.",
        py::arg("job"));
}
