// Record values between Python objects and the JSON text of the report wire.
#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <string>

#include "pyglue/pyglue.hpp"

namespace framework::reporter {

using json = nlohmann::ordered_json;

inline constexpr int kMaxDepth = 200;

struct Types {
  py::handle result;    // vornik.results.TestResult
  py::handle tid;       // vornik.results.context.TestableId
  py::handle purepath;  // pathlib.PurePath
  py::handle mapping;   // collections.abc.Mapping
  py::handle make_result;
  py::handle path;      // pathlib.Path
  py::handle fromtimestamp;
  py::handle record;    // the record class
};

inline Types& types() {
  static Types t;
  return t;
}

inline void init_types() {
  Types& t = types();
  if (t.result) return;
  py::module_ results = py::module_::import("vornik.results._results");
  t.result = pyglue::keep(results.attr("TestResult"));
  t.make_result = pyglue::keep(results.attr("_make_result"));
  t.tid = pyglue::keep(py::module_::import("vornik.results.context").attr("TestableId"));
  py::module_ pathlib = py::module_::import("pathlib");
  t.purepath = pyglue::keep(pathlib.attr("PurePath"));
  t.path = pyglue::keep(pathlib.attr("Path"));
  t.mapping = pyglue::keep(py::module_::import("collections.abc").attr("Mapping"));
  t.fromtimestamp =
      pyglue::keep(py::module_::import("datetime").attr("datetime").attr("fromtimestamp"));
}

inline void encode_text(std::string& out, const char* s, Py_ssize_t n) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  const char* run = s;
  for (Py_ssize_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, s + i);
    run = s + i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
  }
  out.append(run, s + n);
  out.push_back('"');
}

inline void encode_str(std::string& out, PyObject* s) {
  Py_ssize_t n;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (p) {
    encode_text(out, p, n);
    return;
  }
  // Lone surrogates have no UTF-8 form: escape them rather than lose the record.
  PyErr_Clear();
  py::object b = py::reinterpret_steal<py::object>(
      PyUnicode_AsEncodedString(s, "utf-8", "backslashreplace"));
  if (!b) throw py::error_already_set();
  encode_text(out, PyBytes_AS_STRING(b.ptr()), PyBytes_GET_SIZE(b.ptr()));
}

inline void encode_text_form(std::string& out, PyObject* obj) {
  py::object s = py::reinterpret_steal<py::object>(PyObject_Str(obj));
  if (!s) throw py::error_already_set();
  encode_str(out, s.ptr());
}

inline void encode(std::string& out, PyObject* obj, int depth = 0);

inline void encode_tagged(std::string& out, const char* tag, const char* key, PyObject* value) {
  out += "{\"$vornik\":\"";
  out += tag;
  out += "\",\"";
  out += key;
  out += "\":";
  encode_text_form(out, value);
  out.push_back('}');
}

inline void encode_dict_items(std::string& out, PyObject* dict, int depth) {
  out.push_back('{');
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  bool first = true;
  while (PyDict_Next(dict, &pos, &k, &v)) {
    if (!first) out.push_back(',');
    first = false;
    if (PyUnicode_Check(k))
      encode_str(out, k);
    else
      encode_text_form(out, k);
    out.push_back(':');
    encode(out, v, depth + 1);
  }
  out.push_back('}');
}

inline void encode(std::string& out, PyObject* obj, int depth) {
  if (depth > kMaxDepth) throw py::value_error("report record value nested too deeply (or it contains itself)");
  Types& t = types();
  if (obj == Py_None) {
    out += "null";
  } else if (PyBool_Check(obj)) {
    out += obj == Py_True ? "true" : "false";
  } else if (PyUnicode_Check(obj)) {
    encode_str(out, obj);
  } else if (PyLong_Check(obj)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow == 0 && !(v == -1 && PyErr_Occurred())) {
      out += std::to_string(v);
    } else {
      PyErr_Clear();
      py::object s = py::reinterpret_steal<py::object>(PyObject_Str(obj));
      if (!s) throw py::error_already_set();
      out += "{\"$vornik\":\"int\",\"text\":";
      encode_str(out, s.ptr());
      out.push_back('}');
    }
  } else if (PyFloat_Check(obj)) {
    double d = PyFloat_AS_DOUBLE(obj);
    if (std::isfinite(d)) {
      char* s = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
      if (!s) throw py::error_already_set();
      out += s;
      PyMem_Free(s);
    } else {
      encode_tagged(out, "float", "text", obj);
    }
  } else if (PyDict_Check(obj)) {
    if (PyDict_GetItemString(obj, "$vornik")) {
      // A user mapping that happens to hold our tag key is wrapped, so it is not taken for one.
      out += "{\"$vornik\":\"dict\",\"items\":";
      encode_dict_items(out, obj, depth);
      out.push_back('}');
    } else {
      encode_dict_items(out, obj, depth);
    }
  } else if (PyList_Check(obj) || PyTuple_Check(obj)) {
    PyObject* fast = obj;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
    out.push_back('[');
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (i) out.push_back(',');
      encode(out, PySequence_Fast_GET_ITEM(fast, i), depth + 1);
    }
    out.push_back(']');
  } else if (PyObject_IsInstance(obj, t.result.ptr()) == 1) {
    py::handle h(obj);
    out += "{\"$vornik\":\"result\",\"name\":";
    encode_text_form(out, obj);
    out += ",\"reason\":";
    encode(out, py::getattr(h, "reason", py::none()).ptr(), depth + 1);
    out += ",\"data\":";
    encode(out, py::getattr(h, "data", py::none()).ptr(), depth + 1);
    out.push_back('}');
  } else if (PyObject_IsInstance(obj, t.tid.ptr()) == 1) {
    encode_tagged(out, "tid", "text", obj);
  } else if (PyObject_IsInstance(obj, t.purepath.ptr()) == 1) {
    encode_tagged(out, "path", "path", obj);
  } else if (PyObject_IsInstance(obj, t.mapping.ptr()) == 1) {
    py::dict d(py::reinterpret_borrow<py::object>(obj));
    encode(out, d.ptr(), depth);
  } else {
    if (PyErr_Occurred()) throw py::error_already_set();
    encode_text_form(out, obj);
  }
}

inline py::object decode(const json& v);

inline py::dict decode_dict(const json& v) {
  py::dict d;
  for (auto it = v.begin(); it != v.end(); ++it) d[py::str(it.key())] = decode(it.value());
  return d;
}

inline py::object decode(const json& v) {
  Types& t = types();
  switch (v.type()) {
    case json::value_t::null: return py::none();
    case json::value_t::boolean: return py::bool_(v.get<bool>());
    case json::value_t::number_integer: return py::int_(v.get<long long>());
    case json::value_t::number_unsigned: return py::int_(v.get<unsigned long long>());
    case json::value_t::number_float: return py::float_(v.get<double>());
    case json::value_t::string: return py::str(v.get_ref<const std::string&>());
    case json::value_t::array: {
      py::list l(v.size());
      std::size_t i = 0;
      for (const auto& x : v) l[i++] = decode(x);
      return l;
    }
    case json::value_t::object: {
      auto tag = v.find("$vornik");
      if (tag != v.end() && tag->is_string()) {
        const std::string& k = tag->get_ref<const std::string&>();
        auto get = [&](const char* key) { return v.contains(key) ? v[key] : json(); };
        if (k == "result")
          return py::handle(t.make_result)(decode(get("name")), decode(get("reason")), decode(get("data")));
        if (k == "tid") return py::handle(t.tid)(decode(get("text")));
        if (k == "path") return py::handle(t.path)(decode(get("path")));
        if (k == "time") return py::handle(t.fromtimestamp)(get("t").get<double>());
        if (k == "float") return pyglue::builtins_attr("float")(decode(get("text")));
        if (k == "int") return pyglue::builtins_attr("int")(decode(get("text")));
        if (k == "dict") return decode_dict(get("items"));
      }
      return decode_dict(v);
    }
    default: return py::none();
  }
}

inline py::object new_record() { return py::handle(types().record)(); }

inline void fill_node(py::object rec, const json& v) {
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    py::object value;
    if ((key == "tasks" || key == "sections") && it->is_array()) {
      py::list l(it->size());
      std::size_t i = 0;
      for (const auto& x : *it) {
        py::object child = new_record();
        fill_node(child, x);
        l[i++] = child;
      }
      value = l;
    } else if ((key == "summary" || key == "logs" || key == "extra") && it->is_object() &&
               !it->contains("$vornik")) {
      value = new_record();
      for (auto jt = it->begin(); jt != it->end(); ++jt)
        PyDict_SetItemString(value.ptr(), jt.key().c_str(), decode(jt.value()).ptr());
    } else {
      value = decode(*it);
    }
    PyDict_SetItemString(rec.ptr(), key.c_str(), value.ptr());
  }
}

}  // namespace framework::reporter
