// Python helpers used by both the framework stand-ins and the runner modules.
#pragma once

#include <string>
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

// Imports the Python file at `path` afresh as module `name` (registered in sys.modules, dropped
// again when running it fails). None, sys.modules untouched, when no loader takes the file.
// `prepare` may adjust the module's loader before it runs the file.
inline py::object import_file(const std::string& name, const std::string& path,
                              void (*prepare)(py::object loader) = nullptr) {
  py::object util = imp("importlib.util");
  py::dict modules = imp("sys").attr("modules");
  py::object found = util.attr("spec_from_file_location")(name, path);
  if (found.is_none()) return py::none();
  if (prepare) prepare(found.attr("loader"));
  if (modules.contains(name)) PyDict_DelItemString(modules.ptr(), name.c_str());
  py::object module = util.attr("module_from_spec")(found);
  modules[py::str(name)] = module;
  try {
    found.attr("loader").attr("exec_module")(module);
  } catch (...) {
    if (modules.contains(name)) PyDict_DelItemString(modules.ptr(), name.c_str());
    throw;
  }
  return module;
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
