// Mapping helpers.
#include "framework/fwglue.hpp"

namespace framework {
namespace {

// Framework names this file uses, looked up at each use.
namespace uses {
constexpr pyhelp::Name read_yaml_file{"vornik.configuration._configuration", "read_yaml_file"};
}  // namespace uses

// Tests against the abstract class, so dict subclasses and other registered mapping types count
// too, not just plain dict.
bool is_mapping(py::handle v) { return py::isinstance(v, imp("collections.abc").attr("Mapping")); }

// The recursion goes down only where both sides hold a mapping under the same key; in every other
// case the incoming value replaces the old one. {'a': {'x': 1}} updated with {'a': {'y': 2}} gives
// {'a': {'x': 1, 'y': 2}}, but updated with {'a': 5} gives {'a': 5}.
py::object recursive_update(py::object into, py::object from) {
  for (auto k : from.attr("keys")()) {
    py::object key = py::reinterpret_borrow<py::object>(k);
    py::object v = from[key];
    if (is_mapping(v) && into.contains(key) && is_mapping(into[key])) {
      recursive_update(into[key], v);
    } else {
      // No copy is made here, so a nested mapping taken over whole is the same object on both
      // sides.
      into[key] = v;
    }
  }
  return into;
}

py::object recursive_cast(py::object value, py::object type) {
  if (is_mapping(value)) {
    py::dict out;
    for (auto k : value.attr("keys")()) {
      py::object key = py::reinterpret_borrow<py::object>(k);
      out[key] = recursive_cast(value[key], type);
    }
    // `type` is called with one finished dict whose values are already converted, so it must
    // accept a mapping as its sole argument.
    return type(out);
  }
  if (py::isinstance<py::list>(value)) {
    py::list out;
    for (auto v : value) out.append(recursive_cast(py::reinterpret_borrow<py::object>(v), type));
    return out;
  }
  // Values other than mappings and lists come back as the same object.
  return value;
}

py::object load_dict_from_yaml(py::object loadable) {
  return uses::read_yaml_file(loadable);
}

// "a=1,b.c=x" -> {'a': '1', 'b': {'c': 'x'}}; values stay texts.
py::dict load_dict_from_kv_string(std::string text, std::string sep) {
  // An empty separator matches at every position and would not move `start` forward, so the loop
  // would never end.
  if (sep.empty()) throw py::value_error("load_dict_from_kv_string: empty separator");
  py::dict out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    std::string item =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Past the last item `start` goes beyond the text size, which ends the loop: for "a=1,b.c=x"
    // it runs 0, 4, 10.
    start = end == std::string::npos ? text.size() + 1 : end + sep.size();
    // Blank items are skipped, so a trailing or doubled separator is harmless.
    if (item.find_first_not_of(" \t") == std::string::npos) continue;
    // Only the first '=' splits: "a=b=c" gives the key "a" and the value "b=c".
    size_t eq = item.find('=');
    if (eq == std::string::npos) throw py::value_error("not a key=value pair: '" + item + "'");
    std::string key = item.substr(0, eq);
    py::str value(item.substr(eq + 1));
    // Only the key is trimmed; blanks around the value stay part of it.
    key.erase(0, key.find_first_not_of(" \t"));
    key.erase(key.find_last_not_of(" \t") + 1);
    if (key.empty()) throw py::value_error("empty key in '" + item + "'");
    set_dotted(out, key, value);
  }
  return out;
}

}  // namespace
}  // namespace framework

PYGLUE_MODULE(dicts, m) {
  using namespace framework;
  pyglue::module_setup(m);
  pyglue::def(m, "recursive_update", &recursive_update, "(into, data)",
              "Updates `into` with `data` in place, nested mappings key by key; returns `into`.",
              py::arg("into"), py::arg("data"));
  pyglue::def(m, "recursive_cast", &recursive_cast, "(value, type=dict)",
              "A copy in which every nested mapping is made of `type`.", py::arg("value"),
              py::arg("type") = imp("builtins").attr("dict"));
  pyglue::def(m, "load_dict_from_yaml", &load_dict_from_yaml, "(loadable)",
              "The mapping held by a YAML file.", py::arg("loadable"));
  pyglue::def(m, "load_dict_from_kv_string", &load_dict_from_kv_string, "(text, sep=',')",
              "A mapping from 'key=value' pairs; dotted keys nest.", py::arg("text"),
              py::arg("sep") = ",");
}
