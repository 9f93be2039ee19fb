// The unit-test XML report: testxml.xml (one suite per task, one case per top-level section)
// and the report.html summary, written after the job on request.
#include <string>

#include "framework/pyhelp.hpp"
#include "pyglue/pyglue.hpp"
#include "runner/plugins/excerpt_glue.hpp"
#include "runner/plugins/report_plugin.hpp"

// Framework names this file uses, looked up at each use (with BasePlugin and makedirs, bound
// by report_plugin.hpp).
namespace uses {
constexpr const char* parser = "vornik.utils.parser";  // bound as parser
}  // namespace uses

namespace runner {
namespace {

constexpr const char* kWriterModule = "junit_xml";
constexpr const char* kWriterPackage = "python3-junit.xml";
constexpr const char* kWriterInstall = "apt-get install python3-junit.xml";

constexpr const char* kStderr = "# FIXME: fill this with the STDERR of the test run";

// The picture beside the summary; the host is ours to choose.
constexpr const char* kReportImageUrl = "http://localhost/cihost/reports.png";

// Filled by the interpreter's str.format: "{{" and "}}" are literal braces; @IMAGE@ is the
// picture's address.
constexpr const char* kSummaryTemplate = R"(<style type='text/css'>
    div#main-panel-content>table table{{min-width:580px;}}
    div#main-panel-content>table table tbody td.tdFirst{{width:141px;}}
    div#main-panel-content>table.tblReport {{margin-top: 1em; margin-left: 1em;}}
</style>
<table class='tblReport'>
    <tbody>
        <tr>
            <td class='tdFirst'>
                <img style="width: 48px; height: 48px;
                           "src=
                           "@IMAGE@"
                />
            </td>
            <td>
                {title} (P: {results[passed]}, Px: {results[passx]},
                         F: {results[failed]},
                         S: {results[skipped]}, B: {results[blocked]},
                         E: {results[errored]}, A: {results[aborted]})
                <br /><b>Success Rate</b>: {results[success_rate]:.2f}%
            </td>
        </tr>
    </tbody>
</table>)";

std::string summary_template(const std::string& image) {
  std::string t = kSummaryTemplate;
  const std::string mark = "@IMAGE@";
  return t.replace(t.find(mark), mark.size(), image);
}

pyhelp::Own own("vornik.jobrig.plugins.testxml", "vornik.jobrig.plugins.testxml");

py::object os_path() { return py::module_::import("os").attr("path"); }

std::string pad_number(py::object number) {
  return py::str(number).attr("zfill")(3).cast<std::string>();
}

// --------------------------------------------------------------------- the XML report

// The link into the results service for one section; empty or non-web bases stay as they are.
py::object section_link(const py::object& base, const py::object& task, const py::object& section) {
  if (!pyhelp::truthy(base) || !pyhelp::truthy(py::str(base).attr("startswith")("http")))
    return base;
  py::str link = py::str(
      py::str(base) + py::str("&t={}&tc={}&top=tc").format(task.attr("id"), section.attr("name")));
  return link.attr("replace")("resultsviewer.faces", "CLLogViewer.jsp");
}

// The case's output: where to see its log.
py::object link_output(const py::object& base, const py::object& task, const py::object& record) {
  return py::str(" Please see the quorvel link to view the log: {}")
      .format(section_link(base, task, record));
}

// Which mark a result text calls for: 'f'ailure, 'e'rror, 's'kipped or none.
char mark_of(const std::string& result) {
  if (result == "failed") return 'f';
  if (result == "errored" || result == "aborted") return 'e';
  if (result == "skipped" || result == "blocked") return 's';
  return 0;
}

void add_mark(py::handle tc, char mark, py::handle message, py::handle output) {
  const char* add = mark == 'f'   ? "add_failure_info"
                    : mark == 'e' ? "add_error_info"
                    : mark == 's' ? "add_skipped_info"
                                  : nullptr;
  if (add) tc.attr(add)(py::arg("message") = message, py::arg("output") = output);
}

// The section's log excerpt when the report includes logs; false (warned) when it cannot be
// read, and the section then has no case.
bool section_stdout(const py::object& section, py::object& stdout_text) {
  py::object logfile = section.attr("logfile");
  py::object logs = section.attr("logs");
  py::object begin = logs.attr("get")("begin", 0);
  py::object size = logs.attr("get")("size", -1);
  py::object err =
      pyhelp::attempt([&] { stdout_text = excerpt::read_text(logfile, begin, size); }).error;
  if (err.is_none()) return true;
  py::object log = own.logger();
  log.attr("warning")("Could not access the log file of %s testcase due to following reasons:",
                      section.attr("name"));
  log.attr("warning")("%s", err);
  return false;
}

// The case of the `m`th top-level section of a task; none (null) when its log is asked for and
// cannot be read.
py::object section_case(py::handle writer, const py::object& self, const py::object& base,
                        const py::object& task, const py::object& section, long m) {
  py::object stdout_text = py::none();
  if (pyhelp::truthy(self.attr("testxml_include_logs")) && !section_stdout(section, stdout_text))
    return py::object();
  py::object tc = writer.attr("TestCase")(
      py::str(pad_number(py::int_(m)) + "_") + py::str(section.attr("name")),
      py::arg("classname") = py::none(), py::arg("elapsed_sec") = section.attr("runtime"),
      py::arg("stdout") = stdout_text, py::arg("stderr") = kStderr);
  py::object output = link_output(base, task, section);
  py::object value = section.attr("result");
  std::string result = py::str(value);
  py::object message = py::str("Test ") + py::str(result);
  // A record never closed (an old record, a server that went down) did not pass; a plugin
  // record closed without a result stays unmarked.
  if (value.is_none() && section.attr("stoptime").is_none()) {
    result = "errored";
    message = py::str("Test has no result");
  }
  add_mark(tc, mark_of(result), message, output);
  return tc;
}

// A task that failed or died before any section was reported (a script that could not be
// imported, a task process killed in pre_task) would give an empty suite, which reads as a
// pass: the task itself becomes its one case.
void add_task_case(py::handle writer, const py::object& base, const py::object& task,
                   py::list& cases) {
  std::string result = py::str(task.attr("result"));
  char mark = mark_of(result);
  if (mark != 'f' && mark != 'e') return;
  py::object tc = writer.attr("TestCase")(
      py::str(pad_number(py::int_(1)) + "_") + py::str(task.attr("name")),
      py::arg("classname") = py::none(), py::arg("elapsed_sec") = task.attr("runtime"),
      py::arg("stdout") = py::none(), py::arg("stderr") = kStderr);
  add_mark(tc, mark, py::str("Test ") + py::str(result), link_output(base, task, task));
  cases.append(tc);
}

py::object generate(py::object self, py::object ts, py::object quorvel_url) {
  self.attr("testxml_include_logs") = pyhelp::RunView::of(self).arg("testxml_include_logs");
  py::object writer = py::module_::import(kWriterModule);
  py::list suites;
  long n = 0;
  for (py::handle task_h : ts.attr("tasks")) {
    ++n;
    py::object task = py::reinterpret_borrow<py::object>(task_h);
    py::list cases;
    long m = 0;
    for (py::handle sec_h : task.attr("sections")) {
      ++m;
      py::object tc = section_case(writer, self, quorvel_url, task,
                                   py::reinterpret_borrow<py::object>(sec_h), m);
      if (tc) cases.append(tc);
    }
    if (m == 0) add_task_case(writer, quorvel_url, task, cases);
    suites.append(writer.attr("TestSuite")(
        py::str(std::to_string(n) + "_") + py::str(task.attr("name")), cases));
  }
  return writer.attr("to_xml_report_string")(suites, py::arg("encoding") = "UTF-8");
}

// ------------------------------------------------------------------------------ post_job

// Where the report goes: true for the dossier alone, a directory for a copy as well, false for
// none. The legacy directory option, when given, names the directory of a plain -testxml.
py::object report_target(py::handle args) {
  py::object testxml = args.attr("testxml");
  if (testxml.is_none()) testxml = py::bool_(true);
  if (testxml.is(py::bool_(true))) {
    // An error while reading the legacy directory counts as its absence.
    py::object dir;
    py::object err = pyhelp::attempt([&] { dir = args.attr("testxml_directory"); }).error;
    if (err.is_none()) testxml = dir;
  }
  return testxml;
}

bool writer_installed() {
  try {
    py::module_::import(kWriterModule);
    return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    own.logger().attr("error")(std::string("Cannot enable Testxml xml generation when ") +
                               kWriterPackage +
                               " package is not installed.\n(hint: " + kWriterInstall + ")");
    return false;
  }
}

// The summary is markup embedded in another page: the suite name goes in as text.
py::object summary_text(py::handle ts, py::handle base) {
  py::object name = py::module_::import("html").attr("escape")(py::str(ts.attr("name")), false);
  py::object title = pyhelp::truthy(base)
                         ? py::str("<a href={quorvel}>{name}</a>")
                               .attr("format")(py::arg("quorvel") = base, py::arg("name") = name)
                         : py::str("{name}").attr("format")(py::arg("name") = name);
  return own("SUMMARY_TEMPLATE")
      .attr("format")(py::arg("title") = title, py::arg("results") = ts.attr("summary"));
}

void post_job(py::object self, py::object job) {
  pyhelp::RunView rt = pyhelp::RunView::of(self);
  py::object testxml = report_target(rt.args());
  self.attr("testxml") = testxml;
  if (!pyhelp::truthy(testxml) || !writer_installed()) return;

  py::object ts = job.attr("details")();
  py::object base = pyhelp::attr_or(rt.object().attr("dossier"), "log_url", py::str(""));
  own.logger().attr("info")("Generating Testxml report files");
  py::object xml = self.attr("generate_testxml_report_data")(ts, base);

  py::object join = os_path().attr("join");
  py::object dossier_dir = rt.dossier_dir();
  py::object xml_path = join(dossier_dir, "testxml.xml");
  py::object html_path = join(dossier_dir, "report.html");
  pyhelp::write_text(xml_path, xml);
  pyhelp::write_text(html_path, summary_text(ts, base));

  if (testxml.is(py::bool_(true))) return;
  if (!pyhelp::truthy(os_path().attr("exists")(testxml))) own("makedirs")(testxml);
  // Into the directory by name: a target that is a file is an error, never overwritten.
  py::object copy = py::module_::import("shutil").attr("copy");
  copy(xml_path, join(testxml, "testxml.xml"));
  copy(html_path, join(testxml, "report.html"));
}

// ------------------------------------------------------------------------------- options

// The options of one form only: the word is the same in both places of the row.
pyhelp::Option one_form(const char* word, const char* dest, py::dict keywords, const char* help) {
  return {word, word, dest, std::move(keywords), py::str(help)};
}

std::vector<pyhelp::Option> testxml_options(bool legacy) {
  py::object str_type = pyglue::builtins_attr("str");
  if (!legacy)
    return {one_form("--testxml", "testxml",
                     py::dict(py::arg("nargs") = "?", py::arg("type") = str_type,
                              py::arg("default") = false, py::arg("metavar") = "DIR"),
                     "Generate testxml report in the provided location. If used as a flag, "
                     "generates testxml reports runtime directory")};
  return {one_form("-testxml", "testxml",
                   py::dict(py::arg("action") = "store_true", py::arg("default") = false),
                   "Generate testxml report"),
          one_form("-testxml_dir", "testxml_directory",
                   py::dict(py::arg("action") = "store", py::arg("type") = str_type,
                            py::arg("default") = own("parser").attr("SUPPRESS"),
                            py::arg("metavar") = ""),
                   "Specify an alternative location for the testxml file")};
}

py::object configure_parser(py::object, py::object parser, bool legacy_cli) {
  std::vector<pyhelp::Option> rows = testxml_options(legacy_cli);
  rows.push_back({"-testxml_include_logs", "--testxml-include-logs", "testxml_include_logs",
                  py::dict(py::arg("action") = "store_true", py::arg("default") = false),
                  py::str("Include test logs in testxml report")});
  return report_plugin::add_group(parser, "Testxml", legacy_cli, rows);
}

void build(py::module_& m) {
  report_plugin::define(
      m, own,
      {"TestxmlPlugin",
       "Writes the unit-test XML report testxml.xml and its report.html summary after the job.",
       &configure_parser, "Adds the group 'Testxml' with the report options.", &post_job,
       "Writes the report files when asked for."})
      .def("generate_testxml_report_data", &generate, "(self, ts, quorvel_url)",
           "The XML report text: one test suite per task, one test case per top-level section.",
           py::arg("ts"), py::arg("quorvel_url"));
}

}  // namespace
}  // namespace runner

PYGLUE_MODULE(testxml, m) {
  using namespace runner;
  pyglue::module_setup(m);
  report_plugin::begin_module(m, own);
  m.attr("parser") = pyhelp::imp(uses::parser);
  m.attr("REPORT_IMAGE_URL") = kReportImageUrl;
  m.attr("SUMMARY_TEMPLATE") = summary_template(kReportImageUrl);
  pyglue::def(m, "pad_number", &pad_number, "(number)",
              "The number's text, padded on the left with zeros to three places.",
              py::arg("number"));
  build(m);
}
