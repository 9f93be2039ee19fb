// Records of the run's inputs and environment in the dossier directory: copies of the job file
// and its manifest, the configuration archive, and the environment record after the
// installation check.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>

#include "core/secrets.hpp"
#include "framework/pyhelp.hpp"
#include "pyglue/pyglue.hpp"

namespace runner {
namespace {

// Framework names this file uses, looked up at each use.
namespace uses {
constexpr pyhelp::Name BasePlugin{"vornik.jobrig.plugins.bases", "BasePlugin"};
constexpr pyhelp::Name configuration{"vornik.configuration", "configuration"};
constexpr pyhelp::Name recursive_cast{"vornik.utils.dicts", "recursive_cast"};
constexpr pyhelp::Name get_pip_pkgs{"vornik.utils.utils", "get_pip_pkgs"};
constexpr pyhelp::Name SecretString{"vornik.utils.secret_strings", "SecretString"};
constexpr pyhelp::Name CNF_SEC{"vornik.utils.secret_strings", "CNF_SEC"};
constexpr pyhelp::Name MetaClassFactory{"vornik.datastructures", "MetaClassFactory"};
constexpr pyhelp::Name AttrDict{"vornik.datastructures", "AttrDict"};
}  // namespace uses

using pyhelp::imp;
using pyhelp::truthy;

using core::secrets::kMask;

// This module's names, which a user or a test may replace.
pyhelp::Own own("vornik.jobrig.plugins.debug");

py::object ospath() { return imp("os.path"); }

py::object directory(py::handle self) { return pyhelp::RunView::of(self).directory(); }

// Writes the text file at `path` with `f`; it is closed whatever happens, and the error that
// stopped the writing goes on, not one from closing.
template <class F>
void with_text_file(py::object path, F&& f) {
  pyhelp::with_file(pyhelp::open_text(path, "w", nullptr), std::forward<F>(f));
}

py::object plain(py::handle value) {
  return own("recursive_cast")(value, pyglue::builtins_attr("dict"));
}

py::object pformat(py::handle value) { return imp("pprint").attr("pformat")(value); }

// ------------------------------------------------------------------ input copies

void copy_jobfile(py::object self, py::object job) {
  py::object path = ospath();
  py::object file = job.attr("file");
  py::object dir = directory(self);
  py::object Path = imp("pathlib").attr("PurePath");
  if (Path(dir).equal(Path(path.attr("dirname")(file)))) return;
  py::object dest = path.attr("join")(dir, path.attr("basename")(file));
  // The same file under another path (a link to the dossier directory) is already there.
  if (truthy(path.attr("exists")(dest)) && truthy(path.attr("samefile")(file, dest))) return;
  imp("shutil").attr("copyfile")(file, dest);
}

void copy_manifest(py::object self, py::object job) {
  py::object path = ospath();
  py::object file = job.attr("file");
  py::object stem = path.attr("splitext")(path.attr("basename")(file))[py::int_(0)];
  py::object manifest = path.attr("join")(path.attr("dirname")(file), stem + py::str(".tem"));
  if (!truthy(path.attr("exists")(manifest))) return;
  py::object dest = path.attr("join")(directory(self), path.attr("basename")(manifest));
  // Whatever entry stands there already (a dangling link too) is left as it is.
  if (truthy(path.attr("lexists")(dest))) return;
  imp("shutil").attr("copyfile")(manifest, dest);
}

bool is_mapping(py::handle v) { return py::isinstance(v, imp("collections.abc").attr("Mapping")); }

void archive_config(py::object self) {
  py::object copy = plain(own("cfg"));
  py::object node = copy;
  bool found = true;
  for (const char* level : {"secrets", "string"}) {
    if (!is_mapping(node) || !node.contains(level)) {
      found = false;
      break;
    }
    node = node[level];
  }
  if (found && is_mapping(node) && node.contains("key")) node["key"] = kMask;

  py::object yaml = imp("yaml");
  py::object dir = directory(self);
  with_text_file(ospath().attr("join")(dir, "vornik.configuration.yaml"),
                 [&](py::object fh) { yaml.attr("dump")(copy, fh); });
  py::object conf = self.attr("runtime").attr("configuration");
  py::dict tables;
  tables["plugins"] = conf.attr("plugins");
  tables["components"] = conf.attr("components");
  with_text_file(ospath().attr("join")(dir, "jobrig.configuration.yaml"), [&](py::object fh) {
    yaml.attr("dump")(tables, fh, py::arg("Dumper") = own("ConfigDumper"));
  });
}

py::object represent_class(py::object dumper, py::object data) {
  return dumper.attr("represent_scalar")("tag:yaml.org,2002:str", py::repr(data));
}

py::object represent_dict(py::object dumper, py::object data) {
  return dumper.attr("represent_mapping")("tag:yaml.org,2002:map", data);
}

// ------------------------------------------------------------------ environment record

py::handle g_check;  // this module's own check_vornik_version

py::object start_check() {
  py::object sp = imp("subprocess");
  return sp.attr("Popen")(py::make_tuple("vornik", "version", "check"),
                          py::arg("stdout") = sp.attr("PIPE"), py::arg("stderr") = sp.attr("STDOUT"),
                          py::arg("text") = true);
}

void finish_check(py::object proc) {
  py::object out = proc.attr("communicate")()[py::int_(0)];
  if (proc.attr("returncode").cast<int>() == 0) return;
  py::object exc = own("InstallationError")(out);
  exc.attr("__cause__") = py::none();
  exc.attr("__suppress_context__") = true;
  pyglue::reraise(exc);
}

void check_vornik_version() { finish_check(start_check()); }

// The check started by the run-time before anything else of the run, so that it runs beside the
// start-up instead of holding up pre_job; held with what it was started in (the environment and
// working directory decide what the check finds).
struct EarlyCheck {
  py::object proc, environ, cwd;
  pid_t owner;
};
EarlyCheck* g_early = nullptr;

// A check whose verdict nobody reads: killed and reaped at once. An interrupt cannot break off
// the wait; it is handled once the process is gone.
void end_check(py::object proc) {
  if (proc.attr("returncode").is_none()) {
    pid_t pid = proc.attr("pid").cast<pid_t>();
    int status = 0;
    pid_t got;
    {
      py::gil_scoped_release nogil;
      ::kill(pid, SIGKILL);
      do got = ::waitpid(pid, &status, 0);
      while (got < 0 && errno == EINTR);
    }
    proc.attr("returncode") =
        got == pid ? imp("os").attr("waitstatus_to_exitcode")(status) : py::int_(-SIGKILL);
  }
  pyhelp::attempt([&] { proc.attr("stdout").attr("close")(); });
}

// Takes the early check out of its slot; a process forked from the run leaves it to the run.
std::unique_ptr<EarlyCheck> early_slot() {
  std::unique_ptr<EarlyCheck> e(g_early);
  g_early = nullptr;
  if (e && e->owner != ::getpid()) e.reset();
  return e;
}

void discard_early_check() {
  std::unique_ptr<EarlyCheck> e = early_slot();
  if (e) end_check(e->proc);
}

void start_early_check() {
  discard_early_check();
  py::object os = imp("os");
  py::object environ, cwd, proc;
  // What keeps it from starting here is met again, and reported, when pre_job starts it.
  if (!pyhelp::attempt([&] {
         environ = py::dict(os.attr("environ"));
         cwd = os.attr("getcwd")();
         proc = start_check();
       }).error.is_none())
    return;
  g_early = new EarlyCheck{proc, environ, cwd, ::getpid()};
}

// Once the plugins are made: the early check goes when no enabled environment plugin is there to
// take it, or when the check has been replaced.
void discard_unclaimed_early_check(py::object plugins) {
  if (!g_early) return;
  bool claimed = false;
  if (own("check_vornik_version").is(g_check)) {
    py::object cls = own("EnvironmentDebugPlugin");
    for (auto p : plugins)
      claimed = claimed || (py::isinstance(p, cls) &&
                            truthy(pyhelp::attr_or(p, "enabled", py::bool_(false))));
  }
  if (!claimed) discard_early_check();
}

// The early check when it was started in the environment and directory this process still has;
// otherwise it is ended and a new one is started as before. One already ended by a signal (one
// sent to the run's whole process group during the start-up, say) tells nothing of the
// installation, and a check started only now would not have received it: it is started again.
py::object take_early_check() {
  std::unique_ptr<EarlyCheck> e = early_slot();
  if (!e) return py::none();
  bool same = false;
  pyhelp::attempt([&] {
    py::object os = imp("os");
    same = py::dict(os.attr("environ")).equal(e->environ) && os.attr("getcwd")().equal(e->cwd);
  });
  if (same) {
    py::object code = e->proc.attr("poll")();
    if (code.is_none() || code.cast<int>() >= 0) return e->proc;
  }
  end_check(e->proc);
  return py::none();
}

void write_runtime_values(py::object fh, py::object runtime_env) {
  fh.attr("write")("Runtime Values\n==============\n");
  fh.attr("write")(pformat(plain(runtime_env)));
}

// A level of the secrets section: none when it is missing or empty; any other value that is no
// mapping is refused, since values meant to be hidden would otherwise be written in clear.
py::object secrets_level(py::object node, const std::string& where) {
  if (node.is_none() || is_mapping(node)) return node;
  throw py::type_error("the configuration entry '" + where + "' must be a mapping, not " +
                       py::str(py::type::of(node).attr("__name__")).cast<std::string>());
}

// The configured pattern of the names whose values are hidden; none when any level is missing.
py::object hide_pattern() {
  std::string where = py::str(own("CNF_SEC"));
  py::object node = secrets_level(own("cfg").attr("get")(own("CNF_SEC"), py::dict()), where);
  if (node.is_none()) return py::none();
  where += "." + std::string(py::str(own("CNF_ENV")));
  node = secrets_level(node.attr("get")(own("CNF_ENV"), py::dict()), where);
  if (node.is_none()) return py::none();
  return node.attr("get")(own("CNF_HIDE_PAT"));
}

void write_env_variables(py::object fh) {
  fh.attr("write")("\n\nEnvironment Variables\n=====================\n");
  py::object environ = imp("os").attr("environ");
  py::object re = imp("re");
  py::list names = pyglue::builtins_attr("sorted")(environ);
  for (auto n : names) {
    py::object name = py::reinterpret_borrow<py::object>(n);
    py::object value = environ[name];
    py::object pattern = hide_pattern();
    if (truthy(pattern) && !re.attr("match")(pattern, name).is_none()) {
      py::object secret = own("SecretString").attr("from_plaintext")(value);
      value = own("ENCODED_STR_PATTERN").attr("format")(secret.attr("data"));
    }
    py::object line = py::str("{:<25}: {}\n").format(name, value);
    try {
      fh.attr("write")(line);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_UnicodeEncodeError)) throw;
      fh.attr("write")(name + py::str(": <Could not print - Not supported encoding>\n"));
    }
  }
}

void write_pip_pkgs(py::object fh) {
  fh.attr("write")("\n\nPip Installed Packages\n======================\n");
  for (auto rec : own("get_pip_pkgs")()) {
    py::object path = py::str(rec["path"]).attr("strip")("()");
    fh.attr("write")(
        py::str("{:<35}{:<10}{:<50}\n").format(py::str(rec["name"]), py::str(rec["version"]), path));
  }
}

void write_failure(py::object fh, py::handle exc) {
  fh.attr("write")("Failed to collect teacup packages...\n");
  fh.attr("write")(pyglue::format_exception(exc));
}

void write_tcl_pkgs(py::object fh) {
  fh.attr("write")("\n\nTcl Packages\n============\n");
  py::object sp = imp("subprocess");
  py::object out;
  try {
    py::object done = sp.attr("run")(py::make_tuple("teacup", "list", "--at-default"),
                                     py::arg("stdout") = sp.attr("PIPE"), py::arg("text") = true);
    done.attr("check_returncode")();
    out = done.attr("stdout");
  } catch (py::error_already_set& e) {
    // Every failure of the lister, an interrupt included, ends up in this section.
    py::object value = pyhelp::exception_of(e);
    if (e.matches(PyExc_OSError) &&
        pyhelp::attr_or(value, "errno").equal(imp("errno").attr("ENOENT"))) {
      fh.attr("write")("Not in a Tcl environment: teacup does not exist");
      return;
    }
    write_failure(fh, value);
    return;
  }
  fh.attr("write")(out);
}

void write_record(py::object self, py::object fh) {
  py::object runtime = self.attr("runtime");
  own("write_runtime_values")(fh, runtime.attr("env"));
  own("write_env_variables")(fh);
  own("write_pip_pkgs")(fh);
  fh.attr("write")("\n\nJobrig Configuration\n====================\n");
  py::object conf = runtime.attr("configuration");
  py::dict tables;
  tables["components"] = conf.attr("components");
  tables["plugins"] = conf.attr("plugins");
  fh.attr("write")(pformat(plain(tables)));
  own("write_tcl_pkgs")(fh);
}

void environment_pre_job(py::object self, py::object) {
  py::object check = own("check_vornik_version");
  py::object path = ospath().attr("join")(directory(self), "env.txt");
  if (!check.is(g_check)) {
    discard_early_check();
    check();
    with_text_file(path, [&](py::object fh) { write_record(self, fh); });
    return;
  }
  // The check is a second interpreter: the record is made while it runs, in memory in the
  // encoding and line ends of the file, which is written only once the check has passed.
  py::object proc = take_early_check();
  if (proc.is_none()) proc = start_check();
  py::object io = imp("io");
  py::object raw = io.attr("BytesIO")();
  py::object fh = io.attr("TextIOWrapper")(raw);
  py::object err;
  try {
    err = pyhelp::attempt([&] { write_record(self, fh); }).error;
  } catch (...) {
    pyhelp::attempt([&] { proc.attr("kill")(); proc.attr("wait")(); });
    throw;
  }
  finish_check(proc);
  fh.attr("flush")();
  py::object data = raw.attr("getvalue")();
  with_text_file(path, [&](py::object out) { out.attr("buffer").attr("write")(data); });
  if (!err.is_none()) pyglue::reraise(err);
}

// ------------------------------------------------------------------ classes

void build_plugins(py::module_& m, py::object base) {
  {
    pyglue::ClassBuilder b(m, "CopyJobfileToDossier", py::make_tuple(base));
    b.doc("Copies the job file into the dossier directory.");
    b.def("pre_job", &copy_jobfile, "(self, job)", "", py::arg("job"));
  }
  {
    pyglue::ClassBuilder b(m, "CopyManifestFileToDossier", py::make_tuple(base));
    b.doc("Copies the job's manifest (the job file's stem + '.tem') into the dossier directory.");
    b.def("pre_job", &copy_manifest, "(self, job)", "", py::arg("job"));
  }
  {
    pyglue::ClassBuilder b(m, "ArchiveConfigPlugin", py::make_tuple(base));
    b.doc("Writes the framework configuration (secret key masked) and the run's plugin and "
          "component tables into the dossier directory.");
    b.def("pre_job", &archive_config, "(self)");
  }
  {
    pyglue::ClassBuilder b(m, "EnvironmentDebugPlugin", py::make_tuple(base));
    b.doc("Checks the installation and writes the environment record env.txt.");
    b.attr("INTERNAL_VORNIK_PKGS", py::str("^kyr($|\\..+$)"));
    b.attr("EXTERNAL_VORNIK_PKGS", py::str("^vornik($|\\..+$)"));
    b.def("pre_job", &environment_pre_job, "(self, job)", "", py::arg("job"));
  }
}

// The names the module binds at load, where a user or a test replaces them.
void bind_names(py::module_& m) {
  pyhelp::bind(m, {uses::BasePlugin});
  m.attr("cfg") = uses::configuration.get();
  pyhelp::bind(m, {uses::recursive_cast, uses::get_pip_pkgs, uses::SecretString, uses::CNF_SEC});
  m.attr("CNF_ENV") = "env";
  m.attr("CNF_HIDE_PAT") = "hide_pattern";
  m.attr("ENCODED_STR_PATTERN") = "ENC({})";
}

void build_config_dumper(py::module_& m) {
  py::object yaml = imp("yaml");
  pyglue::ClassBuilder dumper(m, "ConfigDumper", py::make_tuple(yaml.attr("SafeDumper")));
  dumper.doc("Safe YAML dumper that also writes classes (as their printed form) and AttrDicts.");
  pyglue::def(m, "represent_class", &represent_class, "(dumper, data)",
              "A string scalar with the printed form of `data`.", py::arg("dumper"),
              py::arg("data"));
  pyglue::def(m, "represent_dict", &represent_dict, "(dumper, data)",
              "A plain mapping node over the entries of `data`.", py::arg("dumper"),
              py::arg("data"));
  py::object add = dumper.cls().attr("add_representer");
  add(pyglue::builtins_attr("type"), m.attr("represent_class"));
  add(uses::MetaClassFactory.get(), m.attr("represent_class"));
  add(uses::AttrDict.get(), m.attr("represent_dict"));
}

void def_functions(py::module_& m) {
  pyglue::def(m, "check_vornik_version", &check_vornik_version, "()",
              "Runs 'vornik version check'; raises InstallationError with its output when it "
              "fails.");
  g_check = pyglue::keep(m.attr("check_vornik_version"));
  // For the run-time: the check started at the top of a run and ended on every way out that
  // does not reach this plugin's pre_job.
  pyglue::def(m, "_start_early_check", &start_early_check, "()",
              "Starts the installation check for this run's environment plugin to take over.");
  pyglue::def(m, "_discard_unclaimed_early_check", &discard_unclaimed_early_check, "(plugins)",
              "Ends the early check unless an enabled environment plugin is among `plugins`.",
              py::arg("plugins"));
  pyglue::def(m, "_discard_early_check", &discard_early_check, "()",
              "Kills and reaps the early check, when one is still held.");
  pyglue::def(m, "write_runtime_values", &write_runtime_values, "(fh, runtime_env)", "",
              py::arg("fh"), py::arg("runtime_env"));
  pyglue::def(m, "write_env_variables", &write_env_variables, "(fh)", "", py::arg("fh"));
  pyglue::def(m, "write_pip_pkgs", &write_pip_pkgs, "(fh)", "", py::arg("fh"));
  pyglue::def(m, "write_tcl_pkgs", &write_tcl_pkgs, "(fh)", "", py::arg("fh"));
}

}  // namespace
}  // namespace runner

PYGLUE_MODULE(debug, m) {
  using namespace runner;
  pyglue::module_setup(m);
  own.bind(m);
  bind_names(m);
  pyglue::ClassBuilder err(m, "InstallationError",
                           py::make_tuple(pyglue::builtins_attr("Exception")));
  err.doc("The installation check failed; the message is the check's output.");
  build_config_dumper(m);
  def_functions(m);
  build_plugins(m, own("BasePlugin"));
}
