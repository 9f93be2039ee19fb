// The run record of continuous-integration builds: everything lives in one temporary
// directory, removed at the end of the run unless the run makes no archive.
#include "framework/pyhelp.hpp"
#include "pyglue/pyglue.hpp"

namespace runner {
namespace {

using pyhelp::imp;
using pyhelp::truthy;

// A constructor argument, else the run argument of that name, else none.
py::object given(py::handle value, py::handle runtime, const char* arg) {
  if (truthy(value)) return py::reinterpret_borrow<py::object>(value);
  py::object args = pyhelp::attr_or(runtime, "args");
  py::object v = args.is_none() ? py::object(py::none()) : pyhelp::attr_or(args, arg);
  return truthy(v) ? v : py::object(py::none());
}

}  // namespace
}  // namespace runner

PYGLUE_MODULE(cihost, m) {
  using namespace runner;
  pyglue::module_setup(m);
  py::object base = pyhelp::from_import("vornik.jobrig.dossier.base", "Dossier");
  m.attr("Dossier") = base;
  pyglue::ClassBuilder b(m, "CihostDossier", py::make_tuple(base));
  py::object cls = b.cls();
  b.doc("Run record for CI builds: dossier and archive directories in a fresh temporary "
        "directory, removed at clean-up unless the run makes no archive.");
  b.def_classmethod(
      "configure_parser",
      [cls](py::object klass, py::object parser, bool legacy_cli) {
        py::object group = pyglue::builtins_attr("super")(cls, klass)
                               .attr("configure_parser")(parser, legacy_cli);
        group.attr("add_argument")(legacy_cli ? "-archive_file" : "--archive-file",
                                   py::arg("type") = pyglue::builtins_attr("str"),
                                   py::arg("metavar") = "", py::arg("default") = py::none(),
                                   py::arg("dest") = "archive_file",
                                   py::arg("help") = "specific path/file to store archive as");
        return group;
      },
      "(cls, parser, legacy_cli=True)", "Adds the base record's options and the archive file.",
      py::arg("parser"), py::arg("legacy_cli") = true);
  b.def(
      "__init__",
      [base](py::object self, py::object runtime, py::object archive_file, py::object archive_dir,
             py::object dossier_dir, py::kwargs kwargs) {
        py::object tempdir =
            imp("tempfile").attr("TemporaryDirectory")(py::arg("prefix") = "jobrig_");
        self.attr("tempdir") = tempdir;
        py::object join = imp("os.path").attr("join");
        archive_dir = given(archive_dir, runtime, "archive_dir");
        if (archive_dir.is_none()) archive_dir = join(tempdir.attr("name"), "archive");
        dossier_dir = given(dossier_dir, runtime, "dossier_dir");
        if (dossier_dir.is_none()) dossier_dir = join(tempdir.attr("name"), "dossier");
        kwargs["runtime"] = runtime;
        kwargs["archive_dir"] = archive_dir;
        kwargs["dossier_dir"] = dossier_dir;
        base.attr("__init__")(self, **kwargs);
        py::object file = given(archive_file, self.attr("runtime"), "archive_file");
        if (!file.is_none()) self.attr("archive_file") = file;
      },
      "(self, runtime, archive_file=None, archive_dir=None, dossier_dir=None, **kwargs)", "",
      py::arg("runtime"), py::arg("archive_file") = py::none(),
      py::arg("archive_dir") = py::none(), py::arg("dossier_dir") = py::none());
  b.def(
      "cleanup",
      [](py::object self) {
        if (truthy(self.attr("no_archive"))) return;
        self.attr("tempdir").attr("cleanup")();
      },
      "(self)", "Removes the temporary directory with everything in it, unless no archive is made.");
}
