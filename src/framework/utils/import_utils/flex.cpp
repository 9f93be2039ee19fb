// Imports a Python file by path as a module under a name prefix.
#include "framework/fwglue.hpp"

namespace framework {
namespace {

// The file's stem made into a module-name word.
std::string module_word(const std::string& stem) {
  std::string out;
  // The cast matters because isalnum is undefined for negative char values. Different stems can
  // give the same word: "a-b" and "a_b" both become "a_b".
  for (char c : stem) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '_') ? c : '_';
  // A module name word cannot start with a digit or be empty, so "1st" becomes "_1st".
  if (out.empty() || std::isdigit(static_cast<unsigned char>(out[0]))) out = "_" + out;
  return out;
}

}  // namespace
}  // namespace framework

PYGLUE_MODULE(flex, m) {
  using namespace framework;
  pyglue::module_setup(m);
  pyglue::ClassBuilder b(m, "FlexImporter");
  b.doc("Loads Python files as modules named prefix + file stem.");
  b.def(
      "__init__", [](py::object self, py::object prefix) { self.attr("prefix") = prefix; },
      "(self, prefix='')", "", py::arg("prefix") = "");
  b.def(
      "load",
      [](py::object self, py::object path) {
        py::object os = imp("os");
        std::string p = py::str(os.attr("fspath")(path));
        // Checked before the import so that a missing path, or a directory, raises
        // FileNotFoundError and not an import error.
        if (!truthy(os.attr("path").attr("isfile")(p))) {
          PyErr_SetObject(PyExc_FileNotFoundError,
                          py::make_tuple(2, "No such file or directory", p).ptr());
          throw py::error_already_set();
        }
        // Just the last suffix is dropped: "my-job.v2.py" has the stem "my-job.v2", which becomes
        // "my_job_v2".
        py::object stem =
            os.attr("path").attr("splitext")(os.attr("path").attr("basename")(p))[py::int_(0)];
        // The prefix is read at each load and is not cleaned, so dots in it survive.
        std::string name =
            py::str(self.attr("prefix")).cast<std::string>() + module_word(py::str(stem));
        py::object mod = import_file(name, p);
        if (mod.is_none()) throw py::import_error("cannot import " + p);
        return mod;
      },
      "(self, path)", "Imports the file at `path` and returns the module.", py::arg("path"));
}
