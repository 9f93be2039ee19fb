// The run record's two conveniences while a job runs: a link named after the job beside the
// dossier directory, and the scratch folder "taskresults" inside it.
#include "framework/pyhelp.hpp"
#include "pyglue/pyglue.hpp"

namespace runner {

// Framework names this file uses, looked up at each use.
namespace uses {
constexpr pyhelp::Name BasePlugin{"vornik.jobrig.plugins.bases", "BasePlugin"};
constexpr pyhelp::Name makedirs{"vornik.jobrig.utils", "makedirs"};
}  // namespace uses

namespace {

constexpr const char* kModule = "vornik.jobrig.plugins.dossier";
constexpr const char* kTaskResults = "taskresults";

using pyhelp::imp;
using pyhelp::truthy;

// The module has no `logger` of its own: its records go to the logger of its name.
pyhelp::Own own(kModule, kModule);

py::object dossier_dir(py::handle self) { return pyhelp::RunView::of(self).dossier_dir(); }

// The link is a nicety: a failure to make or remove it is worth a debug note, no more.
void note_failure(const char* what, py::handle exc) {
  py::object l = own.logger();
  l.attr("debug")(what);
  l.attr("debug")(pyglue::format_exception(exc));
  l.attr("debug")("Not a big deal...");
}

void symlink_pre_job(py::object self, py::object job) {
  py::object ospath = imp("os.path");
  py::object target = dossier_dir(self);
  py::object link = ospath.attr("join")(ospath.attr("dirname")(target), job.attr("name"));
  self.attr("dossier_symlink") = link;
  py::object err = pyhelp::attempt([&] {
    py::object os = imp("os");
    // Only a link is replaced (a dangling one too); a file or directory stays.
    if (truthy(ospath.attr("islink")(link))) os.attr("unlink")(link);
    os.attr("symlink")(target, link);
  }).error;
  if (!err.is_none()) note_failure("Caught error creating dossier symlink:", err);
}

void symlink_post_job(py::object self) {
  py::object err = pyhelp::attempt([&] {
    py::object link = self.attr("dossier_symlink");
    if (truthy(imp("os.path").attr("islink")(link))) imp("os").attr("unlink")(link);
  }).error;
  if (!err.is_none()) note_failure("Caught error removing dossier symlink:", err);
}

void build_symlink_plugin(py::module_& m, py::object base) {
  pyglue::ClassBuilder b(m, "DossierSymlinkPlugin", py::make_tuple(base));
  b.doc("Keeps a link named after the job beside the dossier directory while the job runs.");
  b.def("pre_job", symlink_pre_job, "(self, job)",
        "Points a link named after the job at the dossier directory.", py::arg("job"));
  b.def("post_job", symlink_post_job, "(self)",
        "Removes the link, whatever it points at; anything else there stays.");
}

void build_task_results_plugin(py::module_& m, py::object base) {
  pyglue::ClassBuilder b(m, "TaskResultsPlugin", py::make_tuple(base));
  b.doc("Makes the scratch folder 'taskresults' in the dossier directory for the job's length.");
  b.def(
      "pre_job",
      [](py::object self, py::object) {
        // Looked up when used, so it can be replaced.
        own("makedirs")(dossier_dir(self), kTaskResults);
      },
      "(self, job)", "Makes the folder.", py::arg("job"));
  b.def(
      "post_job",
      [](py::object self, py::object) {
        py::object path = imp("os.path").attr("join")(dossier_dir(self), kTaskResults);
        if (truthy(imp("os.path").attr("isdir")(path))) imp("shutil").attr("rmtree")(path);
      },
      "(self, job)", "Removes the folder with everything in it.", py::arg("job"));
}

}  // namespace
}  // namespace runner

PYGLUE_MODULE(dossier, m) {
  using namespace runner;
  pyglue::module_setup(m);
  own.bind(m);
  pyhelp::bind(m, {uses::BasePlugin, uses::makedirs});
  py::object base = m.attr("BasePlugin");
  runner::build_symlink_plugin(m, base);
  runner::build_task_results_plugin(m, base);
}
