// Helpers of the report service: the hash of a source file and where it stands in git.
#include <cstdlib>
#include <filesystem>

#include "framework/pyhelp.hpp"
#include "pyglue/pyglue.hpp"

namespace {

// Runs git with an argument vector (never a shell); the trimmed output, or None on failure.
py::object git(const std::string& dir, std::initializer_list<const char*> args) {
  py::list argv;
  argv.append("git");
  // With -C git starts from `dir`, so the working directory of this process neither matters nor
  // changes.
  argv.append("-C");
  argv.append(dir);
  for (const char* a : args) argv.append(a);
  py::object subprocess = py::module_::import("subprocess");
  // os.environ is copied into a plain dict, so the settings below reach the git child and leave
  // this process as it was.
  py::dict env(py::module_::import("os").attr("environ"));
  // A command that wants credentials now fails at once instead of waiting for an answer nobody
  // will type.
  env["GIT_TERMINAL_PROMPT"] = "0";
  env["LC_ALL"] = "C";
  py::object done;
  py::object err = pyhelp::attempt([&] {
    done = subprocess.attr("run")(argv, py::arg("stdin") = subprocess.attr("DEVNULL"),
                                  py::arg("capture_output") = true, py::arg("text") = true,
                                  py::arg("env") = env, py::arg("timeout") = 30);
  }).error;
  // `done` is filled only when run() returned, so the error has to be tested before returncode is
  // read. A missing git and the 30 second timeout both end here as None.
  if (!err.is_none() || done.attr("returncode").cast<int>() != 0) return py::none();
  // Success without output gives an empty text, not None; get_git_info relies on that difference
  // for `modified`.
  return done.attr("stdout").attr("strip")();
}

// Whether git could find a work tree from `dir`: a ".git" entry in it or above, or one named
// by the environment. Without one no git command runs: each costs a run a process.
bool may_be_in_work_tree(const std::string& dir) {
  if (::getenv("GIT_DIR") || ::getenv("GIT_WORK_TREE")) return true;
  std::filesystem::path p(dir);
  // With an error code, exists() reports a directory it cannot read as false, and the climb goes
  // on instead of throwing.
  std::error_code ec;
  while (true) {
    // Any kind of entry counts, because linked work trees and submodules have a .git file, not a
    // directory.
    if (std::filesystem::exists(p / ".git", ec)) return true;
    // The root is its own parent, which ends the loop: /a/b is tried, then /a, then /.
    if (!p.has_parent_path() || p.parent_path() == p) return false;
    p = p.parent_path();
  }
}

}  // namespace

PYGLUE_MODULE(utils, m) {
  pyglue::module_setup(m);
  pyglue::def(m, "source_hash",
              [](py::object path) {
                py::object hashlib = py::module_::import("hashlib");
                py::object h = hashlib.attr("sha256")();
                // Opened outside the guarded part: when this fails there is no file to close.
                py::object f = pyglue::builtins_attr("open")(path, "rb");
                py::object err = pyhelp::attempt([&] {
                  for (;;) {
                    py::bytes chunk = f.attr("read")(1 << 20);
                    if (py::len(chunk) == 0) break;
                    h.attr("update")(chunk);
                  }
                }).error;
                // Closing comes before the re-raise, so a failed read releases the file too.
                f.attr("close")();
                if (!err.is_none()) pyglue::reraise(err);
                return h.attr("hexdigest")();
              },
              "(path)", "SHA-256 of the file's content, as hex text.", py::arg("path"));
  pyglue::def(m, "get_git_info",
              [](py::object path, py::object hash) -> py::object {
                py::object ospath = py::module_::import("os").attr("path");
                std::string file =
                    ospath.attr("realpath")(py::module_::import("os").attr("fspath")(path)).cast<std::string>();
                std::string dir = ospath.attr("dirname")(file).cast<std::string>();
                if (!ospath.attr("isdir")(dir).cast<bool>()) return py::none();
                if (!may_be_in_work_tree(dir)) return py::none();
                py::object top = git(dir, {"rev-parse", "--show-toplevel"});
                if (top.is_none()) return py::none();
                // Both sides have their links resolved, so /w/repo/src/a.py under /w/repo gives
                // src/a.py.
                std::string rel = ospath.attr("relpath")(file, ospath.attr("realpath")(top)).cast<std::string>();
                py::dict info;
                info["repository"] = top;
                info["file"] = rel;
                info["commit"] = git(dir, {"rev-parse", "--verify", "-q", "HEAD"});
                // On a detached HEAD git answers with the text "HEAD".
                info["branch"] = git(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
                info["remote"] = git(dir, {"config", "--get", "remote.origin.url"});
                py::object tracked = git(dir, {"ls-files", "--error-unmatch", "--", file.c_str()});
                info["tracked"] = py::bool_(!tracked.is_none());
                py::object status = git(dir, {"status", "--porcelain", "--", file.c_str()});
                info["modified"] = py::bool_(status.is_none() || py::len(status) > 0);
                info["hash"] = hash;
                return info;
              },
              "(path, hash=None)",
              "Where the file stands in its git work tree (repository, file, commit, branch, "
              "remote, tracked, modified, hash); None outside a work tree.",
              py::arg("path"), py::arg("hash") = py::none());
}
