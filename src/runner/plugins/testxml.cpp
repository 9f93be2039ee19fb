// The unit-test XML report: testxml.xml (one suite per task, one case per top-level section)
// and the report.html summary, written after the job on request.
#include <string>

#include "framework/pyhelp.hpp"
#include "pyglue/pyglue.hpp"
#include "runner/plugins/excerpt_glue.hpp"

namespace runner {
namespace {

constexpr const char* kModule = "vornik.jobrig.plugins.testxml";
constexpr const char* kWriterModule = "junit_xml";
constexpr const char* kWriterPackage = "python3-junit.xml";
constexpr const char* kWriterInstall = "apt-get install python3-junit.xml";

constexpr const char* kStderr = "# FIXME: fill this with the STDERR of the test run";

// The picture beside the summary; the host is ours to choose.
constexpr const char* kReportImageUrl = "http://localhost/cihost/reports.png";

// Filled by the interpreter's str.format: "{{" and "}}" are literal braces.
std::string summary_template(const std::string& image) {
  const char* q = "\"";
  std::string t;
  auto line = [&](int indent, const std::string& text, bool last = false) {
    t += std::string(indent, ' ') + text;
    if (!last) t += "\n";
  };
  line(0, "<style type='text/css'>");
  line(4, "div#main-panel-content>table table{{min-width:580px;}}");
  line(4, "div#main-panel-content>table table tbody td.tdFirst{{width:141px;}}");
  line(4, "div#main-panel-content>table.tblReport {{margin-top: 1em; margin-left: 1em;}}");
  line(0, "</style>");
  line(0, "<table class='tblReport'>");
  line(4, "<tbody>");
  line(8, "<tr>");
  line(12, "<td class='tdFirst'>");
  line(16, std::string("<img style=") + q + "width: 48px; height: 48px;");
  line(27, std::string(q) + "src=");
  line(27, std::string(q) + image + q);
  line(16, "/>");
  line(12, "</td>");
  line(12, "<td>");
  line(16, "{title} (P: {results[passed]}, Px: {results[passx]},");
  line(25, "F: {results[failed]},");
  line(25, "S: {results[skipped]}, B: {results[blocked]},");
  line(25, "E: {results[errored]}, A: {results[aborted]})");
  line(16, "<br /><b>Success Rate</b>: {results[success_rate]:.2f}%");
  line(12, "</td>");
  line(8, "</tr>");
  line(4, "</tbody>");
  line(0, "</table>", true);
  return t;
}

py::handle g_log;
py::handle g_module;  // the module's namespace: names it imports are looked up there when used

py::object module_name(const char* name) {
  return py::reinterpret_borrow<py::object>(g_module).attr(name);
}

py::object os_path() { return py::module_::import("os").attr("path"); }

std::string pad_number(py::object number) {
  return py::str(number).attr("zfill")(3).cast<std::string>();
}

// Text files go through the interpreter's open(): default encoding, closed on every path.
void write_text(const py::object& path, const py::object& text) {
  py::object fh = pyglue::builtins_attr("open")(path, "w");
  try {
    fh.attr("write")(text);
  } catch (...) {
    pyhelp::attempt([&] { fh.attr("close")(); });
    throw;
  }
  fh.attr("close")();
}

// The link into the results service for one section; empty or non-web bases stay as they are.
py::object section_link(const py::object& base, const py::object& task, const py::object& section) {
  if (!pyhelp::truthy(base) || !pyhelp::truthy(py::str(base).attr("startswith")("http")))
    return base;
  py::str link = py::str(py::str(base) + py::str("&t={}&tc={}&top=tc").format(task.attr("id"),
                                                                               section.attr("name")));
  return link.attr("replace")("resultsviewer.faces", "CLLogViewer.jsp");
}

// Which mark a result text calls for: 'f'ailure, 'e'rror, 's'kipped or none.
char mark_of(const std::string& result) {
  if (result == "failed") return 'f';
  if (result == "errored" || result == "aborted") return 'e';
  if (result == "skipped" || result == "blocked") return 's';
  return 0;
}

py::object generate(py::object self, py::object ts, py::object quorvel_url) {
  py::handle log = g_log;
  self.attr("testxml_include_logs") = self.attr("runtime").attr("args").attr("testxml_include_logs");
  py::object writer = py::module_::import(kWriterModule);
  py::object test_case = writer.attr("TestCase");
  py::object test_suite = writer.attr("TestSuite");

  py::list suites;
  long n = 0;
  for (py::handle task_h : ts.attr("tasks")) {
    ++n;
    py::object task = py::reinterpret_borrow<py::object>(task_h);
    py::list cases;
    long m = 0;
    for (py::handle sec_h : task.attr("sections")) {
      ++m;
      py::object section = py::reinterpret_borrow<py::object>(sec_h);
      std::string number = pad_number(py::int_(m));
      py::object stdout_text = py::none();
      if (pyhelp::truthy(self.attr("testxml_include_logs"))) {
        py::object logfile = section.attr("logfile");
        py::object logs = section.attr("logs");
        py::object begin = logs.attr("get")("begin", 0);
        py::object size = logs.attr("get")("size", -1);
        py::object err = pyhelp::attempt(
            [&] { stdout_text = excerpt::read_text(logfile, begin, size); }).error;
        if (!err.is_none()) {
          log.attr("warning")(
              "Could not access the log file of %s testcase due to following reasons:",
              section.attr("name"));
          log.attr("warning")("%s", err);
          continue;
        }
      }
      py::object tc = test_case(py::str(number + "_") + py::str(section.attr("name")),
                                py::arg("classname") = py::none(),
                                py::arg("elapsed_sec") = section.attr("runtime"),
                                py::arg("stdout") = stdout_text, py::arg("stderr") = kStderr);
      py::object link = section_link(quorvel_url, task, section);
      py::object link_message =
          py::str(" Please see the quorvel link to view the log: {}").format(link);
      py::object value = section.attr("result");
      std::string result = py::str(value);
      py::object message = py::str("Test ") + py::str(result);
      // A record never closed (an old record, a server that went down) did not pass; a plugin
      // record closed without a result stays unmarked.
      if (value.is_none() && section.attr("stoptime").is_none()) {
        result = "errored";
        message = py::str("Test has no result");
      }
      switch (mark_of(result)) {
        case 'f':
          tc.attr("add_failure_info")(py::arg("message") = message, py::arg("output") = link_message);
          break;
        case 'e':
          tc.attr("add_error_info")(py::arg("message") = message, py::arg("output") = link_message);
          break;
        case 's':
          tc.attr("add_skipped_info")(py::arg("message") = message, py::arg("output") = link_message);
          break;
        default:
          break;
      }
      cases.append(tc);
    }
    // A task that failed or died before any section was reported (a script that could not be
    // imported, a task process killed in pre_task) would give an empty suite, which reads as a
    // pass: the task itself becomes its one case.
    if (m == 0) {
      std::string result = py::str(task.attr("result"));
      char mark = mark_of(result);
      if (mark == 'f' || mark == 'e') {
        py::object tc = test_case(py::str(pad_number(py::int_(1)) + "_") + py::str(task.attr("name")),
                                  py::arg("classname") = py::none(),
                                  py::arg("elapsed_sec") = task.attr("runtime"),
                                  py::arg("stdout") = py::none(), py::arg("stderr") = kStderr);
        py::object link = section_link(quorvel_url, task, task);
        py::object output = py::str(" Please see the quorvel link to view the log: {}").format(link);
        tc.attr(mark == 'f' ? "add_failure_info" : "add_error_info")(
            py::arg("message") = py::str("Test ") + py::str(result), py::arg("output") = output);
        cases.append(tc);
      }
    }
    suites.append(test_suite(py::str(std::to_string(n) + "_") + py::str(task.attr("name")), cases));
  }
  return writer.attr("to_xml_report_string")(suites, py::arg("encoding") = "UTF-8");
}

void post_job(py::object self, py::object job) {
  py::handle log = g_log;
  py::object runtime = self.attr("runtime");
  py::object args = runtime.attr("args");
  py::object testxml = args.attr("testxml");
  if (testxml.is_none()) testxml = py::bool_(true);
  if (testxml.is(py::bool_(true))) {
    // An error while reading the legacy directory counts as its absence.
    py::object dir;
    py::object err = pyhelp::attempt([&] { dir = args.attr("testxml_directory"); }).error;
    if (err.is_none()) testxml = dir;
  }
  self.attr("testxml") = testxml;
  if (!pyhelp::truthy(testxml)) return;

  try {
    py::module_::import(kWriterModule);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    log.attr("error")(std::string("Cannot enable Testxml xml generation when ") + kWriterPackage +
                      " package is not installed.\n(hint: " + kWriterInstall + ")");
    return;
  }

  py::object ts = job.attr("details")();
  py::object dossier = runtime.attr("dossier");
  py::object base = pyhelp::attr_or(dossier, "log_url", py::str(""));
  log.attr("info")("Generating Testxml report files");
  py::object xml = self.attr("generate_testxml_report_data")(ts, base);

  py::object join = os_path().attr("join");
  py::object dossier_dir = dossier.attr("dossier_dir");
  py::object xml_path = join(dossier_dir, "testxml.xml");
  py::object html_path = join(dossier_dir, "report.html");
  write_text(xml_path, xml);

  // The summary is markup embedded in another page: the suite name goes in as text.
  py::object name =
      py::module_::import("html").attr("escape")(py::str(ts.attr("name")), false);
  py::object title = pyhelp::truthy(base)
                         ? py::str("<a href={quorvel}>{name}</a>")
                               .attr("format")(py::arg("quorvel") = base, py::arg("name") = name)
                         : py::str("{name}").attr("format")(py::arg("name") = name);
  py::object summary = module_name("SUMMARY_TEMPLATE").attr("format")(
      py::arg("title") = title, py::arg("results") = ts.attr("summary"));
  write_text(html_path, summary);

  if (testxml.is(py::bool_(true))) return;
  if (!pyhelp::truthy(os_path().attr("exists")(testxml))) module_name("makedirs")(testxml);
  // Into the directory by name: a target that is a file is an error, never overwritten.
  py::object copy = py::module_::import("shutil").attr("copy");
  copy(xml_path, join(testxml, "testxml.xml"));
  copy(html_path, join(testxml, "report.html"));
}

py::object configure_parser(py::object, py::object parser, bool legacy_cli) {
  py::object group = parser.attr("add_argument_group")("Testxml");
  py::object str_type = pyglue::builtins_attr("str");
  const char* include_help = "Include test logs in testxml report";
  if (legacy_cli) {
    group.attr("add_argument")("-testxml", py::arg("action") = "store_true",
                               py::arg("dest") = "testxml", py::arg("default") = false,
                               py::arg("help") = "Generate testxml report");
    group.attr("add_argument")(
        "-testxml_dir", py::arg("action") = "store", py::arg("type") = str_type,
        py::arg("dest") = "testxml_directory",
        py::arg("default") = module_name("parser").attr("SUPPRESS"), py::arg("metavar") = "",
        py::arg("help") = "Specify an alternative location for the testxml file");
    group.attr("add_argument")("-testxml_include_logs", py::arg("action") = "store_true",
                               py::arg("dest") = "testxml_include_logs",
                               py::arg("default") = false, py::arg("help") = include_help);
  } else {
    group.attr("add_argument")(
        "--testxml", py::arg("nargs") = "?", py::arg("type") = str_type,
        py::arg("dest") = "testxml", py::arg("default") = false, py::arg("metavar") = "DIR",
        py::arg("help") = "Generate testxml report in the provided location. If used as a flag, "
                          "generates testxml reports runtime directory");
    group.attr("add_argument")("--testxml-include-logs", py::arg("action") = "store_true",
                               py::arg("dest") = "testxml_include_logs",
                               py::arg("default") = false, py::arg("help") = include_help);
  }
  return parser;
}

void build(py::module_& m) {
  py::object base = py::module_::import("vornik.jobrig.plugins.bases").attr("BasePlugin");
  m.attr("BasePlugin") = base;
  pyglue::ClassBuilder b(m, "TestxmlPlugin", py::make_tuple(base));
  b.doc("Writes the unit-test XML report testxml.xml and its report.html summary after the job.");
  b.def_classmethod("configure_parser", &configure_parser, "(cls, parser, legacy_cli=True)",
                    "Adds the group 'Testxml' with the report options.", py::arg("parser"),
                    py::arg("legacy_cli") = true);
  b.def("post_job", &post_job, "(self, job)", "Writes the report files when asked for.",
        py::arg("job"));
  b.def("generate_testxml_report_data", &generate, "(self, ts, quorvel_url)",
        "The XML report text: one test suite per task, one test case per top-level section.",
        py::arg("ts"), py::arg("quorvel_url"));
}

}  // namespace
}  // namespace runner

PYGLUE_MODULE(testxml, m) {
  pyglue::module_setup(m);
  runner::g_module = pyglue::keep(py::reinterpret_borrow<py::object>(m));
  runner::g_log = pyglue::keep(pyglue::logger(runner::kModule));
  m.attr("log") = py::reinterpret_borrow<py::object>(runner::g_log);
  m.attr("makedirs") = py::module_::import("vornik.jobrig.utils").attr("makedirs");
  m.attr("parser") = py::module_::import("vornik.utils.parser");
  m.attr("REPORT_IMAGE_URL") = runner::kReportImageUrl;
  m.attr("SUMMARY_TEMPLATE") = runner::summary_template(runner::kReportImageUrl);
  pyglue::def(m, "pad_number", &runner::pad_number, "(number)",
              "The number's text, padded on the left with zeros to three places.",
              py::arg("number"));
  runner::build(m);
}
