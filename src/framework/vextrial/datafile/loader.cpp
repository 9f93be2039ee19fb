// Checks a data mapping against a schema (see the schema module) and fills in its defaults.
#include <string>

#include "pyglue/pyglue.hpp"

namespace framework {
namespace {

// Turns a caller's mapping into a complete one that follows the schema stored on the loader
// object. load first rejects keys the schema lacks, then walks the schema: a key that was given
// goes through check, and a missing one gets a deep copy of its default. check picks its tests by
// the rule's type and hands back the value to store. A failure leaves as a Python ValueError or
// TypeError before the result dict is returned, so callers get no half-filled mapping.
[[noreturn]] void bad(const std::string& key, const std::string& what, py::handle value) {
  throw py::value_error("'" + key + "' " + what + ", got " + py::repr(value).cast<std::string>());
}

bool is_bool(py::handle v) { return PyBool_Check(v.ptr()); }
// Python's bool derives from int, so PyLong_Check accepts True; without the second test True would
// pass as the integer 1.
bool is_int(py::handle v) { return PyLong_Check(v.ptr()) && !is_bool(v); }
bool is_number(py::handle v) { return is_int(v) || PyFloat_Check(v.ptr()); }

std::string lower(py::handle text) { return py::str(text).attr("lower")().cast<std::string>(); }

void check_min(const std::string& key, py::dict rule, py::handle value) {
  if (!rule.contains("min")) return;
  py::object lo = rule["min"];
  // The bound is inclusive: with min 0, a value of 0 passes and -1 is refused.
  if (py::bool_(value < lo)) bad(key, "must be at least " + py::str(lo).cast<std::string>(), value);
}

py::object check(const std::string& key, py::dict rule, py::object value) {
  std::string type = rule.contains("type") ? rule["type"].cast<std::string>() : "";
  if (type == "integer") {
    if (!is_int(value)) bad(key, "must be an integer", value);
    check_min(key, rule, value);
  } else if (type == "number") {
    if (!is_number(value)) bad(key, "must be a number", value);
    check_min(key, rule, value);
  } else if (type == "list") {
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr()))
      bad(key, "must be a list", value);
    // A list is taken as the same object, not copied, while a tuple becomes a new list, so the
    // result holds a list either way.
    py::list items(value);
    bool texts = rule.contains("items") && rule["items"].cast<std::string>() == "text";
    for (auto item : items) {
      if (texts && !py::isinstance<py::str>(item)) bad(key, "must hold texts only", value);
      if (rule.contains("choices")) {
        bool found = false;
        // Both sides are compared as lower-case text, so "Failed" matches "failed"; the item keeps
        // its own spelling in the result.
        for (auto c : py::iterable(rule["choices"])) found = found || lower(c) == lower(item);
        if (!found) {
          bad(key, "may hold only " + py::str(py::list(rule["choices"])).cast<std::string>(),
              value);
        }
      }
    }
    return items;
  } else if (!type.empty()) {
    throw py::value_error("schema rule for '" + key + "' has an unknown type '" + type + "'");
  }
  return value;
}

py::object load(py::object self, py::object data) {
  py::dict schema = self.attr("schema");
  if (data.is_none()) data = py::dict();
  if (!PyDict_Check(data.ptr()) && !py::hasattr(data, "keys")) {
    throw py::type_error("data must be a mapping, got " + py::repr(data).cast<std::string>());
  }
  py::dict given(data);
  for (auto item : given) {
    if (!py::isinstance<py::str>(item.first) || !schema.contains(item.first)) {
      std::string allowed = py::str(", ").attr("join")(schema).cast<std::string>();
      throw py::value_error("unknown key " + py::repr(item.first).cast<std::string>() +
                            " (allowed: " + allowed + ")");
    }
  }
  py::object deepcopy = py::module_::import("copy").attr("deepcopy");
  py::dict out;
  for (auto item : schema) {
    std::string key = item.first.cast<std::string>();
    py::dict rule = py::reinterpret_borrow<py::dict>(item.second);
    // A key given as None counts as given: {"retries": None} fails the integer check instead of
    // getting the default 3.
    if (given.contains(key)) {
      out[key.c_str()] = check(key, rule, given[key.c_str()]);
    } else {
      py::object dflt = rule.contains("default") ? py::object(rule["default"]) : py::none();
      // Defaults do not pass through check, so a tuple is made a list here too: ("failed",
      // "errored") comes out as ["failed", "errored"].
      if (PyTuple_Check(dflt.ptr())) dflt = py::list(dflt);
      // The deep copy keeps a caller that changes a returned default from changing the schema that
      // later loads read.
      out[key.c_str()] = deepcopy(dflt);
    }
  }
  return out;
}

}  // namespace
}  // namespace framework

PYGLUE_MODULE(loader, m) {
  using namespace framework;
  pyglue::module_setup(m);
  pyglue::ClassBuilder b(m, "DatafileLoader");
  b.doc("Validates a mapping against a schema and completes it with the schema's defaults.");
  b.def(
      "__init__", [](py::object self, py::dict schema) { self.attr("schema") = schema; },
      "(self, schema)", "", py::arg("schema"));
  b.def("load", load, "(self, data)",
        "A new mapping holding every key of the schema: the given values, checked, and the "
        "defaults of the others. Raises ValueError or TypeError naming what is wrong.",
        py::arg("data"));
}
