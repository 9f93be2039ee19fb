// The framework configuration: nested mappings read with dotted keys, loaded from YAML.
#include "framework/fwglue.hpp"

namespace framework {
namespace {

// A unique object compared by identity, so that a stored None can be told from an absent key. The
// static handle makes each call return the same object, which those comparisons depend on.
py::object missing() {
  static py::handle sentinel = pyglue::keep(imp("builtins").attr("object")());
  return py::reinterpret_borrow<py::object>(sentinel);
}

// Walks "a.b.c" through nested mappings; `missing()` when any level is absent.
py::object lookup(py::object self, const std::string& key) {
  // Taken from dict itself because Configuration overrides `get` with configuration_get, which
  // calls this function; going through self's own `get` would recurse without end.
  py::object dict_get = imp("builtins").attr("dict").attr("get");
  py::object direct = dict_get(self, key, missing());
  // The undivided key is tried first, so an entry stored literally under "a.b" wins over `b`
  // inside `a`.
  if (!direct.is(missing())) return direct;
  py::object node = self;
  size_t start = 0;
  while (true) {
    // For "a.b" the first round finds the dot at 1, takes "a" and moves start to 2; the second
    // finds no dot, takes "b" and returns its value.
    size_t dot = key.find('.', start);
    std::string part =
        key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // A plain value in the middle of the path counts as absent: with a = 3, looking up "a.b" gives
    // missing().
    if (!py::isinstance<py::dict>(node)) return missing();
    py::dict d = node.cast<py::dict>();
    if (!d.contains(part)) return missing();
    node = d[py::str(part)];
    if (dot == std::string::npos) return node;
    start = dot + 1;
  }
}

// Reads a YAML mapping file; errors name the file.
py::dict read_yaml_file(py::object path) {
  py::object yaml = imp("yaml");
  // CSafeLoader exists only where PyYAML was built with libyaml; otherwise the pure Python loader
  // serves.
  py::object loader = attr_or(yaml, "CSafeLoader", yaml.attr("SafeLoader"));
  py::object data;
  try {
    data = pyhelp::with_file(pyhelp::open_text(path, "r", "utf-8"), [&](py::object fh) {
      return py::object(yaml.attr("load")(fh, py::arg("Loader") = loader));
    });
  } catch (py::error_already_set& e) {
    if (!pyglue::is_ordinary(e)) throw;
    throw py::value_error("cannot read configuration file " + py::str(path).cast<std::string>() +
                          ": " + py::str(e.value()).cast<std::string>());
  }
  // An empty file loads as None and counts as an empty mapping, so merging it changes nothing.
  if (data.is_none()) return py::dict();
  if (!py::isinstance<py::dict>(data))
    throw py::value_error("configuration file " + py::str(path).cast<std::string>() +
                          " does not hold a mapping");
  return data.cast<py::dict>();
}

// Changes `into` in place. Merging {a: {y: 3}, b: 4} into {a: {x: 1, y: 2}} gives {a: {x: 1, y:
// 3}, b: 4}.
void merge(py::dict into, py::dict from) {
  for (auto item : from) {
    py::object k = py::reinterpret_borrow<py::object>(item.first);
    py::object v = py::reinterpret_borrow<py::object>(item.second);
    // Recursion needs a mapping on both sides; in every other case the new value replaces the old
    // one whole, even a mapping by a scalar.
    if (py::isinstance<py::dict>(v) && into.contains(k) && py::isinstance<py::dict>(into[k])) {
      merge(into[k].cast<py::dict>(), v.cast<py::dict>());
    } else {
      // The value is stored without copying, so a nested mapping taken over here is shared with
      // `from`, and later merges into it show on both sides.
      into[k] = v;
    }
  }
}

// ---------------------------------------------------------------- Configuration

py::object configuration_get(py::object self, std::string key, py::object dflt) {
  // The default stands in only for an absent key; a stored None comes back as None.
  py::object v = lookup(self, key);
  return v.is(missing()) ? dflt : v;
}

void configuration_set(py::object self, std::string key, py::object value) {
  // set_dotted replaces a value that is in the way: with a = 3, setting "a.b" turns `a` into a
  // mapping that holds `b`.
  set_dotted(self.cast<py::dict>(), key, value);
}

void configuration_update_from(py::object self, py::dict data) { merge(self.cast<py::dict>(), data); }

void configuration_load(py::object self, py::object path) {
  // The file is read in full before anything is merged, so a failed read leaves both the values
  // and `files` as they were.
  py::dict data = read_yaml_file(path);
  merge(self.cast<py::dict>(), data);
  self.attr("files").attr("append")(imp("os").attr("fspath")(path));
}

// This also drops the built-in defaults, which are merged in only when the module is set up.
void configuration_reset(py::object self) {
  self.attr("clear")();
  self.attr("files") = py::list();
}

// `files` is an attribute, not an entry, so it never shows up as a configuration key.
void configuration_init(py::object self) { self.attr("files") = py::list(); }

void build_configuration(py::module_& m) {
  py::object dict_type = imp("builtins").attr("dict");
  // Deriving from dict lets lookup, merge and set_dotted treat the object as the top-level
  // mapping.
  pyglue::ClassBuilder b(m, "Configuration", py::make_tuple(dict_type), py::object(), py::dict(),
                         "vornik.configuration");
  b.doc("The framework configuration: nested mappings; `get` takes dotted keys.");
  b.def("get", &configuration_get, "(self, key, default=None)",
        "The value under a dotted key, else `default`.", py::arg("key"),
        py::arg("default") = py::none());
  b.def("set", &configuration_set, "(self, key, value)",
        "Sets the value under a dotted key, making the levels it needs.", py::arg("key"),
        py::arg("value"));
  b.def("update_from", &configuration_update_from, "(self, data)",
        "Merges a mapping in, nested mappings key by key.", py::arg("data"));
  b.def("load", &configuration_load, "(self, path)",
        "Merges the YAML mapping of a file in; errors name the file.", py::arg("path"));
  b.def("reset", &configuration_reset, "(self)", "Forgets every value and file.");
  b.def("__init__", &configuration_init, "(self)");
}

// Built-in values, under whatever the user's file sets (merged key by key): the values of
// environment variables named like secrets stay out of the environment record.
py::dict built_in_defaults() {
  py::dict defaults;
  py::dict env;
  env["hide_pattern"] = "(?i).*(PASSWORD|PASSWD|TOKEN|SECRET|KEY|CREDENTIAL|AUTH)";
  py::dict secrets;
  secrets["env"] = env;
  defaults["secrets"] = secrets;
  return defaults;
}

// The process's configuration: the defaults, then the file VORNIK_CONFIGURATION names.
void bind_configuration(py::module_& m) {
  py::dict defaults = built_in_defaults();
  m.attr("DEFAULTS") = defaults;
  py::object cfg = m.attr("Configuration")();
  // The deep copy keeps DEFAULTS apart: merge stores nested mappings uncopied, so a later `set` or
  // `load` under "secrets" would otherwise alter DEFAULTS too.
  merge(cfg.cast<py::dict>(), imp("copy").attr("deepcopy")(defaults).cast<py::dict>());
  py::object environ = imp("os").attr("environ");
  py::object path = environ.attr("get")("VORNIK_CONFIGURATION");
  // An unset or empty variable means defaults only. An error from reading the file is not caught
  // here.
  if (truthy(path)) cfg.attr("load")(path);
  m.attr("configuration") = cfg;
}

}  // namespace
}  // namespace framework

PYGLUE_MODULE(_configuration, m) {
  using namespace framework;
  pyglue::module_setup(m);
  build_configuration(m);
  pyglue::def(m, "read_yaml_file", &read_yaml_file, "(path)",
              "The mapping of a YAML file; a clear error names the file.", py::arg("path"));
  pyglue::def(m, "merge", &merge, "(into, data)",
              "Merges `data` into `into`, nested mappings key by key.", py::arg("into"),
              py::arg("data"));
  // Must follow build_configuration, since it creates its object from the module's
  // `Configuration`.
  bind_configuration(m);
}
