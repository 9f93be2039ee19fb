// The run record: the dossier directory of one run and its zip archive.
#include "framework/fwglue.hpp"

namespace framework {
namespace {

// Framework names this file uses, looked up at each use.
namespace uses {
constexpr pyhelp::Name Component{"vornik.jobrig.base", "Component"};
constexpr pyhelp::Name get_time{"vornik.utils.utils", "get_time"};
}  // namespace uses

// Fixed-width fields, largest unit first, make the directory names of one job sort by time; the
// microseconds keep quick restarts apart.
const char* kTimeFormat = "%Y%m%d_%H%M%S.%f";

// The job name from the job file argument; "job" when there is none.
std::string job_name(py::handle runtime) {
  // Only the last extension goes: `jobs/demo.v2.py` gives `demo.v2`. A path ending in a slash has
  // an empty base name and so also ends up as "job".
  py::object jobfile = run_arg(runtime, "jobfile");
  if (!truthy(jobfile)) return "job";
  py::object path = imp("os").attr("path");
  py::object stem = path.attr("splitext")(path.attr("basename")(py::str(jobfile)))[py::int_(0)];
  std::string s = py::str(stem);
  return s.empty() ? "job" : s;
}

// A constructor argument wins over the command-line option. Empty values count as not given and
// come back as none, so callers need only test `is_none()`.
py::object pick(py::object given, py::handle runtime, const char* arg) {
  if (truthy(given)) return given;
  py::object v = run_arg(runtime, arg);
  return truthy(v) ? v : py::object(py::none());
}

py::object make_archive(py::object self) {
  py::object os = imp("os");
  py::object ospath = os.attr("path");
  // Tested before anything touches the disk, so a run without an archive creates no archive
  // directory either.
  if (truthy(self.attr("no_archive"))) return py::none();
  py::object dossier = ospath.attr("abspath")(self.attr("dossier_dir"));
  py::object archive = ospath.attr("abspath")(self.attr("archive_file"));
  py::object parent = ospath.attr("dirname")(archive);
  os.attr("makedirs")(parent, py::arg("exist_ok") = true);
  py::object zipfile = imp("zipfile");
  py::object top = ospath.attr("basename")(dossier);
  // Mode "w" replaces an existing zip, so a second run into the same dossier directory overwrites
  // the first run's archive.
  py::object zf = zipfile.attr("ZipFile")(archive, "w", zipfile.attr("ZIP_DEFLATED"));
  try {
    // Every entry sits under the dossier's own name, so unpacking yields one directory:
    // `/r/demo.1/t/log` is stored as `demo.1/t/log`.
    zf.attr("write")(dossier, top);
    // The tree is listed in full before its contents are added. The sorts below therefore order
    // entries within one directory only and do not steer the walk.
    py::list walk = py::list(os.attr("walk")(dossier));
    for (auto entry : walk) {
      py::tuple t = py::reinterpret_borrow<py::tuple>(entry);
      py::object root = t[0];
      py::list dirs = t[1].cast<py::list>();
      py::list files = t[2].cast<py::list>();
      dirs.attr("sort")();
      files.attr("sort")();
      for (auto d : dirs) {
        py::object full = ospath.attr("join")(root, d);
        // `os.walk` reports links to directories among the directories but does not descend into
        // them; writing one would follow the link.
        if (truthy(ospath.attr("islink")(full))) continue;
        // Directories get entries of their own so that empty ones survive in the archive.
        zf.attr("write")(full, ospath.attr("join")(top, ospath.attr("relpath")(full, dossier)));
      }
      for (auto f : files) {
        py::object full = ospath.attr("join")(root, f);
        // Regular files only: no sockets of the report server, no links leading elsewhere,
        // never the archive itself.
        if (truthy(ospath.attr("islink")(full)) || !truthy(ospath.attr("isfile")(full))) continue;
        // The archive is already open here and may lie inside the dossier, when the archive
        // directory was chosen there. Both sides are absolute paths, so they compare as text.
        if (ospath.attr("abspath")(full).equal(archive)) continue;
        zf.attr("write")(full, ospath.attr("join")(top, ospath.attr("relpath")(full, dossier)));
      }
    }
  } catch (...) {
    // Closes the file handle before the error goes on; whatever was written so far stays on disk.
    zf.attr("close")();
    throw;
  }
  zf.attr("close")();
  return archive;
}

// Dossier.configure_parser: the options of the run record.
py::object configure_parser(py::object, py::object parser, bool legacy) {
  py::object g = parser.attr("add_argument_group")("Dossier");
  // The none defaults let `__init__` tell an omitted option from a given one; the real defaults
  // need the working directory, job name and time.
  pyhelp::add_options(
      g, legacy,
      {{"-dossier_dir", "--dossier-dir", "dossier_dir",
        py::dict(py::arg("metavar") = "DIR", py::arg("default") = py::none()),
        py::str("directory of this run's files (default: ./runs/<job name>.<time>)")},
       {"-archive_dir", "--archive-dir", "archive_dir",
        py::dict(py::arg("metavar") = "DIR", py::arg("default") = py::none()),
        py::str("directory that receives the run's zip archive (default: ./runs/archive)")},
       {"-no_archive", "--no-archive", "no_archive",
        py::dict(py::arg("action") = "store_true", py::arg("default") = false),
        py::str("make no zip archive of the run")}});
  return g;
}

}  // namespace
}  // namespace framework

PYGLUE_MODULE(base, m) {
  using namespace framework;
  pyglue::module_setup(m);
  py::object component = uses::Component.get();
  pyglue::ClassBuilder b(m, "Dossier", py::make_tuple(component));
  b.doc("The run record: the dossier directory (made at construction) and the run's archive.");
  def_configure_parser(
      b, &configure_parser,
      "Adds the dossier options and returns their group.");
  b.def(
      "__init__",
      [component](py::object self, py::object runtime, py::object archive_dir,
                  py::object dossier_dir, py::kwargs) {
        component.attr("__init__")(self, runtime);
        py::object os = imp("os");
        py::object ospath = os.attr("path");
        py::object cwd = os.attr("getcwd")();
        py::object stamp =
            uses::get_time().attr("strftime")(kTimeFormat);
        dossier_dir = pick(dossier_dir, runtime, "dossier_dir");
        if (dossier_dir.is_none())
          dossier_dir = ospath.attr("join")(cwd, "runs", py::str(job_name(runtime) + ".") + stamp);
        archive_dir = pick(archive_dir, runtime, "archive_dir");
        if (archive_dir.is_none()) archive_dir = ospath.attr("join")(cwd, "runs", "archive");
        // Made absolute now, so a later change of working directory cannot move the record. This
        // also drops a trailing slash, which would leave the base name empty: `out/` still gives
        // `out.zip`.
        dossier_dir = ospath.attr("abspath")(os.attr("fspath")(dossier_dir));
        archive_dir = ospath.attr("abspath")(os.attr("fspath")(archive_dir));
        // An existing directory is accepted, and files already in it go into the archive too. The
        // archive directory is not made until `make_archive` runs.
        os.attr("makedirs")(dossier_dir, py::arg("exist_ok") = true);
        // The run-time copies this attribute into its `directory` right after construction, so a
        // replacement dossier class must set it as well.
        self.attr("dossier_dir") = dossier_dir;
        self.attr("archive_dir") = archive_dir;
        self.attr("archive_file") = ospath.attr("join")(
            archive_dir, ospath.attr("basename")(dossier_dir) + py::str(".zip"));
        self.attr("no_archive") = py::bool_(truthy(run_arg(runtime, "no_archive")));
      },
      "(self, runtime, archive_dir=None, dossier_dir=None, **kwargs)", "", py::arg("runtime"),
      py::arg("archive_dir") = py::none(), py::arg("dossier_dir") = py::none());
  b.def("make_archive", &make_archive, "(self)",
        "Zips the dossier directory into `archive_file` (regular files only); returns the path, "
        "or None with `no_archive`.");
  // Called as the last end step, after the archive is made, so a subclass may delete the dossier
  // here without losing the zip.
  b.def(
      "cleanup", [](py::object) {}, "(self)",
      "End-of-run clean-up; the default record keeps its files.");
}
