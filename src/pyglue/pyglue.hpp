// Helpers shared by every extension module: real Python classes with C++ method bodies,
// text signatures the interpreter can read, the ordinary-error guard, logging and late look-up.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <type_traits>
#include <utility>

namespace py = pybind11;

// Every extension module starts here instead of pybind11's own module macro, which replaces
// whatever the set-up raises by ImportError("initialization failed"): callers tell an import
// error (a feature that is absent) from any other error, so the original error must reach them.
#define PYGLUE_MODULE(name, variable)                                                  \
  static ::pybind11::module_::module_def PYBIND11_CONCAT(pyglue_module_def_, name);    \
  static void PYBIND11_CONCAT(pyglue_setup_, name)(::pybind11::module_&);              \
  extern "C" PYBIND11_EXPORT PyObject* PyInit_##name();                                \
  extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                               \
    PYBIND11_CHECK_PYTHON_VERSION                                                      \
    PYBIND11_ENSURE_INTERNALS_READY                                                    \
    return ::pyglue::init_module(PYBIND11_TOSTRING(name),                              \
                                 &PYBIND11_CONCAT(pyglue_module_def_, name),           \
                                 &PYBIND11_CONCAT(pyglue_setup_, name));               \
  }                                                                                    \
  void PYBIND11_CONCAT(pyglue_setup_, name)(::pybind11::module_ & (variable))

namespace pyglue {

// Never keep a py::object in static storage: its destructor would run after the interpreter has
// finalized. Keep a py::handle that holds a reference for the life of the process instead.
inline py::handle keep(py::object obj) { return obj.release(); }

// Every module calls this first: our docstrings carry the signature themselves.
inline void module_setup(py::module_& m) {
  static py::options opts;  // kept for the life of the process: functions made later too
  opts.disable_function_signatures();
  (void)m;
}

// The body behind PYGLUE_MODULE: makes the module and runs its set-up. An error the set-up raises
// goes to the importer as it is (type, message, traceback, cause); a C++ exception becomes the
// Python error it becomes in any bound call. A later import runs the whole set-up again.
inline PyObject* init_module(const char* name, py::module_::module_def* def,
                             void (*setup)(py::module_&)) {
  try {
    auto m = py::module_::create_extension_module(name, nullptr, def);
    setup(m);
    return m.ptr();
  } catch (...) {
    if (py::detail::apply_exception_translators(
            py::detail::get_local_internals().registered_exception_translators))
      return nullptr;
    if (py::detail::apply_exception_translators(
            py::detail::get_internals().registered_exception_translators))
      return nullptr;
    PyErr_SetString(PyExc_SystemError, "exception escaped the exception translators");
    return nullptr;
  }
}

// "name(params)\n--\n\ndoc": the form from which the interpreter derives __text_signature__.
inline std::string sigdoc(const std::string& name, const std::string& params,
                          const std::string& doc = "") {
  return name + params + "\n--\n\n" + doc;
}

// pybind11 treats a function registered as __init__ or __setstate__ as its own constructor and
// then writes into the instance as if it were one of its types; register under another name.
inline std::string registered_name(const std::string& name) {
  if (name == "__init__") return "_init_";
  if (name == "__setstate__") return "_setstate_";
  return name;
}

inline py::object builtins_attr(const char* name) {
  return py::module_::import("builtins").attr(name);
}

// A module-level function with a text signature.
template <class F, class... Extra>
py::cpp_function function(py::handle module, const std::string& name, F&& f,
                          const std::string& params, const std::string& doc = "",
                          Extra&&... extra) {
  std::string rname = registered_name(name);
  return py::cpp_function(std::forward<F>(f), py::name(rname.c_str()), py::scope(module),
                          py::doc(sigdoc(rname, params, doc).c_str()),
                          std::forward<Extra>(extra)...);
}

template <class F, class... Extra>
void def(py::module_& m, const std::string& name, F&& f, const std::string& params,
         const std::string& doc = "", Extra&&... extra) {
  m.attr(name.c_str()) =
      function(m, name, std::forward<F>(f), params, doc, std::forward<Extra>(extra)...);
}

// The interpreter finds no signature for a class whose __init__ is a C++ function; this
// descriptor, stored as the class's __signature__, gives the signature of the __init__ the class
// (or a subclass) uses, without self. It gives None where ordinary look-up works (a Python
// __init__, or an instance), so inspect carries on as usual there.
inline py::object init_signature_descriptor() {
  static py::handle descriptor = [] {
    py::object builtin_type = py::module_::import("types").attr("BuiltinFunctionType");
    py::object signature = py::module_::import("inspect").attr("signature");
    py::dict ns;
    ns["__module__"] = "pyglue";
    ns["__qualname__"] = "InitSignature";
    py::object cls = py::reinterpret_borrow<py::object>((PyObject*)&PyType_Type)(
        "InitSignature", py::tuple(), ns);
    py::cpp_function get(
        [builtin_type, signature](py::object, py::object instance, py::object owner) -> py::object {
          if (!instance.is_none() || owner.is_none()) return py::none();
          py::object init = py::getattr(owner, "__init__", py::none());
          if (!py::isinstance(init, builtin_type)) return py::none();
          py::object sig = signature(init);
          py::list params(sig.attr("parameters").attr("values")());
          py::list rest;
          for (size_t i = 1; i < params.size(); ++i) rest.append(params[i]);
          return sig.attr("replace")(py::arg("parameters") = rest);
        },
        py::name("__get__"), py::is_method(cls),
        py::doc("__get__(self, instance, owner=None)\n--\n\n"), py::arg("instance"),
        py::arg("owner") = py::none());
    py::setattr(cls, "__get__", get);
    return cls().release();  // process lifetime: never released after finalization
  }();
  return py::reinterpret_borrow<py::object>(descriptor);
}

template <class T>
inline constexpr bool is_arg =
    std::is_same_v<std::decay_t<T>, py::arg> || std::is_same_v<std::decay_t<T>, py::arg_v>;

// Builds a Python class: the class object exists from the start so that methods can be bound
// to it; members are plain entries of its __dict__.
class ClassBuilder {
 public:
  ClassBuilder(py::module_& module, const std::string& name, py::tuple bases = py::tuple(),
               py::object metaclass = py::object(), py::dict ns = py::dict(),
               const std::string& module_name = "")
      : module_(module) {
    if (!metaclass) metaclass = py::reinterpret_borrow<py::object>((PyObject*)&PyType_Type);
    std::string modname =
        module_name.empty() ? module.attr("__name__").cast<std::string>() : module_name;
    ns["__module__"] = modname;
    ns["__qualname__"] = name;
    if (!ns.contains("__signature__")) ns["__signature__"] = init_signature_descriptor();
    cls_ = metaclass(name, bases, ns);
    module.attr(name.c_str()) = cls_;
  }

  py::object cls() const { return cls_; }
  operator py::object() const { return cls_; }

  ClassBuilder& doc(const std::string& text) {
    py::setattr(cls_, "__doc__", py::str(text));
    return *this;
  }

  // An instance method; `params` is the whole parameter list, self included: "(self, job)".
  template <class F, class... Extra>
  ClassBuilder& def(const std::string& name, F&& f, const std::string& params,
                    const std::string& doc = "", Extra&&... extra) {
    std::string rname = registered_name(name);
    py::cpp_function fn(std::forward<F>(f), py::name(rname.c_str()), py::is_method(cls_),
                        py::doc(sigdoc(rname, params, doc).c_str()),
                        std::forward<Extra>(extra)...);
    set(name, fn);
    return *this;
  }

  // A class operation; the function's first argument is the class: "(cls, parser, legacy_cli=True)".
  template <class F, class... Extra>
  ClassBuilder& def_classmethod(const std::string& name, F&& f, const std::string& params,
                                const std::string& doc = "", Extra&&... extra) {
    py::cpp_function fn;
    if constexpr ((is_arg<Extra> || ...)) {
      // Named arguments must name every parameter, the class included.
      fn = py::cpp_function(std::forward<F>(f), py::name(name.c_str()), py::scope(module_),
                            py::doc(sigdoc(name, params, doc).c_str()), py::arg("cls"),
                            std::forward<Extra>(extra)...);
    } else {
      fn = py::cpp_function(std::forward<F>(f), py::name(name.c_str()), py::scope(module_),
                            py::doc(sigdoc(name, params, doc).c_str()),
                            std::forward<Extra>(extra)...);
    }
    set(name, py::reinterpret_steal<py::object>(PyClassMethod_New(fn.ptr())));
    return *this;
  }

  template <class F, class... Extra>
  ClassBuilder& def_staticmethod(const std::string& name, F&& f, const std::string& params,
                                 const std::string& doc = "", Extra&&... extra) {
    py::cpp_function fn(std::forward<F>(f), py::name(name.c_str()), py::scope(module_),
                        py::doc(sigdoc(name, params, doc).c_str()),
                        std::forward<Extra>(extra)...);
    set(name, py::reinterpret_steal<py::object>(PyStaticMethod_New(fn.ptr())));
    return *this;
  }

  // A read-only property; the getter takes the instance.
  template <class G>
  ClassBuilder& def_property(const std::string& name, G&& getter, const std::string& doc = "") {
    py::cpp_function fget(std::forward<G>(getter), py::name(name.c_str()),
                          py::doc(sigdoc(name, "(self)", doc).c_str()));
    set(name, builtins_attr("property")(fget, py::none(), py::none(), doc));
    return *this;
  }

  template <class G, class S>
  ClassBuilder& def_property_rw(const std::string& name, G&& getter, S&& setter,
                             const std::string& doc = "") {
    py::cpp_function fget(std::forward<G>(getter), py::name(name.c_str()),
                          py::doc(sigdoc(name, "(self)", doc).c_str()));
    py::cpp_function fset(std::forward<S>(setter), py::name(name.c_str()),
                          py::doc(sigdoc(name, "(self, value)").c_str()));
    set(name, builtins_attr("property")(fget, fset, py::none(), doc));
    return *this;
  }

  ClassBuilder& attr(const std::string& name, py::object value) {
    set(name, std::move(value));
    return *this;
  }

 private:
  void set(const std::string& name, py::object value) {
    py::setattr(cls_, name.c_str(), value);
  }

  py::module_& module_;
  py::object cls_;
};

// An ordinary error: an exception that derives from Exception. Interrupts and exit requests are
// not ordinary and always propagate unchanged.
inline bool is_ordinary(py::error_already_set& e) { return e.matches(PyExc_Exception); }

// Raises `exc` (an exception instance) again, unchanged.
[[noreturn]] inline void reraise(py::object exc) {
  PyErr_SetObject((PyObject*)Py_TYPE(exc.ptr()), exc.ptr());
  throw py::error_already_set();
}

inline py::object logger(const std::string& name) {
  return py::module_::import("logging").attr("getLogger")(name);
}

// Logs at error level with the traceback of `exc`, passed explicitly: a C++ catch does not set
// the interpreter's current exception.
inline void log_exception(py::handle log, const std::string& msg, py::handle exc) {
  log.attr("error")(msg, py::arg("exc_info") = exc);
}

// The interpreter's traceback text of an exception.
inline std::string format_exception(py::handle exc) {
  py::object tb = py::module_::import("traceback");
  py::list lines = tb.attr("format_exception")(exc);
  return py::str("").attr("join")(lines).cast<std::string>();
}

// Looks a module-level name up when it is used, so that a test or a user can replace it.
inline py::object late(const char* module, const char* name) {
  py::dict modules = py::module_::import("sys").attr("modules");
  py::object mod = modules.contains(module) ? py::object(modules[module])
                                            : py::object(py::module_::import(module));
  return mod.attr(name);
}

// The number of parameters a callable declares, by inspect.signature (positional or keyword).
inline int declared_parameters(py::handle callable) {
  py::object sig = py::module_::import("inspect").attr("signature")(callable);
  return static_cast<int>(py::len(sig.attr("parameters")));
}

}  // namespace pyglue
