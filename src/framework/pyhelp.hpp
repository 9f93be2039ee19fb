// Python helpers used by both the framework stand-ins and the runner modules.
#pragma once

#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/secrets.hpp"
#include "pyglue/pyglue.hpp"

namespace pyhelp {

inline py::object imp(const char* name) { return py::module_::import(name); }

// Python truth; an error raised by __bool__/__len__ goes on to the caller.
inline bool truthy(py::handle obj) {
  int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// getattr with a default for a missing attribute only: any other failure (a broken shared
// manager, an interrupt) must not read as "not set".
inline py::object attr_or(py::handle obj, py::handle name, py::object dflt = py::none()) {
  PyObject* r = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (r) return py::reinterpret_steal<py::object>(r);
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return dflt;
  }
  throw py::error_already_set();
}
inline py::object attr_or(py::handle obj, const char* name, py::object dflt = py::none()) {
  return attr_or(obj, py::str(name), std::move(dflt));
}

// `from module import name`: an attribute of the module, else its submodule.
inline py::object from_import(const char* module, const char* name) {
  py::object mod =
      pyglue::builtins_attr("__import__")(module, py::arg("fromlist") = py::make_tuple(name));
  return mod.attr(name);
}

// Names the module binds from another module that is costly to import and seldom used in a run:
// each is imported on first access, then bound in the module as if imported at load, so a user
// or a test may still replace it. Entries: {name, module, attribute or nullptr for the module}.
struct LazyName {
  const char* name;
  const char* module;
  const char* attr;
};

inline void bind_lazily(py::module_& m, std::vector<LazyName> names) {
  py::handle mod = m.ptr();
  std::string modname = py::str(m.attr("__name__"));
  m.attr("__getattr__") = py::cpp_function(
      [mod, modname, names](py::str name) -> py::object {
        std::string wanted = name;
        for (const auto& n : names) {
          if (wanted != n.name) continue;
          py::object value = n.attr ? from_import(n.module, n.attr) : imp(n.module);
          py::setattr(mod, n.name, value);
          return value;
        }
        PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%s'", modname.c_str(),
                     wanted.c_str());
        throw py::error_already_set();
      },
      py::name("__getattr__"), py::doc("__getattr__(name)\n--\n\n"));
}

// ---------------------------------------------------------------- the interpreter's idioms

inline bool eq(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

inline py::object add(py::handle a, py::handle b) {
  PyObject* r = PyNumber_Add(a.ptr(), b.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// isinstance(obj, type); an error raised by the check goes on to the caller.
inline bool is_instance(py::handle obj, py::handle type) {
  int r = PyObject_IsInstance(obj.ptr(), type.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}
inline bool is_instance(py::handle obj, PyObject* type) {
  return is_instance(obj, py::handle(type));
}

// fmt % (value,): the interpreter's percent formatting of one value.
inline py::str percent(const char* fmt, py::handle value) {
  return py::str(fmt).attr("__mod__")(py::make_tuple(value));
}
inline py::str percent(const char* fmt, py::tuple values) {
  return py::str(fmt).attr("__mod__")(values);
}
// An attribute or item read (`obj.attr("name")`) as the one value.
template <class Policy>
py::str percent(const char* fmt, const py::detail::accessor<Policy>& value) {
  return percent(fmt, py::handle(py::object(value)));
}

// fn(*args, **mapping), with the interpreter's rules and message for a mapping that is none.
inline py::object call_with_mapping(py::handle fn, py::tuple args, py::handle mapping) {
  if (!py::hasattr(mapping, "keys")) {
    std::string what = py::str(py::type::of(mapping).attr("__name__"));
    PyErr_Format(PyExc_TypeError, "%U() argument after ** must be a mapping, not %s",
                 py::str(attr_or(fn, "__qualname__", py::str("function"))).ptr(), what.c_str());
    throw py::error_already_set();
  }
  py::dict kw;
  if (PyDict_Merge(kw.ptr(), mapping.ptr(), 1) < 0) throw py::error_already_set();
  PyObject* r = PyObject_Call(fn.ptr(), args.ptr(), kw.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// ---------------------------------------------------------------- command-line options as data

// One option of a component's or a plugin's command line, in both forms. `legacy` and
// `current` are the option words ("-clean_file", "--clean-file"); a positional has the same
// word in both and no `dest`. `keywords` go to add_argument as they are (nargs, type, default,
// metavar, action, choices); `help` is a text or argparse.SUPPRESS.
struct Option {
  const char* legacy;
  const char* current;
  const char* dest;
  py::dict keywords;
  py::object help;
  // A short word the current form also takes, given before `current` ("-t"); none in the
  // legacy form.
  const char* short_word = nullptr;
};

// Adds `rows` to `group` (a parser or an argument group) in the form `legacy` selects, in the
// order given.
inline void add_options(py::handle group, bool legacy, const std::vector<Option>& rows) {
  py::object add = group.attr("add_argument");
  for (const Option& row : rows) {
    py::dict kw;
    if (row.dest) kw["dest"] = row.dest;
    for (auto item : row.keywords) kw[item.first] = item.second;
    if (row.help) kw["help"] = row.help;
    py::tuple words = legacy ? py::make_tuple(row.legacy)
                      : row.short_word ? py::make_tuple(row.short_word, row.current)
                                       : py::make_tuple(row.current);
    PyObject* r = PyObject_Call(add.ptr(), words.ptr(), kw.ptr());
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
  }
}

// ---------------------------------------------------------------- calls that may fail

// The outcome of a call whose error the caller keeps: the result, or the exception it raised
// (the same object, its traceback attached).
struct Outcome {
  py::object value = py::none();
  py::object error = py::none();
  bool ok() const { return error.is_none(); }
};

inline py::object exception_of(py::error_already_set& e) {
  py::object value = e.value();
  if (e.trace() && attr_or(value, "__traceback__").is_none())
    PyException_SetTraceback(value.ptr(), e.trace().ptr());
  return value;
}

namespace detail {
template <class F>
py::object result_of(F& f) {
  if constexpr (std::is_void_v<decltype(f())>) {
    f();
    return py::none();
  } else if constexpr (std::is_base_of_v<py::handle, std::decay_t<decltype(f())>>) {
    return py::reinterpret_borrow<py::object>(f());
  } else {
    return py::cast(f());
  }
}
}  // namespace detail

// Which errors a call's outcome keeps; every other error goes on to the caller unchanged.
enum class Keep {
  ordinary,  // what derives from Exception: interrupts and exit requests still propagate
  all,       // every exception, interrupts included (the caller decides what to do with them)
};

// Runs `f` and keeps the error it raised (C++ errors turned into Python ones first).
template <class F>
Outcome attempt(F&& f, Keep keep = Keep::ordinary) {
  Outcome out;
  try {
    out.value = detail::result_of(f);
  } catch (py::error_already_set& e) {
    if (keep == Keep::ordinary && !pyglue::is_ordinary(e)) throw;
    out.error = exception_of(e);
  } catch (py::builtin_exception& e) {
    e.set_error();
    py::error_already_set err;
    if (keep == Keep::ordinary && !pyglue::is_ordinary(err)) throw err;
    out.error = exception_of(err);
  }
  return out;
}

// Runs `f` and keeps the error only when it is one of `types`.
template <class F>
Outcome attempt(std::initializer_list<PyObject*> types, F&& f) {
  Outcome out;
  try {
    out.value = detail::result_of(f);
  } catch (py::error_already_set& e) {
    bool kept = false;
    for (PyObject* t : types) kept = kept || e.matches(t);
    if (!kept) throw;
    out.error = exception_of(e);
  }
  return out;
}

// ---------------------------------------------------------------- text files

// open(path, mode[, encoding=...]): the interpreter's text files (universal newlines, the
// default encoding unless one is given).
inline py::object open_text(py::handle path, const char* mode, const char* encoding) {
  py::object open = pyglue::builtins_attr("open");
  return encoding ? open(path, mode, py::arg("encoding") = encoding) : open(path, mode);
}

// Closes `fh` after `use` ran, on every path; when `use` failed, an error of the close itself
// must not hide the first one.
template <class F>
auto with_file(py::object fh, F&& use) {
  try {
    if constexpr (std::is_void_v<decltype(use(fh))>) {
      use(fh);
      fh.attr("close")();
    } else {
      auto r = use(fh);
      fh.attr("close")();
      return r;
    }
  } catch (...) {
    try {
      fh.attr("close")();
    } catch (py::error_already_set& e) {
      if (!pyglue::is_ordinary(e)) throw;
    }
    throw;
  }
}

inline py::object read_text(py::handle path, const char* encoding = nullptr) {
  return with_file(open_text(path, "r", encoding),
                   [](py::object fh) { return py::object(fh.attr("read")()); });
}

// Written in place: a failed write leaves what was written so far.
inline void write_text(py::handle path, py::handle text, const char* encoding = nullptr) {
  with_file(open_text(path, "w", encoding), [&](py::object fh) { fh.attr("write")(text); });
}

// ---------------------------------------------------------------- names, looked up at each use

// A name of another module (module, name): looked up when used, so that a test or a user can
// replace it; the module is imported at first use, not before.
struct Name {
  const char* module;
  const char* name;
  py::object get() const { return pyglue::late(module, name); }
  template <class... A>
  py::object operator()(A&&... args) const {
    return get()(std::forward<A>(args)...);
  }
};

// Binds each name in module `m` under its own name, as `from module import name` at load would:
// for the names a module holds in its namespace (where a user or a test replaces them).
inline void bind(py::module_& m, std::initializer_list<Name> names) {
  for (const Name& n : names) m.attr(n.name) = n.get();
}

// A module's own names, read from its namespace at each use.
class Own {
 public:
  // `logger`: the logger's name where the module reads it by name rather than through its own
  // `logger`.
  explicit Own(const char* module, const char* logger = nullptr)
      : module_(module), logger_(logger) {}
  // Called from the module's initialisation; before it (or in another module) the module is
  // found by its name.
  void bind(py::module_& m) { handle_ = pyglue::keep(py::reinterpret_borrow<py::object>(m)); }
  py::object operator()(const char* name) const {
    if (handle_) return handle_.attr(name);
    return pyglue::late(module_, name);
  }
  // The module's `logger`, or the logger of the name given.
  py::object logger() const {
    if (logger_) return pyglue::logger(logger_);
    return (*this)("logger");
  }
  const char* name() const { return module_; }

 private:
  const char* module_;
  const char* logger_;
  py::handle handle_;
};

// ---------------------------------------------------------------- the run-time, typed

// The run-time as the runner reads it. Every accessor reads through at each use: plugins and
// tests replace these attributes during a run.
class RunView {
 public:
  explicit RunView(py::handle runtime) : rt_(py::reinterpret_borrow<py::object>(runtime)) {}
  // The run-time of an object that holds one as `runtime` (a job, a task, a plugin).
  static RunView of(py::handle holder) { return RunView(holder.attr("runtime")); }

  py::object args() const { return rt_.attr("args"); }
  py::object arg(const char* name) const { return args().attr(name); }
  py::object job() const { return rt_.attr("job"); }
  py::object directory() const { return rt_.attr("directory"); }
  py::object dossier_dir() const { return rt_.attr("dossier").attr("dossier_dir"); }
  py::object reporter() const { return rt_.attr("reporter"); }
  py::object client() const { return reporter().attr("client"); }
  py::object tasks() const { return rt_.attr("tasks"); }
  py::object plugins() const { return rt_.attr("plugins"); }
  py::object synchro() const { return rt_.attr("synchro"); }
  py::object mail_report() const { return rt_.attr("mail_report"); }
  const py::object& object() const { return rt_; }

 private:
  py::object rt_;
};

// Runs the module that `found` (a ModuleSpec) describes afresh as module `name`, registered in
// sys.modules and dropped again when running it fails. `prepare` may adjust the module's loader
// before it runs the file.
inline py::object import_spec(const std::string& name, py::object found,
                              void (*prepare)(py::object loader) = nullptr) {
  py::dict modules = imp("sys").attr("modules");
  if (prepare) prepare(found.attr("loader"));
  if (modules.contains(name)) PyDict_DelItemString(modules.ptr(), name.c_str());
  py::object module = imp("importlib.util").attr("module_from_spec")(found);
  modules[py::str(name)] = module;
  try {
    found.attr("loader").attr("exec_module")(module);
  } catch (...) {
    if (modules.contains(name)) PyDict_DelItemString(modules.ptr(), name.c_str());
    throw;
  }
  return module;
}

// Imports the Python file at `path` that way; None, sys.modules untouched, when no loader takes
// the file.
inline py::object import_file(const std::string& name, const std::string& path,
                              void (*prepare)(py::object loader) = nullptr) {
  py::object found = imp("importlib.util").attr("spec_from_file_location")(name, path);
  if (found.is_none()) return py::none();
  return import_spec(name, found, prepare);
}

// A shared-manager proxy (a task's namespace, a plugin's errors) held for the whole run.
// multiprocessing would otherwise have every forked child take a reference of its own on every
// live proxy (one connection each) and drop its copies of every proxy's release hook, and the
// job process open one connection per proxy at exit: costs that grow with the run's size. The child connects
// when it first uses the proxy; the manager frees the object when it shuts down.
inline void pin_for_the_run(py::handle proxy) {
  py::object util = py::module_::import("multiprocessing.util");
  py::object registry = attr_or(util, "_afterfork_registry", py::none());
  if (!registry.is_none()) {
    py::object id = py::module_::import("builtins").attr("id")(proxy);
    for (py::handle key : py::list(registry.attr("keys")())) {
      py::tuple k = py::reinterpret_borrow<py::tuple>(key);
      if (k.size() >= 2 && py::object(k[1]).equal(id) && registry.attr("get")(key).is(proxy))
        registry.attr("pop")(key, py::none());
    }
  }
  py::object fin = attr_or(proxy, "_close", py::none());
  if (!fin.is_none() && py::hasattr(fin, "cancel")) fin.attr("cancel")();
}

// The core's masking rule over Python texts. Bytes that came in undecodable (surrogate escapes
// of a path or a command line) pass through as they are.
inline std::string utf8_of(py::handle text) {
  return std::string(py::bytes(py::str(text).attr("encode")("utf-8", "surrogateescape")));
}

inline py::str from_utf8(const std::string& text) {
  return py::bytes(text).attr("decode")("utf-8", "surrogateescape");
}

inline py::str masked_text(py::handle text) {
  return from_utf8(core::secrets::mask_text(utf8_of(text)));
}

inline py::list masked_words(py::handle words) {
  std::vector<std::string> in;
  for (auto w : words) in.push_back(utf8_of(w));
  py::list out;
  for (const auto& w : core::secrets::mask_words(in)) out.append(from_utf8(w));
  return out;
}

}  // namespace pyhelp
