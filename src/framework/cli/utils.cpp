// Reading mappings given on the command line.
#include "framework/fwglue.hpp"

namespace framework {
namespace {

// Framework names this file uses, looked up at each use.
namespace uses {
constexpr pyhelp::Name download_file_contents{"vornik.jobrig.utils", "download_file_contents"};
constexpr pyhelp::Name read_yaml_file{"vornik.configuration._configuration", "read_yaml_file"};
constexpr pyhelp::Name recursive_update{"vornik.utils.dicts", "recursive_update"};
}  // namespace uses

bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// One text: JSON, base64 of JSON, a web address, a file path, or key=value.
py::dict one(const std::string& text, bool process_values) {
  // A text is tried as one form after another, and the first form whose test holds decides how it
  // is read, so the order of the blocks below is part of the behaviour.
  py::object json = imp("json");
  std::string t = text;
  // Only leading blanks go, so the value in "k=v " keeps its trailing one.
  t.erase(0, t.find_first_not_of(" \t\n"));
  auto as_dict = [&](py::object v) -> py::dict {
    if (!py::isinstance<py::dict>(v))
      throw py::value_error("not a mapping: " + py::repr(py::str(text)).cast<std::string>());
    return v.cast<py::dict>();
  };
  // A leading brace commits the text to JSON: a parse failure is reported at once, and no later
  // form is tried.
  if (starts_with(t, "{")) {
    try {
      return as_dict(json.attr("loads")(t));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;
      throw py::value_error("invalid JSON in " + py::repr(py::str(text)).cast<std::string>() +
                            ": " + py::str(e.value()).cast<std::string>());
    }
  }
  // Tested before key=value because the query of an address may hold "=".
  if (starts_with(t, "http://") || starts_with(t, "https://")) {
    py::object body = uses::download_file_contents(py::arg("url") = t);
    py::object data = imp("yaml").attr("safe_load")(body);
    return as_dict(data.is_none() ? py::dict() : data);
  }
  py::object os = imp("os");
  // An existing file wins over the forms below, so a file named "a=1" is read rather than split.
  if (truthy(os.attr("path").attr("isfile")(t))) {
    py::dict d = uses::read_yaml_file(t);
    return d;
  }
  // Base64 of JSON before key=value: its padding holds "=".
  try {
    // With validate, characters outside the base64 alphabet raise an error instead of being
    // dropped, so ordinary text falls through to key=value.
    py::object raw = imp("base64").attr("b64decode")(py::str(t), py::arg("validate") = true);
    // Base64 of a JSON list still ends in the "not a mapping" error: as_dict throws
    // py::value_error, which the handler for error_already_set does not catch.
    return as_dict(json.attr("loads")(raw.attr("decode")("utf-8")));
  } catch (py::error_already_set& e) {
    if (!pyglue::is_ordinary(e)) throw;
  }
  // The first "=" splits, so "a=b=c" gives key "a" and value "b=c". An empty key is refused, an
  // empty value is accepted, and dots in the key are not split.
  if (t.find('=') != std::string::npos && !starts_with(t, "=")) {
    size_t eq = t.find('=');
    py::dict d;
    py::object value = py::str(t.substr(eq + 1));
    if (process_values) {
      // The value as YAML reads a scalar ("3" -> 3, "true" -> True); anything else stays text.
      py::object yaml = imp("yaml");
      py::object loader = attr_or(yaml, "CSafeLoader", yaml.attr("SafeLoader"));
      py::object read;
      py::object err =
          pyhelp::attempt([&] { read = yaml.attr("load")(value, py::arg("Loader") = loader); }).error;
      // "[1, 2]", "{a: 1}", "null" and text that YAML rejects all keep their original characters.
      if (err.is_none() && !read.is_none() && !py::isinstance<py::dict>(read) &&
          !py::isinstance<py::list>(read))
        value = read;
    }
    d[py::str(t.substr(0, eq))] = value;
    return d;
  }
  throw py::value_error("cannot read a mapping from " +
                        py::repr(py::str(text)).cast<std::string>() +
                        ": not JSON, base64 JSON, a web address, an existing file or key=value");
}

py::dict load_dict_from_cli(py::object values, bool process_values) {
  py::dict out;
  if (values.is_none()) return out;
  py::list items;
  // A string is itself iterable, so turning it into a list directly would give single characters.
  if (py::isinstance<py::str>(values))
    items.append(values);
  else
    items = py::list(values);
  py::object update = uses::recursive_update.get();
  for (auto v : items) {
    // Mappings already built are merged as they are; everything else is parsed from its text form.
    if (py::isinstance<py::dict>(v))
      update(out, v);
    else
      update(out, one(py::str(v), process_values));
  }
  return out;
}

}  // namespace
}  // namespace framework

PYGLUE_MODULE(utils, m) {
  using namespace framework;
  pyglue::module_setup(m);
  pyglue::def(m, "load_dict_from_cli", &load_dict_from_cli, "(values, process_values=False)",
              "One mapping from a text or a list of texts, each JSON, base64 JSON, a web address, "
              "a YAML/JSON file path or key=value; later texts update earlier ones. With "
              "process_values, a key=value value that YAML reads as a scalar becomes that scalar.",
              py::arg("values"), py::arg("process_values") = false);
}
