// Reading the outside files of the testbed and clean stand-ins: a local path or an http(s)
// address, always through the safe YAML loader.
#pragma once

#include <string>

#include "framework/fwglue.hpp"

namespace framework::sources {

// Framework names this file uses, looked up at each use.
namespace uses {
constexpr pyhelp::Name YamlLoader{"vornik.utils.yaml", "Loader"};
constexpr pyhelp::Name recursive_update{"vornik.utils.dicts", "recursive_update"};
}  // namespace uses

// Seconds a web fetch may take before it fails instead of hanging the run.
constexpr double kFetchTimeout = 60.0;

inline bool is_web(const std::string& location) {
  return location.rfind("http://", 0) == 0 || location.rfind("https://", 0) == 0;
}

inline py::object yaml_safe_load(py::handle text) {
  return imp("yaml").attr("load")(text, py::arg("Loader") = uses::YamlLoader.get());
}

// The text behind an http(s) address, fetched with the interpreter's urllib.
inline py::object fetch_text(const std::string& url) {
  py::object response =
      imp("urllib.request").attr("urlopen")(url, py::arg("timeout") = kFetchTimeout);
  py::object body = pyhelp::with_file(response, [](py::object r) { return r.attr("read")(); });
  return body.attr("decode")("utf-8");
}

// The YAML document at a path or web address; `what` names the file in error messages. An empty
// document is an empty mapping; anything else that is not a mapping is refused.
inline py::object load_mapping(const std::string& location, const std::string& what) {
  py::object text = is_web(location) ? fetch_text(location)
                                     : pyhelp::read_text(py::str(location), "utf-8");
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
  return uses::recursive_update(into, from);
}

inline std::string repr(py::handle value) { return py::repr(value).cast<std::string>(); }

}  // namespace framework::sources
