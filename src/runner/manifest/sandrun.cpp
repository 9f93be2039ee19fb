// The manifest runner: one profile of a manifest becomes a bash script that sets up the
// environment and runs the job command on the job file, or a saved JSON job description.
//
// Everything that comes from the manifest or the command line is written into the script as
// quoted words, so that no value can add a command to it: a value may still name another
// variable ($NAME or ${NAME}), which bash expands, and nothing else of it is read by the shell.
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/secrets.hpp"
#include "framework/pyhelp.hpp"
#include "pyglue/pyglue.hpp"

extern char** environ;

// Framework names this file uses, looked up at each use.
namespace uses {
constexpr pyhelp::Name NestedAttrDict{"vornik.datastructures", "NestedAttrDict"};
constexpr pyhelp::Name parse_cli_args{"vornik.manifest.manifest", "parse_cli_args"};
constexpr pyhelp::Name generate_argument_string{"vornik.manifest.manifest",
                                                "generate_argument_string"};
constexpr pyhelp::Name normalize_arguments{"vornik.manifest.manifest", "normalize_arguments"};
constexpr pyhelp::Name combine_cli_args_and_script_arguments{
    "vornik.manifest.manifest", "combine_cli_args_and_script_arguments"};
constexpr pyhelp::Name Configuration{"vornik.configuration", "Configuration"};
}  // namespace uses

namespace runner {
namespace {

using pyhelp::imp;
using pyhelp::truthy;

// Names this module imports are read from its namespace when used.
pyhelp::Own own("vornik.jobrig.manifest.sandrun");

std::string text(py::handle v) { return py::str(v).cast<std::string>(); }
std::string shown(py::handle v) { return py::repr(v).cast<std::string>(); }
std::string type_name(py::handle v) { return text(py::type::of(v).attr("__name__")); }

bool is_mapping(py::handle v) { return py::isinstance(v, imp("collections.abc").attr("Mapping")); }

void require_mapping(py::handle v, const std::string& what) {
  if (!is_mapping(v))
    throw py::type_error(what + " must be a mapping, not " + type_name(v) + ": " + shown(v));
}

// ---- legacy Tcl and Ixia ------------------------------------------------------------------

// A package that cannot be imported is not installed.
py::object optional_import(const char* name) {
  try {
    return imp(name);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ImportError)) return py::none();
    throw;
  }
}

std::string package_dir(py::handle package) {
  return text(imp("os.path").attr("dirname")(package.attr("__file__")));
}

// TCLLIBPATH with one more library directory at its end.
py::object with_tcl_lib(py::handle env, const std::string& lib) {
  py::str prev(env.attr("get")("TCLLIBPATH", ""));
  return py::str(text(prev) + " " + lib).attr("strip")();
}

py::object update_runtime_ixia(py::object runtime) {
  py::object env = runtime.attr("environment");

  py::object tcl = optional_import("tcl_kyr");
  if (!tcl.is_none()) {
    std::string dir = package_dir(tcl);
    py::object versions = tcl.attr("versions");
    if (py::len(versions) != 1) throw py::value_error("Multiple TCL-KYR versions found");
    std::string autotest = dir + "/" + text(versions[py::int_(0)]);
    env[py::str("AUTOTEST")] = py::str(autotest);
    env[py::str("TCLLIBPATH")] = with_tcl_lib(env, autotest + "/lib");
    env[py::str("ITCL_LIBRARY")] = py::str(autotest + "/lib/itcl3.4");
  }

  py::object section = runtime.attr("get")("ixia");
  if (section.is_none()) return runtime;
  if (!py::hasattr(section, "get"))
    throw py::type_error("the runtime's ixia section must be a mapping, not " + type_name(section) +
                         ": " + shown(section));
  py::object requested = section.attr("get")("hltapi_version");
  if (!truthy(requested)) return runtime;

  py::object ixia = optional_import("ixia_tcl");
  if (ixia.is_none()) return runtime;
  std::string dir = package_dir(ixia);
  py::object versions = ixia.attr("versions");
  py::str wanted(requested);
  py::list matches;
  for (py::handle name : versions) {
    int in = PySequence_Contains(name.ptr(), wanted.ptr());
    if (in < 0) throw py::error_already_set();
    if (in) matches.append(name);
  }
  if (matches.size() > 1)
    throw py::value_error("Multiple matches for ixia HLTAPI version " + text(wanted) + ": " +
                          shown(matches));
  if (matches.empty())
    throw py::value_error("No matches for ixia HLTAPI version " + text(wanted) +
                          ". Available versions: " + text(versions));

  std::string home = text(imp("os.path").attr("join")(dir, matches[0]));
  own.logger().attr("info")("Using IXIA path " + home);
  env[py::str("IXIA_HOME")] = py::str(home);
  if (!env.contains(py::str("IXIA_VERSION"))) env[py::str("IXIA_VERSION")] = requested;
  env[py::str("IXIA_HLTAPI_LIBRARY")] = py::str(home + "/lib");
  env[py::str("TCLLIBPATH")] = with_tcl_lib(env, home + "/lib");
  return runtime;
}

// ---- quoting for bash -----------------------------------------------------------------------

void reject_nul(const std::string& s, const std::string& what) {
  if (s.find('\0') != std::string::npos)
    throw py::value_error(
        what + " holds a NUL character, which a shell word cannot: " + shown(py::str(s)));
}

bool safe_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         strchr("@%+=:,./_-", c) != nullptr;
}

// One literal shell word: left bare when every character is plain, else in single quotes with
// each single quote written as '\''.
std::string quote(const std::string& s, const std::string& what) {
  reject_nul(s, what);
  bool plain = !s.empty();
  for (unsigned char c : s) plain = plain && safe_char(c);
  if (plain) return s;
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

bool name_start(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

bool is_shell_name(const std::string& s) {
  if (s.empty() || !name_start(s[0])) return false;
  for (char c : s)
    if (!name_char(c)) return false;
  return true;
}

// An environment value between double quotes, as an export line has it: each reference to
// another variable ($NAME or ${NAME}) is left for bash to expand, and every other character
// that bash reads inside double quotes ($ ` \ ") is escaped, so nothing else is expanded.
std::string quote_value(const std::string& s, const std::string& what) {
  reject_nul(s, what);
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '$' && i + 1 < s.size()) {
      size_t start = i + 1, end = start;
      bool braced = s[start] == '{';
      if (braced) ++start, end = start;
      if (end < s.size() && name_start(s[end])) {
        while (end < s.size() && name_char(s[end])) ++end;
        if (!braced || (end < s.size() && s[end] == '}')) {
          size_t stop = braced ? end + 1 : end;
          out += s.substr(i, stop - i);
          i = stop;
          continue;
        }
      }
    }
    if (strchr("$`\\\"", s[i]) != nullptr) out += '\\';
    out += s[i++];
  }
  return out + "\"";
}

// The first word of the job command: bash reads a bare reserved word ("coproc", "if", ...) or
// NAME=value there as syntax, so such a word is quoted to stay the program's name.
std::string quote_program(const std::string& s, const std::string& what) {
  static const char* const reserved[] = {"case",   "coproc", "do",   "done",     "elif", "else",
                                         "esac",   "fi",     "for",  "function", "if",   "in",
                                         "select", "then",   "time", "until",    "while"};
  std::string out = quote(s, what);
  if (out != s) return out;
  bool syntax = false;
  for (const char* word : reserved) syntax = syntax || s == word;
  size_t eq = s.find('=');
  if (eq != std::string::npos) {
    std::string name = s.substr(0, eq);
    if (!name.empty() && name.back() == '+') name.pop_back();
    syntax = syntax || is_shell_name(name);
  }
  return syntax ? "'" + s + "'" : s;
}

std::string join_quoted(py::handle words, const std::string& what) {
  std::string out;
  for (py::handle w : words) {
    if (!out.empty()) out += " ";
    out += quote(text(w), what);
  }
  return out;
}

// Shell words of a text, split as a shell would split them but with nothing expanded.
py::list split_words(const std::string& s, const std::string& what) {
  try {
    return imp("shlex").attr("split")(s);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    throw py::value_error("cannot split " + what + " " + shown(py::str(s)) +
                          " into words: " + text(e.value()));
  }
}

// ---- the child run --------------------------------------------------------------------------

[[noreturn]] void raise_os_error(int err, const std::string& msg) {
  pyglue::reraise(pyglue::builtins_attr("OSError")(err, msg + ": " + strerror(err)));
}

// Runs "bash SCRIPT" in `dir`, with the caller's environment and standard streams, and waits.
int run_bash(const std::string& script, const std::string& dir) {
  reject_nul(dir, "the job directory");
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  // The interpreter ignores SIGPIPE and SIGXFSZ; a shell and its commands expect the default.
  sigset_t dflt;
  sigemptyset(&dflt);
  sigaddset(&dflt, SIGPIPE);
  sigaddset(&dflt, SIGXFSZ);
  posix_spawnattr_setsigdefault(&attr, &dflt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::string prog = "bash";
  std::vector<char*> argv = {prog.data(), const_cast<char*>(script.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "bash", &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) raise_os_error(rc, "cannot start bash in the job directory " + shown(py::str(dir)));

  int status = 0;
  pid_t got;
  {
    // A Ctrl+C reaches the child too, which ends its run in its own way: wait for it.
    py::gil_scoped_release nogil;
    do got = waitpid(pid, &status, 0);
    while (got < 0 && errno == EINTR);
  }
  if (got < 0) raise_os_error(errno, "cannot wait for the bash child " + std::to_string(pid));
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

// ---- main -----------------------------------------------------------------------------------

py::object get(py::handle mapping, const char* key, py::object dflt = py::none()) {
  return mapping.attr("get")(key, dflt);
}

// Every line is masked: the runtime, the arguments and the script may name secrets, which the
// script and the saved job description still carry unchanged.
void say(const char* level, const std::string& msg) {
  own.logger().attr(level)(py::str(core::secrets::mask_text(msg)));
}

// The option-form setting the child run will read, when the runtime decides it: its
// VORNIK_LEGACY_CLI as the export line writes it; else, unless this process's own
// VORNIK_LEGACY_CLI is inherited and wins, cli.legacy of the framework configuration file its
// VORNIK_CONFIGURATION names (relative to the job directory, where the child starts). None
// leaves the generator to this process's settings, which the child inherits: also for a value
// that bash expands, and for a file the child will refuse with its own message.
py::object child_legacy_cli(py::handle env, const std::string& job_dir) {
  if (!is_mapping(env)) return py::none();
  py::str legacy_key("VORNIK_LEGACY_CLI"), config_key("VORNIK_CONFIGURATION");
  if (env.contains(legacy_key)) return py::str(env[legacy_key]);
  if (!env.contains(config_key) ||
      !imp("os").attr("environ").attr("get")(legacy_key).is_none())
    return py::none();
  std::string path = text(env[config_key]);
  if (path.find('$') != std::string::npos) return py::none();
  if (path.empty()) return py::bool_(true);  // the child loads no file: the legacy default
  py::object cfg = uses::Configuration();
  py::object err = pyhelp::attempt([&] {
    cfg.attr("load")(imp("os.path").attr("join")(job_dir, path));
  }).error;
  if (!err.is_none()) return py::none();
  py::object value = cfg.attr("get")("cli.legacy", true);
  return value.is_none() ? py::object(py::bool_(false)) : value;  // null reads as false there too
}

// The runtime entry of the profile over the defaults, its environment a copy: the Ixia set-up
// changes the environment in place, and the manifest must stay as it was for the caller's next
// profile.
py::object runtime_of(py::handle profile, py::handle manifest) {
  py::object runtime_name = get(profile, "runtime", py::str("system"));
  py::object runtimes = get(manifest, "runtimes", py::dict());
  require_mapping(runtimes, "the manifest's runtimes");
  py::dict defaults;
  defaults["source"] = py::list();
  defaults["environment"] = py::dict();
  py::object runtime = own("NestedAttrDict")(defaults);
  py::object entry = runtimes.attr("get")(runtime_name, py::dict());
  require_mapping(entry, "the runtime entry " + shown(runtime_name));
  runtime.attr("update")(entry);
  py::object env = runtime.attr("get")("environment");
  if (is_mapping(env))
    runtime.attr("__setitem__")("environment", pyglue::builtins_attr("dict")(env));
  if (truthy(runtime.attr("get")("ixia"))) runtime = own("update_runtime_ixia")(runtime);
  return runtime;
}

// The job file: the manifest's stem with ".py", beside it.
struct JobFile {
  std::string name, dir, stem;
};

JobFile job_file_of(py::handle manifest, py::handle manifest_file) {
  py::object mpath = pyhelp::imp("pathlib").attr("Path")(manifest_file);
  py::object job_path = mpath.attr("parent").attr("joinpath")(text(mpath.attr("stem")) + ".py");
  if (truthy(get(manifest, "follow_symlink"))) job_path = job_path.attr("resolve")();
  return {text(job_path.attr("name")), text(job_path.attr("parent")), text(job_path.attr("stem"))};
}

// The job's arguments: manifest, then profile, then the suite name, then the command line;
// `append` gets the words that go after them as they are.
py::object script_arguments(py::handle profile, py::handle manifest, py::handle cli_args,
                            py::list& append) {
  auto normalized = [&](py::object arguments) {
    py::list parts(own("normalize_arguments")(arguments));
    if (parts.size() != 2)
      throw py::value_error("normalize_arguments gave " + std::to_string(parts.size()) +
                            " values, expected 2 (arguments, words)");
    for (py::handle w : py::object(parts[1])) append.append(w);
    return py::object(parts[0]);
  };
  py::object script_args = normalized(get(manifest, "arguments", py::dict()));
  py::object profile_args = normalized(get(profile, "arguments", py::dict()));
  script_args.attr("update")(profile_args);
  py::object suite_name = get(manifest, "name");
  if (truthy(suite_name)) {
    py::dict named;
    named["suite-name"] = suite_name;
    script_args.attr("update")(named);
  }
  py::list words(py::reinterpret_borrow<py::object>(cli_args));
  size_t sep = words.size();
  for (size_t i = 0; i < words.size(); ++i) {
    if (py::object(words[i]).equal(py::str("--"))) {
      sep = i;
      break;
    }
  }
  py::list to_parse;
  for (size_t i = 0; i < sep; ++i) to_parse.append(words[i]);
  for (size_t i = sep + 1; i < words.size(); ++i) append.append(words[i]);
  py::object parsed = own("parse_cli_args")(to_parse);
  return own("combine_cli_args_and_script_arguments")(parsed, script_args);
}

// The option form the job command accepts, as the runtime sets it for the child, else as this
// process's settings, which the generator reads itself.
py::object generated_arguments(py::handle runtime, py::handle script_args,
                               const std::string& job_dir) {
  py::object generate = own("generate_argument_string");
  py::object legacy_cli = child_legacy_cli(runtime.attr("get")("environment"), job_dir);
  return legacy_cli.is_none() ? generate(script_args)
                              : generate(script_args, py::arg("legacy_cli") = legacy_cli);
}

std::string source_block_of(py::handle runtime) {
  py::object sources = runtime.attr("source");
  if (!py::isinstance<py::list>(sources) && !py::isinstance<py::tuple>(sources))
    throw py::type_error("the runtime's source must be a list of files, not " + type_name(sources) +
                         ": " + shown(sources));
  std::string block;
  for (py::handle s : sources) {
    if (!block.empty()) block += "\n";
    block += "source " + quote(text(s), "the source file " + shown(s));
  }
  return block;
}

// The export lines of the runtime's environment; `copy` gets the variables as they are.
std::string export_block_of(py::handle runtime, py::dict& copy) {
  py::object environment = runtime.attr("environment");
  require_mapping(environment, "the runtime's environment");
  std::string block;
  for (py::handle key : environment) {
    py::object value = environment[key];
    if (!py::isinstance<py::str>(key) || !is_shell_name(key.cast<std::string>()))
      throw py::value_error("environment variable name " + shown(key) +
                            " is not a shell variable name (letters, digits and _, not first a "
                            "digit)");
    if (!block.empty()) block += "\n";
    block += "export " + key.cast<std::string>() + "=" +
             quote_value(text(value), "the value of environment variable " + shown(key));
    copy[key] = value;
  }
  return block;
}

std::string command_line_of(py::handle command, py::handle generated, py::handle append,
                            const std::string& script_file) {
  py::list command_words = split_words(command.cast<std::string>(), "the manifest's command");
  if (command_words.empty())
    throw py::value_error("the manifest's command " + shown(command) + " names no program");
  std::string args_q =
      join_quoted(split_words(text(generated), "the job arguments"), "a job argument");
  if (py::len(append) > 0) args_q += " " + join_quoted(append, "an appended word");
  std::string line = quote_program(text(command_words[0]), "the job command");
  if (command_words.size() > 1)
    line +=
        " " + join_quoted(command_words[py::slice(1, command_words.size(), 1)], "the job command");
  return line + " " + quote(script_file, "the job file name") + " " + args_q;
}

py::object save_description(py::handle save_to, const std::string& source_block,
                            py::dict environment_copy, const std::string& command_line,
                            const std::string& job_dir) {
  // A number would be taken for an open file descriptor, written to and closed (true is 1,
  // the process's standard output).
  if (py::isinstance<py::int_>(save_to))
    throw py::type_error("the manifest's SAVE_JOB_JSON must be a file path, not " +
                         type_name(save_to) + ": " + shown(save_to));
  py::dict desc;
  desc["set_env"] = "set -e";
  desc["environment_sources"] = source_block;
  desc["environment_vars"] = environment_copy;
  desc["command"] = command_line;
  desc["job_path"] = job_dir;
  py::object json_text = pyhelp::imp("json").attr("dumps")(desc);
  say("info", "Saving the json file in the path " + text(save_to));
  pyhelp::write_text(save_to, py::str(json_text));
  say("info", "Showing the json file contents \n");
  return json_text;
}

int run_script(const std::string& script, const JobFile& job) {
  py::object shutil = pyhelp::imp("shutil");
  // Absolute: bash opens the script from the job directory, and the place for temporary files
  // may be the current directory (".").
  std::string tmp = text(
      pyhelp::imp("os.path").attr("abspath")(pyhelp::imp("tempfile").attr("mkdtemp")()));
  int status = 0;
  try {
    std::string script_path = text(pyhelp::imp("os.path").attr("join")(tmp, job.stem + ".sh"));
    say("debug", "Saving job file " + script_path);
    pyhelp::write_text(py::str(script_path), py::str(script));
    say("debug", script);
    say("debug", "Executing job " + script_path);
    status = run_bash(script_path, job.dir);
  } catch (...) {
    shutil.attr("rmtree")(tmp, py::arg("ignore_errors") = true);
    throw;
  }
  shutil.attr("rmtree")(tmp, py::arg("ignore_errors") = true);
  return status;
}

py::object main(py::object profile, py::object manifest, py::object manifest_file,
                py::object cli_args) {
  require_mapping(manifest, "the manifest");
  require_mapping(profile, "the profile");
  py::object runtime = runtime_of(profile, manifest);
  py::object type = get(manifest, "type");
  py::object command = get(manifest, "command", own("SCRIPT_DEFAULTS")["command"]);
  if (!py::isinstance<py::str>(command))
    throw py::type_error("the manifest's command must be text, not " + type_name(command) + ": " +
                         shown(command));
  JobFile job = job_file_of(manifest, manifest_file);
  py::list append;
  py::object script_args = script_arguments(profile, manifest, cli_args, append);
  py::object generated = generated_arguments(runtime, script_args, job.dir);
  std::string arg_text = text(generated);
  std::string append_text;
  for (py::handle w : append) append_text += (append_text.empty() ? "" : " ") + text(w);
  if (!append.empty()) arg_text += " " + append_text;

  say("debug", "Script: " + job.name);
  say("debug", "Path: " + job.dir);
  say("debug", "Type: " + text(type));
  say("debug", "Runtime: " + text(runtime));
  say("debug", "Arguments: " + text(script_args));
  say("debug", "CLI arguments: " + arg_text);
  say("debug", "Profile: " + text(profile));

  // The blocks and the command line, every outside value quoted.
  std::string source_block = source_block_of(runtime);
  py::dict environment_copy;
  std::string export_block = export_block_of(runtime, environment_copy);
  std::string command_line = command_line_of(command, generated, append, job.name);

  py::object save_to = get(manifest, "SAVE_JOB_JSON");
  if (truthy(save_to))
    return save_description(save_to, source_block, environment_copy, command_line, job.dir);
  say("info", "Executing: " + text(command) + " " + job.name + " " + arg_text);
  std::string script = "#!/bin/bash\n\nset -e\n\n" + source_block + "\n\n" + export_block + "\n\n" +
                       command_line + "\n\n";
  int status = run_script(script, job);
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  return py::int_(status);
}

}  // namespace
}  // namespace runner

PYGLUE_MODULE(sandrun, m) {
  using namespace runner;
  pyglue::module_setup(m);
  own.bind(m);
  pyhelp::bind(m, {uses::NestedAttrDict, uses::parse_cli_args, uses::generate_argument_string,
                   uses::normalize_arguments, uses::combine_cli_args_and_script_arguments});
  m.attr("logger") = pyglue::logger(own.name());
  py::dict defaults;
  defaults["command"] = "vornik run job";
  m.attr("SCRIPT_DEFAULTS") = defaults;

  pyglue::def(m, "update_runtime_ixia", update_runtime_ixia, "(runtime)",
              "Adds the legacy Tcl and Ixia HLTAPI variables of the installed libraries to the "
              "runtime's environment; returns the runtime.",
              py::arg("runtime"));
  pyglue::def(m, "main", main, "(profile, manifest, manifest_file, cli_args)",
              "Runs the job of one manifest profile in a generated bash script and returns its "
              "exit status, or saves the job description as JSON and returns that text.",
              py::arg("profile"), py::arg("manifest"), py::arg("manifest_file"),
              py::arg("cli_args"));
}
