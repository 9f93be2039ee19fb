// What the plugins that write a report after the job (the HTML log page, the unit-test XML)
// have in common: a class of BasePlugin with one option group and post_job.
#pragma once

#include <vector>

#include "framework/pyhelp.hpp"
#include "pyglue/pyglue.hpp"

namespace runner::report_plugin {

// Framework names both plugins bind at load (a user or a test replaces them there).
namespace uses {
constexpr pyhelp::Name BasePlugin{"vornik.jobrig.plugins.bases", "BasePlugin"};
constexpr pyhelp::Name makedirs{"vornik.jobrig.utils", "makedirs"};
}  // namespace uses

// The start of the module's set-up: its own names, its logger as `log`, and makedirs, which
// makes the directory of a copy.
inline void begin_module(py::module_& m, pyhelp::Own& own) {
  own.bind(m);
  m.attr("log") = own.logger();
  pyhelp::bind(m, {uses::makedirs});
}

using Configure = py::object (*)(py::object cls, py::object parser, bool legacy_cli);
using Stage = void (*)(py::object self, py::object job);

struct Spec {
  const char* name;  // of the class
  const char* doc;
  Configure configure_parser;
  const char* configure_doc;
  Stage post_job;
  const char* post_job_doc;
};

// The class, bound in `m` with the BasePlugin it derives from, with configure_parser and
// post_job; the caller adds what else it has.
inline pyglue::ClassBuilder define(py::module_& m, const pyhelp::Own& own, const Spec& spec) {
  pyhelp::bind(m, {uses::BasePlugin});
  pyglue::ClassBuilder b(m, spec.name, py::make_tuple(own("BasePlugin")));
  b.doc(spec.doc);
  b.def_classmethod("configure_parser", spec.configure_parser, "(cls, parser, legacy_cli=True)",
                    spec.configure_doc, py::arg("parser"), py::arg("legacy_cli") = true);
  b.def("post_job", spec.post_job, "(self, job)", spec.post_job_doc, py::arg("job"));
  return b;
}

// Adds `rows` to `parser` as its option group `title`; returns the parser.
inline py::object add_group(py::object parser, const char* title, bool legacy,
                            const std::vector<pyhelp::Option>& rows) {
  pyhelp::add_options(parser.attr("add_argument_group")(title), legacy, rows);
  return parser;
}

}  // namespace runner::report_plugin
