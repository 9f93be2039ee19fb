// The report e-mails of a run (the run report and the crash report) with their subject and body
// templates, the building of their message, and the mail sender component that wraps the run and
// mails one of them when the run ends.
#include <algorithm>
#include <string>
#include <vector>

#include "framework/pyhelp.hpp"
#include "pyglue/pyglue.hpp"

namespace runner {
namespace {

using pyhelp::attr_or;
using pyhelp::imp;
using pyhelp::truthy;

py::handle g_module;  // this module: names it imports are looked up here when used
py::handle g_mailbot_cls;
py::handle g_default_smtp;  // the one empty mapping of every mail sender given none

py::object mod_attr(const char* name) { return g_module.attr(name); }
py::object log() { return mod_attr("logger"); }

std::string lines(const std::vector<std::string>& parts, const std::string& end) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    out += parts[i];
    if (i + 1 < parts.size()) out += "\n";
  }
  return out + end;
}

// ---------------------------------------------------------------- templates

const char* kSubjectKey = "email.subject";
const char* kResultRow = "{name:<{max_len}s}{result:>10s}";
const char* kErrorSubject =
    "Vornik Report - job: {runtime.job.name} by: {runtime.env.user}, "
    "!!! an exception occurred !!!";
const char* kPluginErrorSubject =
    "Vornik Report - job: {runtime.job.name} by: {runtime.env.user}, "
    "!!! exceptions occurred in Jobrig plugins !!!";
const char* kDefaultSubject =
    "Vornik Report - job: {runtime.job.name} by: {runtime.env.user}, "
    "total: {runtime.job.results[total]} (P:{runtime.job.results[passed]}, "
    "PX:{runtime.job.results[passx]}, F:{runtime.job.results[failed]} ...)";
const char* kFixedCrashSubject = "Vornik Report - !!! an exception occurred !!!";

const std::vector<std::string> kEnvLines = {
    "Vornik Instance   : {runtime.env.prefix}",
    "Python Version   : {runtime.env.python.name}-{runtime.env.python.version} "
    "({runtime.env.python.architecture})",
    "CLI Arguments    : {runtime.env.argv.all}",
    "User             : {runtime.env.user}",
    "Host Server      : {runtime.env.host.name}",
    "Host OS Version  : {runtime.env.host.distro} ({runtime.env.host.architecture})",
};

std::vector<std::string> stats(const std::string& counter) {
  std::vector<std::string> out;
  const char* rows[][2] = {{"Passed ", "passed"},   {"Passx  ", "passx"},  {"Failed ", "failed"},
                           {"Aborted", "aborted"},  {"Blocked", "blocked"}, {"Skipped", "skipped"},
                           {"Errored", "errored"}};
  for (auto& r : rows)
    out.push_back(std::string("    ") + r[0] + "    : {runtime.job." + counter + "[" + r[1] + "]}");
  out.push_back("");
  out.push_back("    TOTAL      : {runtime.job." + counter + "[total]}");
  return out;
}

std::string report_body() {
  std::vector<std::string> b = kEnvLines;
  for (const char* l : {"", "Job Information", "    Name         : {runtime.job.name}",
                        "    Result       : {runtime.job.job_result}",
                        "    Start time   : {runtime.job.starttime}",
                        "    Stop time    : {runtime.job.stoptime}",
                        "    Elapsed time : {runtime.job.formatted_elapsedtime}",
                        "    Archive      : {runtime.archive}", "",
                        "Total Tasks    : {runtime.tasks.count} {runtime.tasks.error_str}", "",
                        "Overall Stats"})
    b.push_back(l);
  for (auto& l : stats("results")) b.push_back(l);
  b.push_back("");
  b.push_back("Success Rate   : {runtime.job.results[success_rate]:.02f} %");
  b.push_back("");
  b.push_back("Section Stats");
  for (auto& l : stats("section_results")) b.push_back(l);
  b.push_back("");
  b.push_back("Section Success Rate   : {runtime.job.section_results[success_rate]:.02f} %");
  return lines(b, "");
}

std::string error_body() {
  std::vector<std::string> b = {
      "!!! an unhandled exception has interrupted execution !!!",
      "",
      "This may be caused by:",
      "    - keyboard interrupts (ctrl+c)",
      "    - job file issues",
      "    - unexpected exceptions from your plugins",
      "",
      "As a consequence:",
      "    - execution crashed and the environment may not be cleaned up",
      "    - QUORVEL/TOLVA uploading will likely not occur",
      "",
      "Please investigate the traceback below before raising issue to vornik-support.",
      "",
      std::string(80, '-'),
      "",
  };
  for (auto& l : kEnvLines) b.push_back(l);
  b.push_back("");
  b.push_back("{traceback}");
  return lines(b, "\n");
}

// ---------------------------------------------------------------- filling

// Fills a template with named values only; the interpreter's own format-string rules apply.
py::object fill(py::handle text, py::object runtime) {
  return text.attr("format")(py::arg("runtime") = runtime);
}

// Runs `f`; the ordinary error it raised when that is one of `types` (else the error goes on),
// none when it raised nothing.
template <class F>
py::object catch_types(std::initializer_list<PyObject*> types, F&& f) {
  try {
    f();
    return py::none();
  } catch (py::error_already_set& e) {
    for (PyObject* t : types)
      if (e.matches(t)) return e.value();
    throw;
  }
}

// ---------------------------------------------------------------- AbstractEmailReport

std::string templates_dir() {
  py::object path = imp("os").attr("path");
  return py::str(path.attr("join")(path.attr("dirname")(mod_attr("__file__")), "templates"));
}

py::str read_text(py::object path) {
  py::object fh = pyglue::builtins_attr("open")(path, "r", py::arg("encoding") = "utf-8");
  py::str text;
  try {
    text = fh.attr("read")();
  } catch (...) {
    fh.attr("close")();
    throw;
  }
  fh.attr("close")();
  return text;
}

// A section or traceback as the mail shows it: secrets it quotes are masked.
py::str masked(py::handle text) { return pyhelp::masked_text(text); }

// The HTML body: the package's e-mail template (or the user's template that extends it) rendered
// over the run-time, with every custom section inserted after the "^" marker.
py::object html_body(py::object self) {
  py::object runtime = self.attr("runtime");
  py::object Environment = mod_attr("Environment");
  py::object FileSystemLoader = mod_attr("FileSystemLoader");
  std::string package_dir = templates_dir();
  py::object custom = attr_or(self, "custom_template", py::none());
  py::object tmpl;
  if (truthy(custom)) {
    std::string path = py::str(imp("os").attr("fspath")(custom));
    py::object loaders = py::make_tuple(
        FileSystemLoader(imp("os").attr("path").attr("dirname")(path)), FileSystemLoader(package_dir));
    py::object env = Environment(py::arg("loader") = mod_attr("ChoiceLoader")(py::list(loaders)),
                                 py::arg("autoescape") = true);
    if (read_text(py::str(path)).contains("extends")) {
      auto cut = path.find_last_of("/\\");
      tmpl = env.attr("get_template")(cut == std::string::npos ? path : path.substr(cut + 1));
    } else {
      log().attr("warning")("Did not find an extend tag in customtemplate.");
      tmpl = env.attr("get_template")("email_template.html");
    }
  } else {
    py::object env = Environment(py::arg("loader") = FileSystemLoader(package_dir),
                                 py::arg("autoescape") = true);
    tmpl = env.attr("get_template")("email_template.html");
  }
  // Kept as Python texts: the marker's place counts characters, and any text the run holds
  // (also one with undecodable bytes) goes through as it is.
  py::str html = tmpl.attr("render")(py::arg("runtime") = runtime);

  py::object path = imp("os").attr("path");
  py::str section = read_text(path.attr("join")(package_dir, "custom_section.html"));
  py::str topology = read_text(path.attr("join")(package_dir, "custom_topology.html"));

  py::object contents = self.attr("contents");
  if (!py::hasattr(contents, "keys")) return html;  // the crash report's error triple
  py::object defaults = py::set(mod_attr("DEFAULT_CONTENT").attr("keys")());
  py::list titles(contents.attr("keys")());
  py::list custom_titles;
  for (auto t : titles)
    if (!defaults.contains(t)) custom_titles.append(t);
  if (py::len(custom_titles) == 0) return html;

  py::ssize_t marker = html.attr("find")("^").cast<py::ssize_t>();
  if (marker < 0)
    throw py::value_error(
        "the e-mail HTML template has no '^' marker to place its custom sections after");
  py::ssize_t point = std::min<py::ssize_t>(marker + 4, py::len(html));
  py::object head = html[py::slice(0, point, 1)];
  py::object tail = html[py::slice(point, py::len(html), 1)];
  py::object escape = imp("html").attr("escape");
  for (auto t : titles) {
    if (!custom_titles.contains(t)) continue;
    py::object title = py::reinterpret_borrow<py::object>(t);
    bool is_topology = py::isinstance<py::str>(title) && title.equal(py::str("Topology"));
    py::str fragment = is_topology ? topology : section;
    // Section texts are plain text (tracebacks hold "<module>"): shown as such, never as markup.
    py::object piece = fragment.attr("format")(py::arg("section_title") = escape(py::str(title)),
                                              py::arg("custom") = escape(masked(contents[title])));
    tail = piece + tail;  // each one goes in at the same point, before the ones already there
  }
  return head + tail;
}

py::object create_email(py::object self, py::object from_addrs, py::object to_addrs,
                        py::object mailhtml, py::object default_domain) {
  py::object html = truthy(mailhtml) ? html_body(self) : py::str("");
  py::object subject = self.attr("format_subject")();
  py::object body = self.attr("format_content")();
  py::object attachments = self.attr("get_attachment")();
  return mod_attr("EmailMsg")(py::arg("from_email") = from_addrs, py::arg("to_email") = to_addrs,
                              py::arg("subject") = subject, py::arg("body") = body,
                              py::arg("attachments") = attachments,
                              py::arg("html_email") = mailhtml, py::arg("html_body") = html,
                              py::arg("default_domain") = default_domain);
}

void save(py::object self, py::object filename) {
  // The text first: a report that cannot be formatted leaves an existing file as it was.
  py::object text = pyglue::builtins_attr("str")(self);
  py::object fh = pyglue::builtins_attr("open")(filename, "w");
  try {
    fh.attr("write")(text);
  } catch (...) {
    fh.attr("close")();
    throw;
  }
  fh.attr("close")();
}

// ---------------------------------------------------------------- TextEmailReport

void text_init(py::object self, py::object runtime, py::object subject, py::object contents,
               py::object attachment) {
  self.attr("runtime") = runtime;
  self.attr("subject") = subject;
  self.attr("contents") =
      truthy(contents) ? contents : py::object(mod_attr("DEFAULT_CONTENT").attr("copy")());
  self.attr("attachment") = attachment;
  self.attr("custom_template") = py::none();
}

py::object text_subject(py::object self) {
  py::object subject = self.attr("subject");
  py::object out;
  py::object err = catch_types({PyExc_IndexError}, [&] { out = fill(subject, self.attr("runtime")); });
  return err.is_none() ? out : subject;
}

// Built from Python texts, so a text with undecodable bytes (a path in a traceback, the command
// line) is shown like any other.
py::object text_content(py::object self) {
  py::object runtime = self.attr("runtime");
  py::object banner = mod_attr("banner");
  py::str line_feed("\n");
  py::list sections;
  for (auto item : py::list(self.attr("contents").attr("items")())) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    py::object title = kv[0], text = kv[1];
    py::object section;
    py::object err = catch_types({PyExc_IndexError, PyExc_ValueError, PyExc_KeyError}, [&] {
      section = py::str(banner(title)) + line_feed + masked(fill(text, runtime));
    });
    // A text that is no template (a traceback with a stray brace) is shown as it is.
    if (!err.is_none()) section = py::str(banner(title)) + line_feed + masked(text);
    sections.append(section);
  }
  return py::str("\n\n").attr("join")(sections);
}

// ---------------------------------------------------------------- ExceptionEmailReport

void exc_init(py::object self, py::object runtime, py::object subject, py::object contents,
              py::object attachment) {
  self.attr("runtime") = runtime;
  self.attr("subject") = subject;
  self.attr("contents") =
      truthy(contents) ? contents : py::object(imp("sys").attr("exc_info")());
  self.attr("attachment") = attachment;
  self.attr("custom_template") = py::none();
}

py::object exc_subject(py::object self) {
  py::object out;
  py::object err = pyhelp::attempt([&] { out = fill(self.attr("subject"), self.attr("runtime")); }).error;
  return err.is_none() ? out : py::str(kFixedCrashSubject);
}

py::object exc_content(py::object self) {
  py::object tb = mod_attr("filter_exception")(*self.attr("contents"));
  return mod_attr("ERROR_BODY").attr("format")(py::arg("traceback") = masked(tb),
                                               py::arg("runtime") = self.attr("runtime"));
}

// ---------------------------------------------------------------- MailBot

py::object configure_parser(py::object, py::object parser, py::object legacy_cli) {
  bool legacy = truthy(legacy_cli);
  py::none none;
  py::object group = parser.attr("add_argument_group")("Mailing");
  group.attr("add_argument")(legacy ? "-no_mail" : "--no-mail", py::arg("dest") = "nomail",
                             py::arg("action") = "store_true", py::arg("default") = false,
                             py::arg("help") = "disable report email notifications");
  group.attr("add_argument")(legacy ? "-mailto" : "--mail-to", py::arg("dest") = "to_addrs",
                             py::arg("metavar") = "", py::arg("default") = none,
                             py::arg("help") = "list of report email recipients");
  group.attr("add_argument")(legacy ? "-mail_subject" : "--mail-subject",
                             py::arg("dest") = "subject", py::arg("metavar") = "",
                             py::arg("default") = none,
                             py::arg("help") = "report email subject header");
  group.attr("add_argument")(legacy ? "-mail_html" : "--mail-html", py::arg("dest") = "mailhtml",
                             py::arg("action") = "store_true", py::arg("default") = false,
                             py::arg("help") = "enable html format report email");
  return parser;
}

py::object run_arg(py::object runtime, const char* name) {
  return attr_or(runtime.attr("args"), name, py::none());
}

void mailbot_init(py::object self, py::object runtime, py::object from_addrs, py::object to_addrs,
                  py::object subject, py::object nomail, py::object mailhtml, py::object smtp,
                  py::object default_domain) {
  pyglue::builtins_attr("super")(g_mailbot_cls, self).attr("__init__")(runtime);
  if (!truthy(subject)) subject = run_arg(runtime, "subject");
  if (!truthy(subject)) subject = mod_attr("configuration").attr("get")(mod_attr("EMAIL_SUBJECT_CFG"));
  self.attr("subject") = subject;
  self.attr("nomail") = truthy(nomail) ? nomail : run_arg(runtime, "nomail");
  self.attr("mailhtml") = truthy(mailhtml) ? mailhtml : run_arg(runtime, "mailhtml");
  self.attr("from_addrs") = truthy(from_addrs) ? from_addrs : runtime.attr("env").attr("user");
  if (!truthy(to_addrs)) to_addrs = run_arg(runtime, "to_addrs");
  if (!truthy(to_addrs)) to_addrs = runtime.attr("env").attr("user");
  self.attr("to_addrs") = to_addrs;
  self.attr("smtp") = smtp;
  self.attr("default_domain") = default_domain;
  self.attr("caught_exception") = false;
}

py::object make_message(py::object self, py::object report) {
  return report.attr("create_email")(self.attr("from_addrs"), self.attr("to_addrs"),
                                     self.attr("mailhtml"), self.attr("default_domain"));
}

bool mailbot_exit(py::object self, py::object exc_type, py::object exc_value, py::object exc_tb) {
  py::object message;
  if (truthy(exc_type)) {
    // Ctrl+C and exit requests go on untouched and unmailed.
    int ordinary = PyType_Check(exc_type.ptr()) ? PyObject_IsSubclass(exc_type.ptr(), PyExc_Exception) : 0;
    if (ordinary < 0) throw py::error_already_set();
    if (ordinary == 0) return false;
    py::dict kwargs;
    kwargs["runtime"] = self.attr("runtime");
    kwargs["contents"] = py::make_tuple(exc_type, exc_value, exc_tb);
    if (truthy(self.attr("subject"))) kwargs["subject"] = self.attr("subject");
    py::object report = mod_attr("ExceptionEmailReport")(**kwargs);
    message = make_message(self, report);
    log().attr("error")(message.attr("get_content")());
    self.attr("caught_exception") = true;
  } else {
    py::object report = self.attr("runtime").attr("mail_report");
    if (truthy(self.attr("subject"))) report.attr("subject") = self.attr("subject");
    message = make_message(self, report);
    log().attr("info")(message.attr("get_content")());
  }
  if (!truthy(self.attr("nomail"))) {
    py::object err = pyhelp::attempt([&] {
      log().attr("info")("Sending report email...");
      py::object smtp = self.attr("smtp");
      if (!py::hasattr(smtp, "keys"))
        throw py::type_error("the mail sender's smtp settings must be a mapping, not " +
                             py::str(py::type::of(smtp).attr("__name__")).cast<std::string>());
      py::dict settings;
      if (PyDict_Merge(settings.ptr(), smtp.ptr(), 1) != 0) throw py::error_already_set();
      message.attr("send")(**settings);
    }).error;
    if (!err.is_none()) {
      log().attr("info")(
          "Missing SMTP server configuration, or failed to reach/authenticate/send mail. "
          "Result notification email failed to send.");
      log().attr("debug")("SMTP Failure Cause:", py::arg("exc_info") = err);
    }
  }
  return true;
}

// A method that the abstract-class machinery counts as abstract: it marks functions through an
// attribute, which a C++ function object cannot carry, so the function travels in this holder.
void abstract_holder_class(py::module_& m) {
  pyglue::ClassBuilder b(m, "_AbstractOperation");
  b.attr("__isabstractmethod__", py::bool_(true));
  b.def(
      "__init__",
      [](py::object self, py::object func) {
        self.attr("__func__") = func;
        self.attr("__text_signature__") = attr_or(func, "__text_signature__", py::none());
        self.attr("__doc__") = attr_or(func, "__doc__", py::none());
      },
      "(self, func)", "", py::arg("func"));
  // Read through the class it stays the holder, so that a subclass which does not override it
  // is still counted abstract; read through an instance it is the bound function.
  b.def(
      "__get__",
      [](py::object self, py::object instance, py::object owner) -> py::object {
        if (instance.is_none()) return self;
        return self.attr("__func__").attr("__get__")(instance, owner);
      },
      "(self, instance, owner=None)", "", py::arg("instance"), py::arg("owner") = py::none());
  b.def(
      "__call__",
      [](py::object self, py::args args, py::kwargs kwargs) {
        return self.attr("__func__")(*args, **kwargs);
      },
      "(self, *args, **kwargs)");
}

}  // namespace
}  // namespace runner

PYGLUE_MODULE(email, m) {
  using namespace runner;
  using pyhelp::from_import;
  pyglue::module_setup(m);
  g_module = m.ptr();

  m.attr("Component") = from_import("vornik.jobrig.base", "Component");
  m.attr("MetaClassFactory") = from_import("vornik.datastructures", "MetaClassFactory");
  m.attr("OrderableDict") = from_import("vornik.datastructures", "OrderableDict");
  m.attr("banner") = from_import("vornik.log.utils", "banner");
  m.attr("filter_exception") = from_import("vornik.jobrig.utils", "filter_exception");
  m.attr("configuration") = from_import("vornik.configuration", "configuration");
  m.attr("EmailMsg") = from_import("vornik.utils.email", "EmailMsg");
  // The template engine is imported when the first mail is made, not in every run.
  pyhelp::bind_lazily(m, {{"Environment", "jinja2", "Environment"},
                          {"FileSystemLoader", "jinja2", "FileSystemLoader"},
                          {"ChoiceLoader", "jinja2", "ChoiceLoader"}});
  m.attr("ABCMeta") = from_import("abc", "ABCMeta");

  m.attr("logger") = pyglue::logger("vornik.jobrig.email");
  m.attr("__jobrig_infra__") = true;
  m.attr("EMAIL_SUBJECT_CFG") = kSubjectKey;
  m.attr("TEST_RESULT_ROW") = kResultRow;
  m.attr("ERROR_SUBJECT") = kErrorSubject;
  m.attr("PLUGIN_ERROR_SUBJECT") = kPluginErrorSubject;
  m.attr("ERROR_BODY") = error_body();
  m.attr("DEFAULT_SUBJECT") = kDefaultSubject;
  py::object content = m.attr("OrderableDict")();
  content["Jobrig Report"] = report_body();
  m.attr("DEFAULT_CONTENT") = content;

  // ---------------------------------------------------------------- MailBot
  g_default_smtp = pyglue::keep(py::dict());
  pyglue::ClassBuilder mb(m, "MailBot", py::make_tuple(m.attr("Component")),
                          m.attr("MetaClassFactory"));
  g_mailbot_cls = pyglue::keep(mb.cls());
  mb.doc("The run's mail sender: mails the run report, or a crash report, when its context is left.");
  mb.def_classmethod("configure_parser", configure_parser, "(cls, parser, legacy_cli=True)",
                     "Adds the group 'Mailing' with the mailing options to `parser`; returns "
                     "`parser`.",
                     py::arg("parser"), py::arg("legacy_cli") = true);
  mb.def("__init__", mailbot_init,
         "(self, runtime, from_addrs=None, to_addrs=None, subject=None, nomail=False, "
         "mailhtml=False, smtp={}, default_domain=None)",
         "", py::arg("runtime"), py::arg("from_addrs") = py::none(),
         py::arg("to_addrs") = py::none(), py::arg("subject") = py::none(),
         py::arg("nomail") = false, py::arg("mailhtml") = false,
         py::arg("smtp") = py::reinterpret_borrow<py::object>(g_default_smtp),
         py::arg("default_domain") = py::none());
  mb.def(
      "__enter__", [](py::object self) { return self; }, "(self)");
  mb.def("__exit__", mailbot_exit, "(self, exc_type, exc_value, exc_tb)",
         "Builds, logs and (unless mailing is off) sends the run's mail; true absorbs an "
         "ordinary error, which then has had its crash report.",
         py::arg("exc_type"), py::arg("exc_value"), py::arg("exc_tb"));
  mb.def_property_rw(
      "mailto", [](py::object self) { return self.attr("to_addrs"); },
      [](py::object self, py::object value) {
        py::object user = self.attr("runtime").attr("env").attr("user");
        if (!value.contains(user)) value.attr("append")(user);
        self.attr("to_addrs") = value;
      },
      "The recipients; a list written here gets the login name appended when it lacks it.");

  // ---------------------------------------------------------------- report classes
  abstract_holder_class(m);
  py::object holder = m.attr("_AbstractOperation");
  py::object abc = imp("abc");

  pyglue::ClassBuilder ab(m, "AbstractEmailReport", py::tuple(), m.attr("ABCMeta"));
  ab.doc("Base of the report e-mails: a subject and a body filled from the run-time.");
  ab.def("create_email", create_email,
         "(self, from_addrs, to_addrs, mailhtml, default_domain=None)",
         "The e-mail message of this report (an EmailMsg), with an HTML body when `mailhtml` "
         "is set.",
         py::arg("from_addrs"), py::arg("to_addrs"), py::arg("mailhtml"),
         py::arg("default_domain") = py::none());
  ab.def("save", save, "(self, filename)", "Writes the report's text to `filename`.",
         py::arg("filename"));
  ab.def(
      "format_subject",
      [](py::object self) -> py::object {
        throw py::type_error(py::str(py::type::of(self).attr("__name__")).cast<std::string>() +
                             " does not define format_subject");
      },
      "(self)", "The subject text.");
  ab.def(
      "format_content",
      [](py::object self) -> py::object {
        throw py::type_error(py::str(py::type::of(self).attr("__name__")).cast<std::string>() +
                             " does not define format_content");
      },
      "(self)", "The body text.");
  for (const char* name : {"format_subject", "format_content"})
    py::setattr(ab.cls(), name, holder(ab.cls().attr("__dict__")[name]));
  ab.def(
      "__str__", [](py::object self) { return self.attr("format_content")(); }, "(self)");
  abc.attr("update_abstractmethods")(ab.cls());

  pyglue::ClassBuilder eb(m, "ExceptionEmailReport", py::make_tuple(ab.cls()), m.attr("ABCMeta"));
  eb.doc("The crash report: the error that escaped the run, with its traceback.");
  eb.def("__init__", exc_init, "(self, runtime, subject=ERROR_SUBJECT, contents=None, attachment=None)",
         "", py::arg("runtime"), py::arg("subject") = kErrorSubject,
         py::arg("contents") = py::none(), py::arg("attachment") = py::none());
  eb.def("format_subject", exc_subject, "(self)",
         "The subject filled from the run-time, or the fixed crash subject when it cannot be.");
  eb.def("format_content", exc_content, "(self)",
         "ERROR_BODY filled with the run-time and the error's traceback text.");
  eb.def(
      "get_attachment", [](py::object self) { return self.attr("attachment"); }, "(self)");
  abc.attr("update_abstractmethods")(eb.cls());

  pyglue::ClassBuilder tb(m, "TextEmailReport", py::make_tuple(ab.cls()), m.attr("ABCMeta"));
  tb.doc("The run report: ordered sections (title -> text template over the run-time).");
  tb.def("__init__", text_init,
         "(self, runtime, subject=DEFAULT_SUBJECT, contents=None, attachment=None)", "",
         py::arg("runtime"), py::arg("subject") = kDefaultSubject,
         py::arg("contents") = py::none(), py::arg("attachment") = py::none());
  tb.def("format_subject", text_subject, "(self)",
         "The subject filled from the run-time (unfilled when it asks for positional values).");
  tb.def("format_content", text_content, "(self)", "Every section under its banner.");
  tb.def(
      "get_attachment", [](py::object self) { return self.attr("attachment"); }, "(self)");
  abc.attr("update_abstractmethods")(tb.cls());

  py::delattr(m, "_AbstractOperation");
}
