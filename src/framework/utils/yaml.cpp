// The YAML loader for outside files: safe loading, with the C loader when present.
#include "framework/fwglue.hpp"

namespace framework {
namespace {

// The text of one source: a local file, or a web address.
py::object read_source(py::handle source) {
  std::string text = py::str(source);
  if (text.rfind("http://", 0) == 0 || text.rfind("https://", 0) == 0) {
    py::object resp = imp("urllib.request").attr("urlopen")(source);
    py::object body = resp.attr("read")();
    resp.attr("close")();
    return body.attr("decode")("utf-8");
  }
  py::object f = pyglue::builtins_attr("open")(source, py::arg("encoding") = "utf-8");
  py::object body;
  try {
    body = f.attr("read")();
  } catch (...) {
    f.attr("close")();
    throw;
  }
  f.attr("close")();
  return body;
}

}  // namespace
}  // namespace framework

PYBIND11_MODULE(yaml, m) {
  using namespace framework;
  pyglue::module_setup(m);
  py::object yaml = imp("yaml");
  py::object base = attr_or(yaml, "CSafeLoader", yaml.attr("SafeLoader"));
  pyglue::ClassBuilder b(m, "Loader", py::make_tuple(base));
  b.doc(
      "Safe YAML loader. Made without a stream, its load(*sources) reads files or web "
      "addresses and merges their mappings, later ones winning key by key.");
  b.def(
      "__init__",
      [base](py::object self, py::object stream) {
        base.attr("__init__")(self, stream.is_none() ? py::object(py::str("")) : stream);
      },
      "(self, stream=None)", "", py::arg("stream") = py::none());
  b.def(
      "load",
      [base](py::object self, py::args sources) {
        (void)self;
        py::dict merged;
        py::object update = imp("vornik.utils.dicts").attr("recursive_update");
        py::object mapping = imp("collections.abc").attr("Mapping");
        for (py::handle source : sources) {
          py::object data = imp("yaml").attr("load")(read_source(source), py::arg("Loader") = base);
          if (data.is_none()) continue;  // an empty file adds nothing
          if (!py::isinstance(data, mapping))
            throw py::type_error("YAML source " + std::string(py::str(source)) +
                                 " does not hold a mapping");
          update(merged, data);
        }
        return merged;
      },
      "(self, *sources)", "One mapping holding the content of every source, in order.");
  py::object dbase = attr_or(yaml, "CSafeDumper", yaml.attr("SafeDumper"));
  pyglue::ClassBuilder d(m, "Dumper", py::make_tuple(dbase));
  d.doc("Safe YAML dumper.");
}
