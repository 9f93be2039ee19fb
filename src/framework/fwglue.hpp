// Small helpers shared by the framework stand-ins; the interpreter's idioms are pyhelp's.
#pragma once

#include <string>

#include "framework/pyhelp.hpp"
#include "pyglue/pyglue.hpp"

namespace framework {

// Framework names this file uses, looked up at each use (apart from the tables of the files
// that include it).
namespace glue::uses {
constexpr pyhelp::Name configuration{"vornik.configuration", "configuration"};
}  // namespace glue::uses

using pyhelp::attr_or;
using pyhelp::from_import;
using pyhelp::imp;
using pyhelp::import_file;
using pyhelp::truthy;

// The run argument `name` of the run-time, none when absent.
inline py::object run_arg(py::handle runtime, const char* name) {
  if (runtime.is_none()) return py::none();
  py::object args = attr_or(runtime, "args");
  if (args.is_none()) return py::none();
  return attr_or(args, name);
}

// The words of a command line: `argv`, or when it is none the process's arguments after the
// program name.
inline py::list command_words(py::object argv) {
  if (!argv.is_none()) return py::list(argv);
  return py::list(py::list(imp("sys").attr("argv"))[py::slice(1, std::nullopt, 1)]);
}

// Sets "a.b.c" in nested mappings, making (or replacing with) a mapping at each level above.
inline void set_dotted(py::dict node, const std::string& key, py::object value) {
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    if (dot == std::string::npos) {
      node[py::str(key.substr(start))] = value;
      return;
    }
    py::str part(key.substr(start, dot - start));
    if (!node.contains(part) || !py::isinstance<py::dict>(node[part])) node[part] = py::dict();
    node = node[part].cast<py::dict>();
    start = dot + 1;
  }
}

// A class operation `configure_parser(parser, legacy_cli=True)`.
template <class F>
void def_configure_parser(pyglue::ClassBuilder& b, F&& f, const std::string& doc = "") {
  b.def_classmethod("configure_parser", std::forward<F>(f), "(cls, parser, legacy_cli=True)", doc,
                    py::arg("parser"), py::arg("legacy_cli") = true);
}

// The option word of one form: "-words_joined" (legacy) or "--words-joined".
inline std::string option_word(const std::string& words, bool legacy) {
  std::string out = legacy ? "-" : "--";
  for (char c : words) out += legacy ? (c == '-' ? '_' : c) : (c == '_' ? '-' : c);
  return out;
}

// Whether a setting of the option form (the text of VORNIK_LEGACY_CLI, or the configuration
// key cli.legacy) keeps the legacy form: "0", "false", "no", "off" and "" select the current one.
inline bool legacy_cli_value(py::handle value) {
  if (py::isinstance<py::str>(value)) {
    std::string s = py::str(value.attr("strip")().attr("lower")());
    return !(s == "0" || s == "false" || s == "no" || s == "off" || s.empty());
  }
  return truthy(value);
}

// The option form of this process's command line: VORNIK_LEGACY_CLI, else cli.legacy of the
// framework configuration, else the legacy form.
inline bool legacy_cli_setting() {
  py::object value = imp("os").attr("environ").attr("get")("VORNIK_LEGACY_CLI");
  if (value.is_none())
    value = glue::uses::configuration.get().attr("get")("cli.legacy", true);
  return legacy_cli_value(value);
}

}  // namespace framework
