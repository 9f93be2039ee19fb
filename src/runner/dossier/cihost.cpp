// The run record of continuous-integration builds: everything lives in one temporary
// directory, removed at the end of the run unless the run makes no archive.
#include "framework/pyhelp.hpp"
#include "pyglue/pyglue.hpp"

namespace runner {

// Framework names this file uses, looked up at each use.
namespace uses {
constexpr pyhelp::Name Dossier{"vornik.jobrig.dossier.base", "Dossier"};
}  // namespace uses

namespace {

using pyhelp::imp;
using pyhelp::truthy;

// A constructor argument, else the run argument of that name, else none.
py::object given(py::handle value, py::handle runtime, const char* arg) {
  if (truthy(value)) return py::reinterpret_borrow<py::object>(value);
  // A run-time without arguments (made by hand) gives none.
  py::object args = pyhelp::attr_or(runtime, "args");
  py::object v = args.is_none() ? py::object(py::none()) : pyhelp::attr_or(args, arg);
  return truthy(v) ? v : py::object(py::none());
}

py::object configure_parser(py::handle cls, py::object klass, py::object parser, bool legacy) {
  py::object group =
      pyglue::builtins_attr("super")(cls, klass).attr("configure_parser")(parser, legacy);
  pyhelp::add_options(group, legacy,
                      {{"-archive_file", "--archive-file", "archive_file",
                        py::dict(py::arg("type") = pyglue::builtins_attr("str"),
                                 py::arg("metavar") = "", py::arg("default") = py::none()),
                        py::str("specific path/file to store archive as")}});
  return group;
}

// The directory the run argument or the constructor names, else one in the temporary directory.
py::object directory(py::handle value, py::handle runtime, const char* arg, py::handle tempdir,
                     const char* leaf) {
  py::object dir = given(value, runtime, arg);
  if (dir.is_none()) dir = imp("os.path").attr("join")(tempdir.attr("name"), leaf);
  return dir;
}

void init_dossier(py::handle base, py::object self, py::object runtime, py::object archive_file,
                  py::object archive_dir, py::object dossier_dir, py::kwargs kwargs) {
  py::object tempdir = imp("tempfile").attr("TemporaryDirectory")(py::arg("prefix") = "jobrig_");
  self.attr("tempdir") = tempdir;
  archive_dir = directory(archive_dir, runtime, "archive_dir", tempdir, "archive");
  dossier_dir = directory(dossier_dir, runtime, "dossier_dir", tempdir, "dossier");
  kwargs["runtime"] = runtime;
  kwargs["archive_dir"] = archive_dir;
  kwargs["dossier_dir"] = dossier_dir;
  base.attr("__init__")(self, **kwargs);
  py::object file = given(archive_file, self.attr("runtime"), "archive_file");
  if (!file.is_none()) self.attr("archive_file") = file;
}

void cleanup(py::object self) {
  if (truthy(self.attr("no_archive"))) return;
  self.attr("tempdir").attr("cleanup")();
}

}  // namespace
}  // namespace runner

PYGLUE_MODULE(cihost, m) {
  using namespace runner;
  pyglue::module_setup(m);
  pyhelp::bind(m, {uses::Dossier});
  py::object base = m.attr("Dossier");
  pyglue::ClassBuilder b(m, "CihostDossier", py::make_tuple(base));
  py::object cls = b.cls();
  b.doc("Run record for CI builds: dossier and archive directories in a fresh temporary "
        "directory, removed at clean-up unless the run makes no archive.");
  b.def_classmethod(
      "configure_parser",
      [cls](py::object klass, py::object parser, bool legacy_cli) {
        return configure_parser(cls, klass, parser, legacy_cli);
      },
      "(cls, parser, legacy_cli=True)", "Adds the base record's options and the archive file.",
      py::arg("parser"), py::arg("legacy_cli") = true);
  b.def(
      "__init__",
      [base](py::object self, py::object runtime, py::object archive_file, py::object archive_dir,
             py::object dossier_dir, py::kwargs kwargs) {
        init_dossier(base, self, runtime, archive_file, archive_dir, dossier_dir, kwargs);
      },
      "(self, runtime, archive_file=None, archive_dir=None, dossier_dir=None, **kwargs)", "",
      py::arg("runtime"), py::arg("archive_file") = py::none(),
      py::arg("archive_dir") = py::none(), py::arg("dossier_dir") = py::none());
  b.def("cleanup", cleanup, "(self)",
        "Removes the temporary directory with everything in it, unless no archive is made.");
}
