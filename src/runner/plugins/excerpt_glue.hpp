// Log excerpts for the report plugins: the slice is cut in C++, the text decoded as a text-mode
// read would decode it.
#pragma once

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/excerpt.hpp"
#include "framework/pyhelp.hpp"
#include "pyglue/pyglue.hpp"

namespace runner::excerpt {

// A position or a length as the interpreter's file operations take them: an integer, or an
// object that stands for one (bool included); anything else is a TypeError.
inline std::int64_t index_of(py::handle value) {
  py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!i) throw py::error_already_set();
  long long v = PyLong_AsLongLong(i.ptr());
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return static_cast<std::int64_t>(v);
}

// Bytes [begin, begin + size) of the file at `path` (to the end for a negative size), with
// universal newlines, decoded in the platform's default text encoding. Raises the interpreter's
// OSError subclass for the errno (FileNotFoundError, IsADirectoryError, ...).
inline py::object read_text(py::handle path, py::handle begin, py::handle size) {
  py::object fspath = py::module_::import("os").attr("fspath")(path);
  std::string p = py::str(fspath).cast<std::string>();
  std::int64_t b = index_of(begin);
  std::int64_t n = index_of(size);
  std::string data;
  try {
    data = core::excerpt::read(p, b, n);
  } catch (const std::system_error& e) {
    errno = e.code().value();
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, fspath.ptr());
    throw py::error_already_set();
  } catch (const std::invalid_argument& e) {
    throw py::value_error(e.what());
  }
  core::excerpt::universal_newlines(data);
  py::object encoding = py::module_::import("locale").attr("getpreferredencoding")(false);
  py::bytes raw(data);
  return raw.attr("decode")(encoding);
}

}  // namespace runner::excerpt
