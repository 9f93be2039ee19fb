// The YAML loader for outside files: safe loading, with the C loader when present.
#include "framework/fwglue.hpp"
#include "framework/topology/sources.hpp"

PYGLUE_MODULE(yaml, m) {
  using namespace framework;
  pyglue::module_setup(m);
  py::object yaml = imp("yaml");
  // PyYAML has the C classes only when it was built with libyaml; otherwise the slower pure Python
  // loader is the base.
  py::object base = attr_or(yaml, "CSafeLoader", yaml.attr("SafeLoader"));
  pyglue::ClassBuilder b(m, "Loader", py::make_tuple(base));
  b.doc(
      "Safe YAML loader. Made without a stream, its load(*sources) reads files or web "
      "addresses and merges their mappings, later ones winning key by key.");
  b.def(
      "__init__",
      [base](py::object self, py::object stream) {
        // The base loader needs a stream, so an empty text stands in when the object is made only
        // to call load().
        base.attr("__init__")(self, stream.is_none() ? py::object(py::str("")) : stream);
      },
      "(self, stream=None)", "", py::arg("stream") = py::none());
  b.def(
      "load",
      [](py::object self, py::args locations) {
        (void)self;
        py::dict merged;
        // The result depends on the arguments alone, not on the stream given to the constructor;
        // with no arguments it is an empty dict.
        for (py::handle location : locations) {
          std::string where = py::str(imp("os").attr("fspath")(location));
          sources::recursive_update(merged, sources::load_mapping(where, "YAML file"));
        }
        return merged;
      },
      "(self, *sources)", "One mapping holding the content of every source, in order.");
  // The dumper falls back to the pure Python class in the same way.
  py::object dbase = attr_or(yaml, "CSafeDumper", yaml.attr("SafeDumper"));
  pyglue::ClassBuilder d(m, "Dumper", py::make_tuple(dbase));
  d.doc("Safe YAML dumper.");
}
