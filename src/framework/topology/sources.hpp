// Reading the outside files of the testbed and clean stand-ins: a local path or an http(s)
// address, always through the safe YAML loader.
#pragma once

#include <string>

#include "framework/fwglue.hpp"

namespace framework::sources {

// Seconds a web fetch may take before it fails instead of hanging the run.
constexpr double kFetchTimeout = 60.0;

inline bool is_web(const std::string& location) {
  return location.rfind("http://", 0) == 0 || location.rfind("https://", 0) == 0;
}

inline py::object yaml_safe_load(py::handle text) {
  py::object loader = imp("vornik.utils.yaml").attr("Loader");
  return imp("yaml").attr("load")(text, py::arg("Loader") = loader);
}

// The text behind an http(s) address, fetched with the interpreter's urllib.
inline py::object fetch_text(const std::string& url) {
  py::object response =
      imp("urllib.request").attr("urlopen")(url, py::arg("timeout") = kFetchTimeout);
  py::object body;
  try {
    body = response.attr("read")();
  } catch (...) {
    response.attr("close")();
    throw;
  }
  response.attr("close")();
  return body.attr("decode")("utf-8");
}

inline py::object read_text(const std::string& path) {
  py::object f = pyglue::builtins_attr("open")(path, "r", py::arg("encoding") = "utf-8");
  py::object text;
  try {
    text = f.attr("read")();
  } catch (...) {
    f.attr("close")();
    throw;
  }
  f.attr("close")();
  return text;
}

// The YAML document at a path or web address; `what` names the file in error messages. An empty
// document is an empty mapping; anything else that is not a mapping is refused.
inline py::object load_mapping(const std::string& location, const std::string& what) {
  py::object text = is_web(location) ? fetch_text(location) : read_text(location);
  py::object data = yaml_safe_load(text);
  if (data.is_none()) return py::dict();
  if (!py::isinstance<py::dict>(data)) {
    throw py::value_error(what + " " + location + " must hold a mapping, not " +
                          py::str(py::type::of(data).attr("__name__")).cast<std::string>());
  }
  return data;
}

inline py::object deepcopy(py::handle value) { return imp("copy").attr("deepcopy")(value); }

inline py::object recursive_update(py::handle into, py::handle from) {
  return imp("vornik.utils.dicts").attr("recursive_update")(into, from);
}

inline std::string repr(py::handle value) { return py::repr(value).cast<std::string>(); }

}  // namespace framework::sources
