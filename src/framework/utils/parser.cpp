// The run's option parser: argparse's, without prefix abbreviations (one-dash legacy words such
// as "-testxml" and "-testxml_dir" must never stand for each other).
#include "framework/fwglue.hpp"

PYGLUE_MODULE(parser, m) {
  using namespace framework;
  pyglue::module_setup(m);
  py::object argparse = imp("argparse");
  m.attr("SUPPRESS") = argparse.attr("SUPPRESS");
  m.attr("Namespace") = argparse.attr("Namespace");
  py::object base = argparse.attr("ArgumentParser");
  pyglue::ClassBuilder b(m, "Parser", py::make_tuple(base));
  b.doc("argparse's parser; option words are never abbreviated.");
  b.def(
      "__init__",
      [base](py::object self, py::args args, py::kwargs kwargs) {
        if (!kwargs.contains("allow_abbrev")) kwargs["allow_abbrev"] = false;
        base.attr("__init__")(self, *args, **kwargs);
      },
      "(self, *args, **kwargs)");
  m.attr("ArgumentParser") = m.attr("Parser");
}
