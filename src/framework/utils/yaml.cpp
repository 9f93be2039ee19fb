// The YAML loader for outside files: safe loading, with the C loader when present.
#include "framework/fwglue.hpp"

PYBIND11_MODULE(yaml, m) {
  using namespace framework;
  pyglue::module_setup(m);
  py::object yaml = imp("yaml");
  py::object base = attr_or(yaml, "CSafeLoader", yaml.attr("SafeLoader"));
  pyglue::ClassBuilder b(m, "Loader", py::make_tuple(base));
  b.doc("Safe YAML loader.");
  py::object dbase = attr_or(yaml, "CSafeDumper", yaml.attr("SafeDumper"));
  pyglue::ClassBuilder d(m, "Dumper", py::make_tuple(dbase));
  d.doc("Safe YAML dumper.");
}
