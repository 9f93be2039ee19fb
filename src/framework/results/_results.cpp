// Result values and the result counter.
#include "core/results.hpp"
#include "pyglue/pyglue.hpp"

namespace framework {
namespace {

using core::Result;

// Null until build_result sets it; is_result answers false until then, while make_result needs it
// set.
py::handle g_result_cls;  // the class lives as long as the process

Result code_of(py::handle self) { return static_cast<Result>(self.attr("_code").cast<int>()); }

bool is_result(py::handle obj) {
  return g_result_cls && PyObject_IsInstance(obj.ptr(), g_result_cls.ptr()) == 1;
}

// Goes through __new__ and skips __init__, so a Result is stored directly without a name to parse.
// It therefore has to set the same three attributes as result_init.
py::object make_result(Result r, py::object reason, py::object data) {
  py::object obj = g_result_cls.attr("__new__")(g_result_cls);
  obj.attr("_code") = static_cast<int>(r);
  obj.attr("reason") = std::move(reason);
  obj.attr("data") = std::move(data);
  return obj;
}

// Turns the empty optional for an unknown text into a Python ValueError that quotes the text.
Result parse_or_raise(const std::string& text) {
  auto r = core::parse_result(text);
  if (!r) throw py::value_error("not a result: '" + text + "'");
  return *r;
}

// Adding 0 leaves a result unchanged so that sum() over results works.
bool is_zero(py::handle other) {
  // bool is a subclass of int in Python, so False would pass for 0 without the second test. The
  // type tests come first because the cast needs an integer.
  return PyLong_Check(other.ptr()) && !PyBool_Check(other.ptr()) && other.cast<long long>() == 0;
}

// Serves __add__ and __radd__ alike. sum() starts with 0 + first; int declines, Python calls
// __radd__ with self = first and other = 0, and `first` comes back. The answer is one of the two
// operands, not a new object, so its reason and data survive: passed + failed returns the failed
// operand, and on equal kinds self wins.
py::object add(py::object self, py::object other) {
  if (is_zero(other)) return self;
  // NotImplemented lets Python try the other operand and raise TypeError itself if that declines
  // as well.
  if (!is_result(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  Result a = code_of(self), b = code_of(other);
  return core::rollup(a, b) == a ? self : other;
}

void result_init(py::object self, std::string name, py::object reason, py::object data) {
  // Parsing comes first, so an unknown name raises before any attribute is set.
  self.attr("_code") = static_cast<int>(parse_or_raise(name));
  self.attr("reason") = reason;
  self.attr("data") = data;
}

// Only the kind is taken over: clone() without arguments gives a result whose reason and data are
// None, whatever self carried.
py::object result_clone(py::object self, py::object reason, py::object data) {
  return make_result(code_of(self), reason, data);
}

std::string result_str(py::object self) { return std::string(core::result_text(code_of(self))); }

std::string result_repr(py::object self) {
  std::string name(core::result_name(code_of(self)));
  py::object reason = self.attr("reason");
  if (reason.is_none()) return name;
  return name + "(" + py::repr(reason).cast<std::string>() + ")";
}

// Equality looks at the kind alone, so two failed results with different reasons are equal.
// Against a plain text such as "failed" this declines, and Python's fallback to identity gives
// False.
py::object result_eq(py::object self, py::object other) {
  if (!is_result(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  return py::bool_(code_of(self) == code_of(other));
}

py::object result_ne(py::object self, py::object other) {
  if (!is_result(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  return py::bool_(code_of(self) != code_of(other));
}

// Pickling and copying call the class again with the text form, so parse_result must accept what
// result_text produces. The numeric code is not stored, which keeps old pickles independent of the
// ranks.
py::tuple result_reduce(py::object self) {
  return py::make_tuple(g_result_cls,
                        py::make_tuple(py::str(self), self.attr("reason"), self.attr("data")));
}

// One constant per result kind, and RESULTS, all of them in the counting order.
void bind_result_constants(py::module_& m) {
  py::list all;
  for (Result r : core::kAllResults) {
    // These constants are shared objects without reason or data; clone() is the way to attach
    // either without touching the constant.
    py::object v = make_result(r, py::none(), py::none());
    m.attr(std::string(core::result_name(r)).c_str()) = v;
    all.append(v);
  }
  m.attr("RESULTS") = py::tuple(all);
}

void build_result(py::module_& m) {
  pyglue::ClassBuilder b(m, "TestResult", py::tuple(), py::object(), py::dict(), "vornik.results");
  // Must be set before bind_result_constants runs at the end, because make_result creates its
  // objects from this class.
  g_result_cls = pyglue::keep(b.cls());
  b.doc("A test result. The text form is the lower-case name; '+' keeps the more severe of two "
        "(skipped < passed < passx < blocked < failed < errored < aborted) and 0 is its identity.");
  b.def("__init__", &result_init, "(self, name, reason=None, data=None)", "", py::arg("name"),
        py::arg("reason") = py::none(), py::arg("data") = py::none());
  b.def("clone", &result_clone, "(self, reason=None, data=None)",
        "A result of the same kind carrying reason and data.", py::arg("reason") = py::none(),
        py::arg("data") = py::none());
  b.def("__str__", &result_str, "(self)");
  b.def("__repr__", &result_repr, "(self)");
  // Hands the format spec to str, so widths such as {:>8} work; the default of object refuses a
  // spec that is not empty.
  b.def("__format__",
        [](py::object self, py::object fmt) { return py::str(self).attr("__format__")(fmt); },
        "(self, format_spec)");
  b.def("__eq__", &result_eq, "(self, other)");
  b.def("__ne__", &result_ne, "(self, other)");
  // Equal kinds have equal texts and so equal hashes, in line with __eq__. A set therefore keeps
  // one failed result, however many reasons there were.
  b.def("__hash__", [](py::object self) { return py::hash(py::str(self)); }, "(self)");
  b.def("__add__", add, "(self, other)");
  b.def("__radd__", add, "(self, other)");
  b.def("__reduce__", &result_reduce, "(self)");
  b.def_property("name", &result_str, "The text form.");
  b.def_property("code", [](py::object self) { return static_cast<int>(code_of(self)); },
                 "Rank in the roll-up order (higher is more severe).");
  pyglue::def(m, "_make_result",
              [](std::string name, py::object reason, py::object data) {
                return make_result(parse_or_raise(name), reason, data);
              },
              "(name, reason=None, data=None)", "", py::arg("name"),
              py::arg("reason") = py::none(), py::arg("data") = py::none());
  bind_result_constants(m);
}

// Keys a counter answers besides the seven result texts.
const char* const kTotal = "total";
const char* const kRate = "success_rate";

// The dict is the counter's own and not a copy, so what counter_update writes through it stays in
// the counter.
py::dict counts_of(py::handle self) { return self.attr("_counts"); }

long long total_of(py::dict counts) {
  long long t = 0;
  for (auto item : counts) t += item.second.cast<long long>();
  return t;
}

// Shared by subscripting (strict) and get(). Stored counts come first, then the two computed keys.
// Strict raises KeyError for an unknown key and gives 0.0 as the rate of an empty counter, where
// get() returns the default in both cases.
py::object counter_get(py::object self, const std::string& key, py::object dflt, bool strict) {
  py::dict counts = counts_of(self);
  if (counts.contains(key)) return counts[key.c_str()];
  if (key == kTotal) return py::int_(total_of(counts));
  if (key == kRate) {
    long long total = total_of(counts);
    if (total == 0) {
      if (strict) return py::float_(0.0);
      return dflt;
    }
    // Skipped results are part of the total and lower the rate: 6 passed, 1 passx, 2 failed and 1
    // skipped give 100 * 7 / 10 = 70.0.
    long long ok = counts["passed"].cast<long long>() + counts["passx"].cast<long long>();
    return py::float_(100.0 * static_cast<double>(ok) / static_cast<double>(total));
  }
  if (strict) throw py::key_error(key);
  return dflt;
}

// Reads one count out of a mapping or a record with attributes; None when absent.
py::object read_count(py::handle source, const char* key) {
  // PyMapping_Check also accepts lists and strings, hence the test for `keys`. A ResultCounter has
  // `keys` and `get` too, so one counter can be added to another.
  if (PyMapping_Check(source.ptr()) && py::hasattr(source, "keys")) {
    py::object getter = source.attr("get");
    return getter(key);
  }
  if (py::hasattr(source, key)) return source.attr(key);
  return py::none();
}

void counter_init(py::object self) {
  py::dict counts;
  // Each kind starts at 0, so the additions and the rate can read their keys without checking that
  // they exist.
  for (Result r : core::kAllResults) counts[py::str(std::string(core::result_text(r)))] = 0;
  self.attr("_counts") = counts;
}

// Adds the counts by result text that `src` holds.
void add_counts(py::dict counts, py::handle src) {
  // Walking the known kinds, not the keys of `src`, leaves out extras such as 'total', which would
  // otherwise be counted on top of the counts they sum up.
  for (Result r : core::kAllResults) {
    std::string key(core::result_text(r));
    py::object v = read_count(src, key.c_str());
    if (v.is_none()) continue;
    counts[key.c_str()] = counts[key.c_str()].cast<long long>() + py::int_(v).cast<long long>();
  }
}

void counter_update(py::object self, py::object source, py::kwargs kwargs) {
  py::dict counts = counts_of(self);
  if (!source.is_none()) {
    // Tested before the general case because a result value stands for one occurrence and holds no
    // counts.
    if (is_result(source)) {
      std::string key = py::str(source);
      counts[key.c_str()] = counts[key.c_str()].cast<long long>() + 1;
    } else {
      add_counts(counts, source);
    }
  }
  // Keywords add to the first argument and do not replace it: update({'passed': 2}, passed=1) adds
  // 3.
  if (kwargs.size()) add_counts(counts, kwargs);
}

void build_counter(py::module_& m) {
  pyglue::ClassBuilder b(m, "ResultCounter", py::tuple(), py::object(), py::dict(), "vornik.results");
  b.doc("Counts of results by text form. Item access takes a result text, 'total' or "
        "'success_rate' (percent of passed and passx among all counted).");
  b.def("__init__", &counter_init, "(self)");
  b.def("update", &counter_update, "(self, counts=None, **kwargs)",
        "Adds counts by result text from a mapping, a summary record, or one result value.",
        py::arg("counts") = py::none());
  b.def("__getitem__",
        [](py::object self, std::string key) { return counter_get(self, key, py::none(), true); },
        "(self, key)");
  b.def("get",
        [](py::object self, std::string key, py::object dflt) {
          return counter_get(self, key, dflt, false);
        },
        "(self, key, default=None)", "", py::arg("key"),
        py::arg("default") = py::none());
  b.def_property("total", [](py::object self) { return total_of(counts_of(self)); });
  b.def_property("success_rate", [](py::object self) {
    return counter_get(self, kRate, py::float_(0.0), true);
  });
  b.def("keys", [](py::object self) { return counts_of(self).attr("keys")(); }, "(self)");
  b.def("items", [](py::object self) { return counts_of(self).attr("items")(); }, "(self)");
  b.def("__iter__", [](py::object self) { return counts_of(self).attr("__iter__")(); }, "(self)");
  b.def("__contains__",
        [](py::object self, py::object key) {
          std::string k = py::str(key);
          // 'success_rate' is contained only once something was counted, which matches get()
          // returning its default before that. Iteration yields the stored kinds alone, never the
          // two computed keys.
          return counts_of(self).contains(key) || k == kTotal ||
                 (k == kRate && total_of(counts_of(self)) > 0);
        },
        "(self, key)");
  b.def("__repr__",
        [](py::object self) {
          return "ResultCounter(" + py::repr(counts_of(self)).cast<std::string>() + ")";
        },
        "(self)");
}

}  // namespace
}  // namespace framework

PYGLUE_MODULE(_results, m) {
  pyglue::module_setup(m);
  framework::build_result(m);
  framework::build_counter(m);
}
