// Record values between Python objects and the JSON text of the report wire.
#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <string>

#include "core/report/wire.hpp"
#include "pyglue/pyglue.hpp"

namespace framework::reporter {

using json = nlohmann::ordered_json;

// The outermost value is at depth 0 and the check is for more than this, so 200 lists may nest
// around a number (the number is then at depth 200), while a 201st puts it at 201 and raises
// ValueError.
inline constexpr int kMaxDepth = 200;

// A py::handle does not count references, so an object stored here must be kept alive elsewhere;
// the code that fills these passes objects through pyglue::keep first. The record class is the one
// entry init_types leaves unset: module setup stores it after building the class.
struct Types {
  py::handle result;    // vornik.results.TestResult
  py::handle tid;       // vornik.results.context.TestableId
  py::handle purepath;  // pathlib.PurePath
  py::handle mapping;   // collections.abc.Mapping
  py::handle make_result;
  py::handle path;      // pathlib.Path
  py::handle fromtimestamp;
  py::handle record;    // the record class
  // Names looked up for every record, made (and interned) once.
  py::handle tag_key, reason_key, data_key;
};

inline Types& types() {
  static Types t;
  return t;
}

// Must run before encode or parse_answer, which use these handles unchecked. A set t.result marks
// the work as done, so a repeated call returns at once.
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
  // Interned strings let attribute and dict lookups match by pointer in the usual case, without
  // comparing characters.
  auto name = [](const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw py::error_already_set();
    return pyglue::keep(py::reinterpret_steal<py::object>(o));
  };
  t.tag_key = name("$vornik");
  t.reason_key = name("reason");
  t.data_key = name("data");
}

inline void encode_text(std::string& out, const char* s, Py_ssize_t n) {
  core::report::append_json_string(out, std::string_view(s, static_cast<std::size_t>(n)));
}

// The UTF-8 bytes belong to the str object, which caches them, so there is nothing to free and
// they stay valid as long as s lives.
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

// tag and key are copied in without escaping, so they must be plain literals. The value travels as
// its str() in a JSON string: infinity gives {"$vornik":"float","text":"inf"}.
inline void encode_tagged(std::string& out, const char* tag, const char* key, PyObject* value) {
  out += "{\"$vornik\":\"";
  out += tag;
  out += "\",\"";
  out += key;
  out += "\":";
  encode_text_form(out, value);
  out.push_back('}');
}

// JSON member names must be strings, so the type of any other key is lost: 1 and "1" both come out
// as "1".
inline void encode_key(std::string& out, PyObject* k) {
  if (PyUnicode_Check(k))
    encode_str(out, k);
  else
    encode_text_form(out, k);
}

inline void encode_dict_items(std::string& out, PyObject* dict, int depth) {
  out.push_back('{');
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  bool first = true;
  while (PyDict_Next(dict, &pos, &k, &v)) {
    if (!first) out.push_back(',');
    first = false;
    encode_key(out, k);
    out.push_back(':');
    encode(out, v, depth + 1);
  }
  out.push_back('}');
}

// A mapping that holds the tag key itself travels as a list of pairs, so that it is not
// taken for a tagged value.
inline void encode_dict_pairs(std::string& out, PyObject* dict, int depth) {
  // {"$vornik": 1} travels as {"$vornik":"dict","pairs":[["$vornik",1]]}, and PyBuilder::convert
  // hands the pairs to dict() to rebuild it.
  out += "{\"$vornik\":\"dict\",\"pairs\":[";
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  bool first = true;
  while (PyDict_Next(dict, &pos, &k, &v)) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('[');
    encode_key(out, k);
    out.push_back(',');
    encode(out, v, depth + 1);
    out.push_back(']');
  }
  out += "]}";
}

// The order of the tests matters: bool is a subclass of int and must be caught first, or True
// would be written as a number. The isinstance checks come last because they are slower and may
// run Python code. On a throw, out keeps the text written so far, so callers must discard it, as
// frame() does with its local string.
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
    // -1 is both a valid value and the error return, so it counts as a failure only with an
    // exception pending. 2**63-1 goes as a bare number; 2**63 overflows and goes as tagged text.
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
      // Format 'r' gives the shortest digits that read back as the same double, and the added ".0"
      // keeps 1.0 from being written as 1 and read back as an int. The buffer is ours and must go
      // back through PyMem_Free.
      char* s = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
      if (!s) throw py::error_already_set();
      out += s;
      PyMem_Free(s);
    } else {
      encode_tagged(out, "float", "text", obj);
    }
  } else if (PyDict_Check(obj)) {
    if (PyDict_GetItem(obj, t.tag_key.ptr())) {
      encode_dict_pairs(out, obj, depth);
    } else {
      encode_dict_items(out, obj, depth);
    }
  } else if (PyList_Check(obj) || PyTuple_Check(obj)) {
    // The PySequence_Fast macros work directly on a list or tuple, so no copy is made. A tuple
    // becomes a JSON array and reads back as a list.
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
    // reason and data travel only when set: most results carry neither
    py::object reason = py::getattr(h, t.reason_key, py::none());
    py::object data = py::getattr(h, t.data_key, py::none());
    // Leaving a None out loses nothing, since get() on the reading side returns None for an absent
    // key.
    if (!reason.is_none()) {
      out += ",\"reason\":";
      encode(out, reason.ptr(), depth + 1);
    }
    if (!data.is_none()) {
      out += ",\"data\":";
      encode(out, data.ptr(), depth + 1);
    }
    out.push_back('}');
  } else if (PyObject_IsInstance(obj, t.tid.ptr()) == 1) {
    encode_tagged(out, "tid", "text", obj);
  } else if (PyObject_IsInstance(obj, t.purepath.ptr()) == 1) {
    encode_tagged(out, "path", "path", obj);
  } else if (PyObject_IsInstance(obj, t.mapping.ptr()) == 1) {
    // The copy is a real dict, so the second call takes the dict branch, tag check included. Depth
    // stays the same because copying adds no nesting.
    py::dict d(py::reinterpret_borrow<py::object>(obj));
    encode(out, d.ptr(), depth);
  } else {
    // A failing isinstance check returns -1, which the tests above treat as no match; its
    // exception is raised here instead of being hidden by the text fallback.
    if (PyErr_Occurred()) throw py::error_already_set();
    encode_text_form(out, obj);
  }
}

// Builds Python objects straight from the JSON text of an answer. Tagged objects become what
// they stand for: results, identifiers, paths, times, and records for tree nodes.
class PyBuilder : public nlohmann::json_sax<json> {
 public:
  py::object result() { return std::move(result_); }
  // Holds the exception that stopped the parse, since a handler can tell the parser no more than
  // false; parse_answer rethrows it.
  std::exception_ptr error;

  bool null() override { return add(py::none()); }
  bool boolean(bool v) override { return add(py::bool_(v)); }
  bool number_integer(number_integer_t v) override { return add(py::int_(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add(py::int_(v)); }
  bool number_float(number_float_t v, const string_t&) override { return add(py::float_(v)); }
  bool string(string_t& v) override { return add(text(v)); }
  bool binary(binary_t&) override { return add(py::none()); }
  bool start_object(std::size_t) override {
    stack_.push_back({py::reinterpret_steal<py::object>(PyDict_New()), true, py::object()});
    return true;
  }
  bool key(string_t& k) override {
    // The key waits in its frame until its value is complete. In {"a":{"b":1}}, "a" stays in the
    // outer frame while the inner object is built on top.
    stack_.back().key = text(k);
    return true;
  }
  bool end_object() override {
    // Inner objects end first, so the values in d are already converted. The frame is popped
    // before add(), which must see the parent on top. Conversion calls Python constructors that
    // can throw, hence the guard.
    return guard([&] {
      py::object d = std::move(stack_.back().container);
      stack_.pop_back();
      return add(convert(d));
    });
  }
  bool start_array(std::size_t) override {
    stack_.push_back({py::reinterpret_steal<py::object>(PyList_New(0)), false, py::object()});
    return true;
  }
  bool end_array() override {
    py::object l = std::move(stack_.back().container);
    stack_.pop_back();
    return add(l);
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = std::make_exception_ptr(std::runtime_error(std::string("bad answer from report server: ") + e.what()));
    return false;
  }

 private:
  struct Frame {
    py::object container;
    bool is_object;
    py::object key;
  };

  static py::object text(const std::string& s) {
    PyObject* o = PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "surrogateescape");
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
  }

  template <class F>
  bool guard(F&& f) {
    try {
      return f();
    } catch (...) {
      error = std::current_exception();
      return false;
    }
  }

  // With no open container, v is the whole answer. Otherwise the container takes its own
  // reference; a repeated key in an object keeps the later value.
  bool add(py::object v) {
    if (stack_.empty()) {
      result_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    int rc = f.is_object ? PyDict_SetItem(f.container.ptr(), f.key.ptr(), v.ptr())
                         : PyList_Append(f.container.ptr(), v.ptr());
    if (rc != 0) {
      // Constructing error_already_set takes over the pending Python error, so it must happen
      // before any other Python call.
      error = std::make_exception_ptr(py::error_already_set());
      return false;
    }
    return true;
  }

  static py::object get(py::handle d, const char* key) {
    PyObject* v = PyDict_GetItemString(d.ptr(), key);
    return v ? py::reinterpret_borrow<py::object>(v) : py::none();
  }

  // Returns d itself when the tag is absent, not a string or not known here, so an unknown tag
  // reaches the caller as a plain dict.
  static py::object convert(py::object d) {
    PyObject* tag = PyDict_GetItemString(d.ptr(), "$vornik");
    if (!tag || !PyUnicode_Check(tag)) return d;
    std::string k = PyUnicode_AsUTF8(tag);
    Types& t = types();
    if (k == "node" || k == "record") {
      // The tag is dropped before the copy, so it does not show up as a field of the record.
      PyDict_DelItemString(d.ptr(), "$vornik");
      py::object rec = py::handle(t.record)();
      if (PyDict_Update(rec.ptr(), d.ptr()) != 0) throw py::error_already_set();
      return rec;
    }
    if (k == "result") return py::handle(t.make_result)(get(d, "name"), get(d, "reason"), get(d, "data"));
    if (k == "tid") return py::handle(t.tid)(get(d, "text"));
    if (k == "path") return py::handle(t.path)(get(d, "path"));
    // Called without a time zone, fromtimestamp gives a naive datetime in local time.
    if (k == "time") return py::handle(t.fromtimestamp)(get(d, "t"));
    if (k == "float") return pyglue::builtins_attr("float")(get(d, "text"));
    if (k == "int") return pyglue::builtins_attr("int")(get(d, "text"));
    if (k == "dict") return pyglue::builtins_attr("dict")(get(d, "pairs"));
    return d;
  }

  std::vector<Frame> stack_;
  py::object result_;
};

// Needs the GIL, as Python objects are created throughout the parse. Any JSON value may come back;
// query() checks for a dict itself.
inline py::object parse_answer(const std::string& text) {
  PyBuilder b;
  bool ok = json::sax_parse(text, &b);
  if (!ok || b.error) {
    // Rethrowing the stored exception keeps its type, so a Python error raised during conversion
    // reaches Python as it was.
    if (b.error) std::rethrow_exception(b.error);
    throw std::runtime_error("bad answer from report server");
  }
  return b.result();
}

}  // namespace framework::reporter
