// Section retry settings from the --retry option, checked by the harness's retry schema.
#include <string>

#include "framework/pyhelp.hpp"
#include "pyglue/pyglue.hpp"

namespace runner {

// Framework names this file uses, looked up at each use.
namespace uses {
constexpr pyhelp::Name BasePlugin{"vornik.jobrig.plugins.bases", "BasePlugin"};
constexpr pyhelp::Name DatafileLoader{"vornik.vextrial.datafile.loader", "DatafileLoader"};
constexpr pyhelp::Name retry_datafile_schema{"vornik.vextrial.datafile.schema",
                                             "retry_datafile_schema"};
constexpr pyhelp::Name load_dict_from_cli{"vornik.cli.utils", "load_dict_from_cli"};
constexpr pyhelp::Name load_dict_from_yaml{"vornik.utils.dicts", "load_dict_from_yaml"};
}  // namespace uses

namespace {

constexpr const char* kModule = "vornik.jobrig.plugins.retry";

using pyhelp::attr_or;
using pyhelp::truthy;

// The names the module imports are read from its namespace when used.
pyhelp::Own own(kModule);

// The comma test comes first, so "1,2" becomes the texts ["1", "2"] and not numbers. Without a
// comma, "5" becomes the integer 5, while "abc" becomes ["abc"].
py::object format_value(py::str value) {
  std::string text = value;
  if (text.find(',') != std::string::npos) return value.attr("split")(",");
  if (!text.empty() && truthy(value.attr("isnumeric")())) return pyglue::builtins_attr("int")(value);
  // Texts that isnumeric refuses end here as well: "-3" gives ["-3"] and "1.5" gives ["1.5"],
  // since a sign or a point is not a numeric character. An empty value gives [""].
  py::list one;
  one.append(value);
  return one;
}

std::string retry_help() {
  const std::string indent(33, ' ');
  return "Enable section retry, optionally specify retry options\n" + indent +
         "using either a YAML file, JSON formatted data,\n" + indent +
         "Key/Value Pairs or Base64 encoded JSON.\n" + indent +
         "Options: retries (default: 3), retry_wait (default: 10),\n" + indent +
         "sections, section_results.";
}

// With nargs "*", a bare --retry yields an empty list, which pre_job tells apart from None and
// answers by loading an empty dict.
py::object configure_parser(py::object, py::object parser, py::object legacy_cli) {
  pyhelp::add_options(
      parser.attr("add_argument_group")("Retry"), truthy(legacy_cli),
      {{"-retry", "--retry", "retry",
        py::dict(py::arg("action") = "store", py::arg("type") = pyglue::builtins_attr("str"),
                 py::arg("nargs") = "*",
                 py::arg("metavar") = "YAML, JSON, Key/value Pairs, Base64 encoded JSON"),
        py::str(retry_help())}});
  return py::none();
}

// Python's own words for a word that is not exactly one key and one value.
[[noreturn]] void unpack_error(size_t fields) {
  // Splitting at "=" gives at least one field, so "abc" reports "got 1", while "a=b=c" has three
  // fields and takes the second message.
  if (fields < 2)
    throw py::value_error("not enough values to unpack (expected 2, got " +
                          std::to_string(fields) + ")");
  throw py::value_error("too many values to unpack (expected 2)");
}

// The settings from key=value words; false when the words are no such list (or give nothing).
bool load_key_values(py::object runtime, py::object loader, py::object words) {
  // Set only after the loaded settings are on runtime, so a bad word, a refused load or an empty
  // mapping all return false.
  bool stored = false;
  py::object err = pyhelp::attempt([&] {
    py::dict mapping;
    // Every word is parsed before anything is loaded, so one bad word rejects the whole list and
    // the partly filled mapping is dropped. For example, retries=5 retry_wait=20 gives {"retries":
    // 5, "retry_wait": 20}.
    for (py::handle w : words) {
      py::list fields = w.attr("split")("=");
      if (fields.size() != 2) unpack_error(fields.size());
      // A repeated key keeps its last value.
      mapping[fields[0]] = own("format_value")(fields[1]);
    }
    // This leaves only the lambda; with no error raised, the function returns false without
    // logging.
    if (mapping.empty()) return;
    runtime.attr("retry_data") = loader.attr("load")(mapping);
    stored = true;
  }).error;
  // Failure here is not final, because pre_job goes on to try the other input forms, hence a debug
  // message and no exception.
  if (!stored && !err.is_none()) own.logger().attr("debug")("Invalid cli args to parse: %s", err);
  return stored;
}

// The first word naming a YAML file is the settings file; it leaves the word list.
py::object take_yaml_file(py::object words) {
  // The length is read once; that holds because the pop, which shortens the caller's list, returns
  // at once.
  py::ssize_t n = static_cast<py::ssize_t>(py::len(words));
  for (py::ssize_t i = 0; i < n; ++i) {
    py::object w = words[py::int_(i)];
    if (truthy(w.attr("endswith")("yaml")) || truthy(w.attr("endswith")("yml")))
      return words.attr("pop")(i);
  }
  return py::none();
}

// Tries the forms in a fixed order: no option, bare option, key=value words, YAML file, then
// whatever load_dict_from_cli accepts. The first form that loads sets runtime.retry_data.
void pre_job(py::object self, py::object) {
  pyhelp::RunView rt = pyhelp::RunView::of(self);
  py::object runtime = rt.object();
  py::object words = attr_or(rt.args(), "retry", py::none());
  if (words.is_none()) return;
  py::object loader = own("DatafileLoader")(own("retry_datafile_schema"));
  // This load runs outside pyhelp::attempt, so an error from it reaches the caller, unlike errors
  // in the later forms.
  if (py::len(words) == 0) {
    runtime.attr("retry_data") = loader.attr("load")(py::dict());
    return;
  }
  // A lone word such as retry.yaml has no "=", so it fails here and falls through to the file
  // search.
  if (load_key_values(runtime, loader, words)) return;
  py::object file = take_yaml_file(words);
  py::object err = pyhelp::attempt([&] {
    // When a file was found, only that file is loaded and the remaining words are not read.
    py::object mapping =
        file.is_none() ? own("load_dict_from_cli")(words, py::arg("process_values") = true)
                       : own("load_dict_from_yaml")(py::arg("loadable") = file);
    runtime.attr("retry_data") = loader.attr("load")(mapping);
  }).error;
  // A failed load leaves runtime.retry_data unassigned by this method, and the job goes on.
  if (!err.is_none()) own.logger().attr("debug")("Invalid retry cli argument: %s", err);
}

}  // namespace
}  // namespace runner

PYGLUE_MODULE(retry, m) {
  using namespace runner;
  pyglue::module_setup(m);
  own.bind(m);
  // Must come before the class is built, since RetryPlugin takes its base from
  // m.attr("BasePlugin").
  pyhelp::bind(m, {uses::BasePlugin, uses::DatafileLoader, uses::retry_datafile_schema,
                   uses::load_dict_from_cli, uses::load_dict_from_yaml});
  m.attr("logger") = pyglue::logger(runner::kModule);
  // Publishing the function on the module is what lets load_key_values find it through
  // own("format_value").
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
