// The manifest tool's argument handling: script arguments from a manifest, words from the
// command line, and the option text a job command is given.
//
// Argument names are kept without their leading dashes ("suite-name"); the text written for a
// job command has the option form that command accepts: "-suite_name value" unless the current
// form ("--suite-name value") is selected, as "vornik run job" selects it.
#include <string>

#include "framework/fwglue.hpp"

namespace framework {
namespace {

std::string type_name(py::handle value) {
  return py::str(py::type::of(value).attr("__name__")).cast<std::string>();
}

std::string shown(py::handle value) { return py::repr(value).cast<std::string>(); }

bool is_mapping(py::handle value) {
  return py::isinstance(value, imp("collections.abc").attr("Mapping"));
}

// "--name" and "-name" both name the argument "name".
py::str bare_name(py::handle key) {
  if (!py::isinstance<py::str>(key))
    throw py::type_error("argument name " + shown(key) + " is not text");
  std::string name = key.cast<std::string>();
  std::string bare = name.substr(std::min(name.find_first_not_of('-'), name.size()));
  if (bare.empty()) throw py::value_error("argument name " + shown(key) + " names nothing");
  return py::str(bare);
}

void merge_mapping(py::dict into, py::handle mapping) {
  for (py::handle key : mapping) into[bare_name(key)] = mapping[key];
}

// The script arguments of a manifest or profile, and its words for the end of the command line.
// A mapping gives arguments; a list gives arguments from its mappings and words from its texts.
py::tuple normalize_arguments(py::object arguments) {
  py::dict args;
  py::list words;
  if (arguments.is_none()) return py::make_tuple(args, words);
  if (is_mapping(arguments)) {
    merge_mapping(args, arguments);
    return py::make_tuple(args, words);
  }
  if (!py::isinstance<py::list>(arguments) && !py::isinstance<py::tuple>(arguments))
    throw py::type_error("script arguments must be a mapping or a list, not " +
                         type_name(arguments) + ": " + shown(arguments));
  for (py::handle item : arguments) {
    if (is_mapping(item))
      merge_mapping(args, item);
    else if (py::isinstance<py::str>(item))
      words.append(item);
    else
      throw py::type_error("script argument list entry " + shown(item) +
                           " is neither a mapping nor a word");
  }
  return py::make_tuple(args, words);
}

bool is_option(const std::string& word) { return word.size() > 1 && word[0] == '-'; }

// "--name value", "--name=value" and a bare "--flag" (true); the last of a repeated name wins.
py::dict parse_cli_args(py::object words) {
  py::dict parsed;
  py::list all(words);
  size_t n = all.size();
  for (size_t i = 0; i < n; ++i) {
    py::object item = all[i];
    if (!py::isinstance<py::str>(item))
      throw py::type_error("command-line word " + shown(item) + " is not text");
    std::string word = item.cast<std::string>();
    if (!is_option(word))
      throw py::value_error("unexpected command-line word " + shown(item) +
                            ": job arguments are options, such as --name value");
    size_t eq = word.find('=');
    if (eq != std::string::npos) {
      parsed[bare_name(py::str(word.substr(0, eq)))] = py::str(word.substr(eq + 1));
      continue;
    }
    py::str name = bare_name(item);
    if (i + 1 < n && py::isinstance<py::str>(all[i + 1]) &&
        !is_option(py::object(all[i + 1]).cast<std::string>())) {
      parsed[name] = all[i + 1];
      ++i;
    } else {
      parsed[name] = py::bool_(true);
    }
  }
  return parsed;
}

// The command line wins over the manifest.
py::dict combine_cli_args_and_script_arguments(py::object parsed, py::object script_arguments) {
  py::dict out;
  merge_mapping(out, script_arguments);
  merge_mapping(out, parsed);
  return out;
}

// One word per option and value, shell-quoted and joined by spaces: true is a bare flag, false
// and none leave the option out, a list gives its elements after the option. `legacy_cli` is the
// form's setting as the job command will see it (a flag, or the text of VORNIK_LEGACY_CLI); none
// means this process's own, which a child inherits.
py::str generate_argument_string(py::object arguments, py::object legacy_cli) {
  bool legacy = legacy_cli.is_none() ? legacy_cli_setting() : legacy_cli_value(legacy_cli);
  py::list words;
  for (py::handle key : arguments) {
    py::object value = arguments[key];
    py::str option(option_word(bare_name(key).cast<std::string>(), legacy));
    if (value.is_none() || (py::isinstance<py::bool_>(value) && !value.cast<bool>())) continue;
    words.append(option);
    if (py::isinstance<py::bool_>(value)) continue;
    if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
      for (py::handle v : value) words.append(py::str(v));
    } else {
      words.append(py::str(value));
    }
  }
  return imp("shlex").attr("join")(words);
}

}  // namespace
}  // namespace framework

PYGLUE_MODULE(manifest, m) {
  using namespace framework;
  pyglue::module_setup(m);
  pyglue::def(m, "normalize_arguments", normalize_arguments, "(arguments)",
              "(script arguments, words to append) of a manifest's or profile's `arguments`.",
              py::arg("arguments"));
  pyglue::def(m, "parse_cli_args", parse_cli_args, "(words)",
              "The options among the command-line words, by name without dashes.",
              py::arg("words"));
  pyglue::def(m, "combine_cli_args_and_script_arguments", combine_cli_args_and_script_arguments,
              "(parsed, script_arguments)",
              "The script arguments updated with the command line's, which win.", py::arg("parsed"),
              py::arg("script_arguments"));
  pyglue::def(m, "generate_argument_string", generate_argument_string,
              "(arguments, legacy_cli=None)",
              "The arguments as shell-quoted option words of the job command's option form: "
              "legacy unless `legacy_cli` (none: VORNIK_LEGACY_CLI, else the configuration key "
              "cli.legacy) selects the current one.",
              py::arg("arguments"), py::arg("legacy_cli") = py::none());
}
