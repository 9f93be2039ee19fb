// Run functions for callers outside the command-line tool: a stand-alone run-time set-up and
// helpers that inspect what a run left behind.
#include <string>

#include "framework/pyhelp.hpp"
#include "pyglue/pyglue.hpp"

namespace runner {
namespace {

// Framework names this file uses, looked up at each use.
namespace uses {
constexpr pyhelp::Name OrderableDict{"vornik.datastructures", "OrderableDict"};
}  // namespace uses

pyhelp::Own own("vornik.jobrig.runkit");  // names it imports are looked up here when used

using pyhelp::imp;

// The stand-alone run arguments, in their documented order. Lists are made anew per call.
py::list standalone_args(py::object jobfile, py::object submitter) {
  py::none none;
  py::list rerun_condition;
  for (const char* r : {"FAILED", "ABORTED", "BLOCKED", "SKIPPED", "ERRORED"})
    rerun_condition.append(r);
  // An array of pairs, not a mapping, keeps the order written here as the order of the returned
  // list.
  std::initializer_list<std::pair<const char*, py::object>> items = {
      {"archive_dir", none},
      {"archive_name", none},
      {"bg_upload", py::bool_(false)},
      {"branch", none},
      {"component", none},
      {"suite_name", none},
      {"test_suite", none},
      {"label", none},
      {"clean_devices", none},
      {"clean_files", none},
      {"clean_scope", py::str("job")},
      {"html_logs", py::bool_(false)},
      {"image", none},
      {"invoke_clean", py::bool_(false)},
      {"source_id", none},
      {"job_uid", none},
      {"jobfile", jobfile},
      {"logical_testbed_file", none},
      {"loglevel", py::int_(20)},
      {"mailhtml", py::bool_(false)},
      {"meta", none},
      {"no_archive", py::bool_(false)},
      {"no_archive_subdir", py::bool_(false)},
      {"no_upload", py::bool_(false)},
      {"no_upload_quorvel", py::bool_(false)},
      {"no_upload_zentaph", py::bool_(false)},
      {"no_xml_report", py::bool_(false)},
      {"nomail", py::bool_(false)},
      {"release", none},
      {"rerun_condition", rerun_condition},
      {"rerun_file", none},
      {"rerun_tasks", py::list()},
      {"dossier_dir", none},
      {"subject", none},
      {"submitter", submitter},
      {"testbed_file", none},
      {"to_addrs", none},
      {"testxml", py::bool_(false)},
  };
  py::list out;
  // Each entry becomes a two-element tuple, the shape dict.update accepts as key and value;
  // init_runtime relies on that.
  for (auto& [k, v] : items) out.append(py::make_tuple(k, v));
  return out;
}

// Merges the stand-alone defaults into the attributes of runtime.args. An attribute already there
// under one of these names is overwritten, so a loglevel of 10 becomes 20, while other attributes
// stay.
void init_runtime(py::object runtime, py::object jobfile) {
  // Both lookups may fail; they come before any change.
  py::object args = runtime.attr("args");
  // getuser tries the login environment variables and then the password database, so it can raise
  // for a user id that has no entry there.
  py::object submitter = imp("getpass").attr("getuser")();
  // This must be the live attribute dictionary, not a copy: the update below sets the attributes
  // through it.
  py::dict table = args.attr("__dict__");
  table.attr("update")(standalone_args(jobfile, submitter));

  // The name is read from this module's namespace, where the module set-up put the fork context.
  // Tasks ask this manager for a Namespace when their result has to be shared through it.
  py::object synchro = own("multiprocessing").attr("Manager")();
  // This reference also keeps the manager alive: its server process is shut down once the manager
  // object is collected.
  runtime.attr("synchro") = synchro;
  // A placeholder that swallows every use: stand-alone runs send no report mail.
  py::object placeholder = imp("unittest.mock").attr("MagicMock")();
  runtime.attr("mail_report") = placeholder;
  // A child mock would accept item assignments without giving the values back, so contents gets a
  // real container.
  placeholder.attr("contents") = uses::OrderableDict();
}

// Replaces the three package attributes together, so that Task and run register their tasks with
// the run-time now installed. Code that took the old objects by name earlier keeps using the old
// run-time.
void reset_global_jobrig() {
  py::dict modules = imp("sys").attr("modules");
  // Read from sys.modules, not imported: both modules must already be loaded, otherwise a KeyError
  // leaves here before the package is changed.
  py::object main = modules.attr("__getitem__")("vornik.jobrig.main");
  py::object runtime = main.attr("JobrigRuntime")();
  py::object pkg = modules.attr("__getitem__")("vornik.jobrig");
  pkg.attr("runtime") = runtime;
  pkg.attr("Task") = runtime.attr("tasks").attr("Task");
  pkg.attr("run") = runtime.attr("tasks").attr("run");
}

// A literal, case-sensitive search with Python's own containment test; an empty _str is found in
// any text.
bool file_contains_str(py::object file, py::object str) {
  py::object text = pyhelp::read_text(file);
  int found = PySequence_Contains(text.ptr(), str.ptr());
  // A negative answer means the test itself raised, as it does for a _str that is not text; the
  // pending Python error is passed on instead of reading as not found.
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

// Counts non-overlapping matches over the whole text: the pattern aa in aaaa gives 2, so n_times=2
// is true and 3 is false. Unlimited still needs at least one match, and 0 asks for none.
bool file_contains_regex(py::object file, py::object regex, py::object n_times) {
  py::object text = pyhelp::read_text(file);
  // No flags are passed, so ^ matches only at the start of the text unless the pattern itself
  // carries (?m).
  py::object matches = imp("re").attr("finditer")(py::str(regex), text);
  long long count = 0;
  for (auto it = matches.begin(); it != matches.end(); ++it) ++count;
  if (n_times.equal(py::str("unlimited"))) return count > 0;
  // Python equality instead of a cast: 3 and 3.0 both equal a count of 3, while the text "3" gives
  // false and does not raise.
  return py::int_(count).equal(n_times);
}

// Errors are handled per entry: one that cannot be removed is printed and the loop goes on, so a
// normal return does not prove the files are gone. A path that cannot be listed raises.
void empty_dir(py::object path) {
  py::object os = imp("os");
  py::object ospath = os.attr("path");
  py::object print = pyglue::builtins_attr("print");
  for (py::handle name : py::list(os.attr("listdir")(path))) {
    py::object entry = ospath.attr("join")(path, name);
    py::object err = pyhelp::attempt([&] {
      // isfile follows symbolic links, but remove deletes the link and not its target. Links to
      // directories and dangling links stay.
      if (ospath.attr("isfile")(entry).cast<bool>()) os.attr("remove")(entry);
    }).error;
    if (!err.is_none()) print(py::str(err));
  }
}

// Works depth first, and files of the same name are overwritten. With sub/b in src and sub/c in
// dst, sub ends up holding both. An error stops the copy and leaves what was already copied.
void copytree(py::object src, py::object dst, py::object symlinks, py::object ignore) {
  py::object os = imp("os");
  py::object ospath = os.attr("path");
  // An existing dst is accepted, which is what allows merging; makedirs also creates missing
  // parents.
  if (!ospath.attr("exists")(dst).cast<bool>()) os.attr("makedirs")(dst);
  py::object copy2 = imp("shutil").attr("copy2");
  for (py::handle name : py::list(os.attr("listdir")(src))) {
    py::object s = ospath.attr("join")(src, name);
    py::object d = ospath.attr("join")(dst, name);
    if (ospath.attr("isdir")(s).cast<bool>())
      copytree(s, d, symlinks, ignore);
    else
      copy2(s, d);
  }
}

py::dict get_results_summary(py::object path) {
  py::object os = imp("os");
  // Behaves like a Python assert: under -O the check is skipped and an unreadable file fails in
  // parse instead.
  if (imp("sys").attr("flags").attr("optimize").cast<int>() == 0 &&
      !os.attr("access")(path, os.attr("R_OK")).cast<bool>()) {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
  }
  py::object root = imp("xml.etree.ElementTree").attr("parse")(path).attr("getroot")();
  py::dict summary;
  const char* keys[] = {"passed",  "aborted", "passx",   "failed",   "blocked",
                        "skipped", "errored", "unknown", "never_ran"};
  // Every key is present from the start, so a file with only passed at 3 yields 3 for it and 0 for
  // the other eight.
  for (const char* k : keys) summary[k] = 0;
  py::object int_ = pyglue::builtins_attr("int");
  for (py::handle child : root) {
    py::object tag = child.attr("tag");
    if (!py::isinstance<py::str>(tag)) continue;  // comments and processing instructions
    std::string t = tag.cast<std::string>();
    // Only direct children of the root whose tag equals a key exactly count; if a tag repeats, the
    // last one wins. Python's int allows surrounding blanks but raises on an empty element.
    for (const char* k : keys)
      if (t == k) summary[k] = int_(child.attr("text"));
  }
  return summary;
}

}  // namespace
}  // namespace runner

PYGLUE_MODULE(runkit, m) {
  using namespace runner;
  pyglue::module_setup(m);
  own.bind(m);

  // Listeners on socket files, not abstract names: the whole process, the manager included.
  imp("multiprocessing.util").attr("abstract_sockets_supported") = false;
  // init_runtime reads this attribute at each call, so replacing it on the module changes what
  // starts the manager.
  m.attr("multiprocessing") = imp("multiprocessing").attr("get_context")("fork");

  pyglue::def(m, "init_runtime", init_runtime, "(runtime, jobfile=None)",
              "Makes `runtime` usable for a run not started by the command-line tool.",
              py::arg("runtime"), py::arg("jobfile") = py::none());
  pyglue::def(m, "reset_global_jobrig", reset_global_jobrig, "()",
              "Installs a fresh package-level run-time with its Task and run.");
  pyglue::def(m, "file_contains_str", file_contains_str, "(_file, _str)",
              "True when the text of `_file` contains `_str`.", py::arg("_file"), py::arg("_str"));
  // The default must remain the exact text file_contains_regex compares with; any other text would
  // be compared with the count and give false.
  pyglue::def(m, "file_contains_regex", file_contains_regex, "(_file, _regex, n_times='unlimited')",
              "True when the matches of `_regex` in `_file` number `n_times` (any, if unlimited).",
              py::arg("_file"), py::arg("_regex"), py::arg("n_times") = "unlimited");
  pyglue::def(m, "empty_dir", empty_dir, "(path)",
              "Deletes the files directly in `path`; directories stay.", py::arg("path"));
  pyglue::def(m, "copytree", copytree, "(src, dst, symlinks=False, ignore=None)",
              "Copies `src` into `dst`, merging with what `dst` already holds.", py::arg("src"),
              py::arg("dst"), py::arg("symlinks") = false, py::arg("ignore") = py::none());
  pyglue::def(m, "get_results_summary", get_results_summary, "(path)",
              "The result counts of a results summary XML file.", py::arg("path"));
}
