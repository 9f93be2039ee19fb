// The report e-mails of a run (the run report and the crash report) with their subject and body
// templates, the building of their message, and the mail sender component that wraps the run and
// mails one of them when the run ends.
#include <algorithm>
#include <string>

#include "framework/pyhelp.hpp"
#include "pyglue/pyglue.hpp"

namespace runner {
namespace {

// Framework names this file uses, looked up at each use.
namespace uses {
// Builds a run's report mail and sends it when the run's context is left. MailBot's exit chooses a
// crash report for an ordinary error and the run report otherwise, then has the report's
// create_email assemble subject, body, attachment and optional HTML. Both report classes share
// that method through an abstract base and differ in how they fill their texts. The message is
// logged before any sending, and a failure to send is itself only logged. Module set-up must bind
// the imported names before it defines the constants and classes, because those already look names
// up through own.
constexpr pyhelp::Name Component{"vornik.jobrig.base", "Component"};
constexpr pyhelp::Name MetaClassFactory{"vornik.datastructures", "MetaClassFactory"};
constexpr pyhelp::Name OrderableDict{"vornik.datastructures", "OrderableDict"};
constexpr pyhelp::Name banner{"vornik.log.utils", "banner"};
constexpr pyhelp::Name filter_exception{"vornik.jobrig.utils", "filter_exception"};
constexpr pyhelp::Name configuration{"vornik.configuration", "configuration"};
constexpr pyhelp::Name EmailMsg{"vornik.utils.email", "EmailMsg"};
}  // namespace uses

using pyhelp::attr_or;
using pyhelp::imp;
using pyhelp::truthy;

pyhelp::Own own("vornik.jobrig.email");  // names it imports are looked up here when used
// Null until mailbot_class has run. mailbot_init needs the class itself for super(), since a C++
// function has no implicit class reference as a Python method does.
py::handle g_mailbot_cls;
py::handle g_default_smtp;  // the one empty mapping of every mail sender given none

// ---------------------------------------------------------------- templates

const char* kSubjectKey = "email.subject";
// The width is itself a field: name "Passed", max_len 10 and result "3" give "Passed" padded to 10
// characters, then "3" right-aligned in 10 more. The s code accepts texts only, so a number must
// be converted first.
const char* kResultRow = R"({name:<{max_len}s}{result:>10s})";
const char* kErrorSubject =
    R"(Vornik Report - job: {runtime.job.name} by: {runtime.env.user}, !!! an exception occurred !!!)";
const char* kPluginErrorSubject =
    R"(Vornik Report - job: {runtime.job.name} by: {runtime.env.user}, !!! exceptions occurred in Jobrig plugins !!!)";
// Inside a format field the brackets take an unquoted key: results[total] looks up the text key
// "total".
const char* kDefaultSubject =
    R"(Vornik Report - job: {runtime.job.name} by: {runtime.env.user}, total: {runtime.job.results[total]} (P:{runtime.job.results[passed]}, PX:{runtime.job.results[passx]}, F:{runtime.job.results[failed]} ...))";
// Holds no fields, so it can stand in when filling the crash subject fails.
const char* kFixedCrashSubject = R"(Vornik Report - !!! an exception occurred !!!)";

// The body of the section "Jobrig Report" of the run report.
const char* kReportBody = R"(Vornik Instance   : {runtime.env.prefix}
Python Version   : {runtime.env.python.name}-{runtime.env.python.version} ({runtime.env.python.architecture})
CLI Arguments    : {runtime.env.argv.all}
User             : {runtime.env.user}
Host Server      : {runtime.env.host.name}
Host OS Version  : {runtime.env.host.distro} ({runtime.env.host.architecture})

Job Information
    Name         : {runtime.job.name}
    Result       : {runtime.job.job_result}
    Start time   : {runtime.job.starttime}
    Stop time    : {runtime.job.stoptime}
    Elapsed time : {runtime.job.formatted_elapsedtime}
    Archive      : {runtime.archive}

Total Tasks    : {runtime.tasks.count} {runtime.tasks.error_str}

Overall Stats
    Passed     : {runtime.job.results[passed]}
    Passx      : {runtime.job.results[passx]}
    Failed     : {runtime.job.results[failed]}
    Aborted    : {runtime.job.results[aborted]}
    Blocked    : {runtime.job.results[blocked]}
    Skipped    : {runtime.job.results[skipped]}
    Errored    : {runtime.job.results[errored]}

    TOTAL      : {runtime.job.results[total]}

Success Rate   : {runtime.job.results[success_rate]:.02f} %

Section Stats
    Passed     : {runtime.job.section_results[passed]}
    Passx      : {runtime.job.section_results[passx]}
    Failed     : {runtime.job.section_results[failed]}
    Aborted    : {runtime.job.section_results[aborted]}
    Blocked    : {runtime.job.section_results[blocked]}
    Skipped    : {runtime.job.section_results[skipped]}
    Errored    : {runtime.job.section_results[errored]}

    TOTAL      : {runtime.job.section_results[total]}

Section Success Rate   : {runtime.job.section_results[success_rate]:.02f} %)";

// Published as ERROR_BODY, which exc_content looks up at each use. It goes through str.format, so
// a literal brace added here would have to be doubled.
const char* kErrorBody = R"(!!! an unhandled exception has interrupted execution !!!

This may be caused by:
    - keyboard interrupts (ctrl+c)
    - job file issues
    - unexpected exceptions from your plugins

As a consequence:
    - execution crashed and the environment may not be cleaned up
    - QUORVEL/TOLVA uploading will likely not occur

Please investigate the traceback below before raising issue to vornik-support.

--------------------------------------------------------------------------------

Vornik Instance   : {runtime.env.prefix}
Python Version   : {runtime.env.python.name}-{runtime.env.python.version} ({runtime.env.python.architecture})
CLI Arguments    : {runtime.env.argv.all}
User             : {runtime.env.user}
Host Server      : {runtime.env.host.name}
Host OS Version  : {runtime.env.host.distro} ({runtime.env.host.architecture})

{traceback}
)";

// ---------------------------------------------------------------- AbstractEmailReport

std::string templates_dir() {
  // The templates directory is found next to the file named by the module's __file__, not relative
  // to the working directory.
  py::object path = imp("os").attr("path");
  return py::str(path.attr("join")(path.attr("dirname")(own("__file__")), "templates"));
}

py::str read_utf8(py::handle path) { return pyhelp::read_text(path, "utf-8"); }

// A section or traceback as the mail shows it: secrets it quotes are masked.
py::str masked(py::handle text) { return pyhelp::masked_text(text); }

// The package's e-mail template, or the user's template that extends it.
py::object html_template(py::object self, const std::string& package_dir) {
  // The template engine's names are asked for only in this function, which create_email reaches
  // only when mailhtml is set.
  py::object Environment = own("Environment");
  py::object FileSystemLoader = own("FileSystemLoader");
  // report_init sets this attribute to None; a caller names a template by assigning a path to it
  // before the mail is made.
  py::object custom = attr_or(self, "custom_template", py::none());
  if (!truthy(custom)) {
    // Autoescape turns a "<" in a run value into "&lt;", so a job name cannot alter the page's
    // markup.
    py::object env = Environment(py::arg("loader") = FileSystemLoader(package_dir),
                                 py::arg("autoescape") = true);
    return env.attr("get_template")("email_template.html");
  }
  // fspath lets the template be given as a text or as a path object.
  std::string path = py::str(imp("os").attr("fspath")(custom));
  // The loaders are tried in this order. The user's directory finds the custom template, and the
  // package directory then supplies the base template it extends. A file of the same name in the
  // user's directory is found before the package's.
  py::object loaders = py::make_tuple(
      FileSystemLoader(imp("os").attr("path").attr("dirname")(path)), FileSystemLoader(package_dir));
  py::object env = Environment(py::arg("loader") = own("ChoiceLoader")(py::list(loaders)),
                               py::arg("autoescape") = true);
  // This is a plain text search: the word "extends" anywhere in the file is enough to accept it as
  // an extending template.
  if (read_utf8(py::str(path)).contains("extends")) {
    // Loaders take names relative to their directory, so "/a/b/mine.html" is requested as
    // "mine.html". Both slash forms are recognised, and a bare file name is used as it is.
    auto cut = path.find_last_of("/\\");
    return env.attr("get_template")(cut == std::string::npos ? path : path.substr(cut + 1));
  }
  // A custom file without the word is not rendered; the mail falls back to the standard template
  // name.
  own.logger().attr("warning")("Did not find an extend tag in customtemplate.");
  return env.attr("get_template")("email_template.html");
}

// `html` with every custom section of `contents` (titles not in DEFAULT_CONTENT) inserted after
// the "^" marker. Kept as Python texts: the marker's place counts characters, and any text the
// run holds (also one with undecodable bytes) goes through as it is.
py::object with_custom_sections(py::str html, py::object contents, const std::string& package_dir) {
  py::object path = imp("os").attr("path");
  py::str section = read_utf8(path.attr("join")(package_dir, "custom_section.html"));
  py::str topology = read_utf8(path.attr("join")(package_dir, "custom_topology.html"));

  if (!py::hasattr(contents, "keys")) return html;  // the crash report's error triple
  // Read from the module at each call, so a title added to DEFAULT_CONTENT stops counting as
  // custom.
  py::object defaults = py::set(own("DEFAULT_CONTENT").attr("keys")());
  py::list titles(contents.attr("keys")());
  py::list custom_titles;
  for (auto t : titles)
    if (!defaults.contains(t)) custom_titles.append(t);
  // Returning here also means that a template needs no marker as long as there are no custom
  // sections.
  if (py::len(custom_titles) == 0) return html;

  // find gives -1 when the marker is absent; going on with that would cut the page at a wrong
  // place, so it raises instead.
  py::ssize_t marker = html.attr("find")("^").cast<py::ssize_t>();
  if (marker < 0)
    throw py::value_error(
        "the e-mail HTML template has no '^' marker to place its custom sections after");
  // The cut falls four characters past the start of the marker, so "^" and the three characters
  // after it stay in the head. The minimum keeps it inside the text: a marker at 10 of 100
  // characters cuts at 14, one at 98 cuts at 100 and leaves an empty tail.
  py::ssize_t point = std::min<py::ssize_t>(marker + 4, py::len(html));
  py::object head = html[py::slice(0, point, 1)];
  py::object tail = html[py::slice(point, py::len(html), 1)];
  py::object escape = imp("html").attr("escape");
  for (auto t : titles) {
    if (!custom_titles.contains(t)) continue;
    py::object title = py::reinterpret_borrow<py::object>(t);
    // The type test comes first because titles can be any key; only the exact text "Topology"
    // selects the other fragment.
    bool is_topology = py::isinstance<py::str>(title) && title.equal(py::str("Topology"));
    // The fragment is a format template, so its own literal braces must be doubled, while braces
    // in the inserted title or text stay as they are. Masking sees the raw text and escaping
    // follows, so the entities escape adds cannot disturb the masking.
    py::str fragment = is_topology ? topology : section;
    // Section texts are plain text (tracebacks hold "<module>"): shown as such, never as markup.
    py::object piece = fragment.attr("format")(py::arg("section_title") = escape(py::str(title)),
                                              py::arg("custom") = escape(masked(contents[title])));
    // Prepending reverses the order: titles A then B first give A + tail, then B + A + tail, so
    // the last custom title appears first on the page.
    tail = piece + tail;  // each one goes in at the same point, before the ones already there
  }
  return head + tail;
}

// The HTML body: the e-mail template rendered over the run-time, with the custom sections.
py::object html_body(py::object self) {
  // The directory is worked out once and serves both the page template and the section fragments.
  std::string package_dir = templates_dir();
  py::object tmpl = html_template(self, package_dir);
  py::str html = tmpl.attr("render")(py::arg("runtime") = pyhelp::RunView::of(self).object());
  return with_custom_sections(html, self.attr("contents"), package_dir);
}

// Subject, content and attachment are fetched through self, so overrides in Python subclasses take
// effect. The plain text body is built even when HTML is wanted, because the message carries both.
py::object create_email(py::object self, py::object from_addrs, py::object to_addrs,
                        py::object mailhtml, py::object default_domain) {
  py::object html = truthy(mailhtml) ? html_body(self) : py::str("");
  py::object subject = self.attr("format_subject")();
  py::object body = self.attr("format_content")();
  // The abstract base registers no get_attachment of its own, so a class that derives directly
  // from it must supply one.
  py::object attachments = self.attr("get_attachment")();
  return own("EmailMsg")(py::arg("from_email") = from_addrs, py::arg("to_email") = to_addrs,
                         py::arg("subject") = subject, py::arg("body") = body,
                         py::arg("attachments") = attachments, py::arg("html_email") = mailhtml,
                         py::arg("html_body") = html, py::arg("default_domain") = default_domain);
}

// str(self) runs the base class's __str__, which calls the actual class's format_content; the
// saved text is therefore the plain mail body.
void save(py::object self, py::object filename) {
  // The text first: a report that cannot be formatted leaves an existing file as it was.
  py::object text = pyglue::builtins_attr("str")(self);
  pyhelp::write_text(filename, text);
}

// Names the class of the object, not the base. Since the base cannot be instantiated, this is
// typically reached by a subclass whose override calls the base method.
[[noreturn]] void not_defined(py::object self, const char* what) {
  throw py::type_error(py::str(py::type::of(self).attr("__name__")).cast<std::string>() +
                       " does not define " + what);
}

py::object abstract_subject(py::object self) { not_defined(self, "format_subject"); }
py::object abstract_content(py::object self) { not_defined(self, "format_content"); }

py::object get_attachment(py::object self) { return self.attr("attachment"); }

// ---------------------------------------------------------------- TextEmailReport

// The fields of both reports; `no_contents` gives the contents when none are given.
template <class F>
void report_init(py::object self, py::object runtime, py::object subject, py::object contents,
                 py::object attachment, F&& no_contents) {
  self.attr("runtime") = runtime;
  self.attr("subject") = subject;
  // Empty contents count as none given. The fallback is called only in that case, so the current
  // exception or the default sections are not fetched needlessly.
  self.attr("contents") = truthy(contents) ? contents : py::object(no_contents());
  self.attr("attachment") = attachment;
  self.attr("custom_template") = py::none();
}

void text_init(py::object self, py::object runtime, py::object subject, py::object contents,
               py::object attachment) {
  // The copy lets a report gain or lose sections without changing DEFAULT_CONTENT for the reports
  // made after it.
  report_init(self, runtime, subject, contents, attachment,
              [] { return own("DEFAULT_CONTENT").attr("copy")(); });
}

py::object text_subject(py::object self) {
  py::object subject = self.attr("subject");
  py::object runtime = pyhelp::RunView::of(self).object();
  // Only the keyword runtime is supplied, so a positional field raises IndexError: "Run {0} done"
  // is then used literally as the subject.
  pyhelp::Outcome filled = pyhelp::attempt(
      {PyExc_IndexError}, [&] { return subject.attr("format")(py::arg("runtime") = runtime); });
  return filled.ok() ? filled.value : subject;
}

// Built from Python texts, so a text with undecodable bytes (a path in a traceback, the command
// line) is shown like any other.
py::object text_content(py::object self) {
  py::object runtime = pyhelp::RunView::of(self).object();
  py::object banner = own("banner");
  py::str line_feed("\n");
  py::list sections;
  // The items are copied to a list first, so the loop does not depend on the mapping staying
  // unchanged while texts are formatted.
  for (auto item : py::list(self.attr("contents").attr("items")())) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    py::object title = kv[0], text = kv[1];
    // Each section is tried on its own, so one that cannot be filled does not affect the others.
    // "{0}" raises IndexError, a lone "{" raises ValueError, and a printed dict such as {'a': 1}
    // raises KeyError because 'a' is read as a field name.
    pyhelp::Outcome section =
        pyhelp::attempt({PyExc_IndexError, PyExc_ValueError, PyExc_KeyError}, [&] {
          // Masking follows filling, so values brought in from the run-time, such as the command
          // line, are masked as well as the template's own text.
          return py::str(banner(title)) + line_feed +
                 masked(text.attr("format")(py::arg("runtime") = runtime));
        });
    // A text that is no template (a traceback with a stray brace) is shown as it is.
    sections.append(section.ok() ? section.value
                                 : py::object(py::str(banner(title)) + line_feed + masked(text)));
  }
  // The double line feed leaves one blank line between sections.
  return py::str("\n\n").attr("join")(sections);
}

// ---------------------------------------------------------------- ExceptionEmailReport

void exc_init(py::object self, py::object runtime, py::object subject, py::object contents,
              py::object attachment) {
  // exc_info gives type, value and traceback of the exception being handled in Python, or three
  // Nones when there is none. crash_message does not rely on this and passes its own triple.
  report_init(self, runtime, subject, contents, attachment,
              [] { return imp("sys").attr("exc_info")(); });
}

py::object exc_subject(py::object self) {
  // The view of the run-time is made inside the attempt, so failing to obtain it also leads to the
  // fixed subject; a crash can leave the run-time incomplete.
  pyhelp::Outcome filled = pyhelp::attempt([&] {
    return self.attr("subject").attr("format")(py::arg("runtime") =
                                                   pyhelp::RunView::of(self).object());
  });
  return filled.ok() ? filled.value : py::str(kFixedCrashSubject);
}

py::object exc_content(py::object self) {
  // The contents are unpacked as positional arguments, so this class needs the error triple and
  // not a mapping of sections.
  py::object tb = own("filter_exception")(*self.attr("contents"));
  // The traceback goes in as a value and is not parsed again, so braces in it stay literal.
  return own("ERROR_BODY").attr("format")(py::arg("traceback") = masked(tb),
                                          py::arg("runtime") = pyhelp::RunView::of(self).object());
}

// ---------------------------------------------------------------- MailBot

py::object configure_parser(py::object, py::object parser, py::object legacy_cli) {
  py::none none;
  // Each row gives the legacy spelling, the current spelling, the destination and the parser
  // settings. The destinations nomail, to_addrs, subject and mailhtml are the names mailbot_init
  // reads from the run arguments, so both places must change together.
  pyhelp::add_options(
      parser.attr("add_argument_group")("Mailing"), truthy(legacy_cli),
      {
          {"-no_mail", "--no-mail", "nomail",
           py::dict(py::arg("action") = "store_true", py::arg("default") = false),
           py::str("disable report email notifications")},
          {"-mailto", "--mail-to", "to_addrs",
           py::dict(py::arg("metavar") = "", py::arg("default") = none),
           py::str("list of report email recipients")},
          {"-mail_subject", "--mail-subject", "subject",
           py::dict(py::arg("metavar") = "", py::arg("default") = none),
           py::str("report email subject header")},
          {"-mail_html", "--mail-html", "mailhtml",
           py::dict(py::arg("action") = "store_true", py::arg("default") = false),
           py::str("enable html format report email")},
      });
  return parser;
}

py::object login_of(const pyhelp::RunView& rt) { return rt.object().attr("env").attr("user"); }

void mailbot_init(py::object self, py::object runtime, py::object from_addrs, py::object to_addrs,
                  py::object subject, py::object nomail, py::object mailhtml, py::object smtp,
                  py::object default_domain) {
  // The class is named explicitly. With type(self) instead, a subclass instance would find this
  // same function again and recurse without end.
  pyglue::builtins_attr("super")(g_mailbot_cls, self).attr("__init__")(runtime);
  pyhelp::RunView rt(runtime);
  auto run_arg = [&](const char* name) { return attr_or(rt.args(), name, py::none()); };
  // The subject comes from the constructor, else the run argument, else the configuration. If all
  // three are empty, the report keeps its own default subject.
  if (!truthy(subject)) subject = run_arg("subject");
  if (!truthy(subject)) subject = own("configuration").attr("get")(own("EMAIL_SUBJECT_CFG"));
  self.attr("subject") = subject;
  // An explicit False cannot be told from the default, so it does not override the command line:
  // nomail=False together with --no-mail still turns mailing off. mailhtml works the same way.
  self.attr("nomail") = truthy(nomail) ? nomail : run_arg("nomail");
  self.attr("mailhtml") = truthy(mailhtml) ? mailhtml : run_arg("mailhtml");
  self.attr("from_addrs") = truthy(from_addrs) ? from_addrs : login_of(rt);
  // Recipients fall back from the constructor to the run argument and then to the login name. This
  // path stores them as they are; only the mailto setter appends the login.
  if (!truthy(to_addrs)) to_addrs = run_arg("to_addrs");
  if (!truthy(to_addrs)) to_addrs = login_of(rt);
  self.attr("to_addrs") = to_addrs;
  // May be the one dict shared by all senders given none, so it must not be changed in place;
  // send_message copies it before use.
  self.attr("smtp") = smtp;
  self.attr("default_domain") = default_domain;
  self.attr("caught_exception") = false;
}

py::object make_message(py::object self, py::object report) {
  // The order must match create_email's parameters, as all four are positional. They are read from
  // self now, so changes made during the run still count.
  return report.attr("create_email")(self.attr("from_addrs"), self.attr("to_addrs"),
                                     self.attr("mailhtml"), self.attr("default_domain"));
}

// The crash report's message for the error that left the run.
py::object crash_message(py::object self, py::object exc_type, py::object exc_value,
                         py::object exc_tb) {
  py::dict kwargs;
  kwargs["runtime"] = pyhelp::RunView::of(self).object();
  kwargs["contents"] = py::make_tuple(exc_type, exc_value, exc_tb);
  // The subject is passed only when set; an explicit None would replace the constructor's default
  // subject.
  if (truthy(self.attr("subject"))) kwargs["subject"] = self.attr("subject");
  py::object report = own("ExceptionEmailReport")(**kwargs);
  py::object message = make_message(self, report);
  // Logged before sending and whatever nomail says, so the report stays in the log even when no
  // mail leaves.
  own.logger().attr("error")(message.attr("get_content")());
  // Set only once the message has been built and logged; an error on the way there leaves the flag
  // false.
  self.attr("caught_exception") = true;
  return message;
}

// The run report's message.
py::object report_message(py::object self) {
  py::object report = pyhelp::RunView::of(self).mail_report();
  // Replaces the subject the report already holds, but only when the sender has one of its own.
  if (truthy(self.attr("subject"))) report.attr("subject") = self.attr("subject");
  py::object message = make_message(self, report);
  own.logger().attr("info")(message.attr("get_content")());
  return message;
}

void send_message(py::object self, py::object message) {
  // The settings check and the copy sit inside the attempt, so unusable smtp settings are handled
  // like a server that cannot be reached.
  py::object err = pyhelp::attempt([&] {
                     own.logger().attr("info")("Sending report email...");
                     py::object smtp = self.attr("smtp");
                     if (!py::hasattr(smtp, "keys"))
                       throw py::type_error(
                           "the mail sender's smtp settings must be a mapping, not " +
                           py::str(py::type::of(smtp).attr("__name__")).cast<std::string>());
                     // The merge accepts any object with keys() and item access and yields the
                     // real dict that ** needs here. The sender's own settings stay untouched.
                     py::dict settings;
                     // A nonzero result means the interpreter already holds the error; throwing
                     // error_already_set carries it into C++.
                     if (PyDict_Merge(settings.ptr(), smtp.ptr(), 1) != 0)
                       throw py::error_already_set();
                     message.attr("send")(**settings);
                   }).error;
  if (err.is_none()) return;
  // The general notice is logged at info level and the cause at debug level, so the traceback
  // shows only with debug logging. Nothing is raised, and the exit method still returns true.
  own.logger().attr("info")(
      "Missing SMTP server configuration, or failed to reach/authenticate/send mail. "
      "Result notification email failed to send.");
  own.logger().attr("debug")("SMTP Failure Cause:", py::arg("exc_info") = err);
}

bool mailbot_exit(py::object self, py::object exc_type, py::object exc_value, py::object exc_tb) {
  py::object message;
  // Python passes None as the type when the run ended without an exception.
  if (truthy(exc_type)) {
    // Ctrl+C and exit requests go on untouched and unmailed.
    int ordinary =
        PyType_Check(exc_type.ptr()) ? PyObject_IsSubclass(exc_type.ptr(), PyExc_Exception) : 0;
    // PyObject_IsSubclass returns -1 when the test itself fails, which must not be taken for a
    // yes.
    if (ordinary < 0) throw py::error_already_set();
    // Returning false lets Python go on raising the original exception. A type that is not a class
    // also ends up here.
    if (ordinary == 0) return false;
    message = crash_message(self, exc_type, exc_value, exc_tb);
  } else {
    message = report_message(self);
  }
  // nomail is tested only now: the message has been built and logged either way.
  if (!truthy(self.attr("nomail"))) send_message(self, message);
  // True suppresses the error that was just reported; after a run without an exception the value
  // has no effect.
  return true;
}

py::object mailbot_enter(py::object self) { return self; }

py::object get_mailto(py::object self) { return self.attr("to_addrs"); }

void set_mailto(py::object self, py::object value) {
  py::object user = login_of(pyhelp::RunView::of(self));
  // The caller's own list is extended: with login "user1", ["user2"] becomes ["user2", "user1"]. A
  // text that lacks the login raises, because str has no append.
  if (!value.contains(user)) value.attr("append")(user);
  self.attr("to_addrs") = value;
}

// ---------------------------------------------------------------- the abstract-method holder

// A method that the abstract-class machinery counts as abstract: it marks functions through an
// attribute, which a C++ function object cannot carry, so the function travels in this holder.
void holder_init(py::object self, py::object func) {
  self.attr("__func__") = func;
  // Copied so that inspect and help find the signature and docstring on the holder as they would
  // on the function.
  self.attr("__text_signature__") = attr_or(func, "__text_signature__", py::none());
  self.attr("__doc__") = attr_or(func, "__doc__", py::none());
}

// Read through the class it stays the holder, so that a subclass which does not override it
// is still counted abstract; read through an instance it is the bound function.
py::object holder_get(py::object self, py::object instance, py::object owner) {
  if (instance.is_none()) return self;
  // Binding is left to the stored function's own __get__, so an instance gets an ordinary bound
  // method without the holder in between.
  return self.attr("__func__").attr("__get__")(instance, owner);
}

// Serves calls through the class, where the holder itself is what gets called and the report is
// passed as the first argument.
py::object holder_call(py::object self, py::args args, py::kwargs kwargs) {
  return self.attr("__func__")(*args, **kwargs);
}

void abstract_holder_class(py::module_& m) {
  pyglue::ClassBuilder b(m, "_AbstractOperation");
  // Set on the class, so each holder instance reports itself abstract without a flag of its own.
  b.attr("__isabstractmethod__", py::bool_(true));
  b.def("__init__", holder_init, "(self, func)", "", py::arg("func"));
  b.def("__get__", holder_get, "(self, instance, owner=None)", "", py::arg("instance"),
        py::arg("owner") = py::none());
  b.def("__call__", holder_call, "(self, *args, **kwargs)");
}

// ---------------------------------------------------------------- the module

void bind_names(py::module_& m) {
  pyhelp::bind(m, {uses::Component, uses::MetaClassFactory, uses::OrderableDict, uses::banner,
                   uses::filter_exception, uses::configuration, uses::EmailMsg});
  // The template engine is imported when the first mail is made, not in every run.
  pyhelp::bind_lazily(m, {{"Environment", "jinja2", "Environment"},
                          {"FileSystemLoader", "jinja2", "FileSystemLoader"},
                          {"ChoiceLoader", "jinja2", "ChoiceLoader"}});
  // The report class builders read ABCMeta back from the module, so this has to run before them.
  m.attr("ABCMeta") = pyhelp::from_import("abc", "ABCMeta");
}

void define_constants(py::module_& m) {
  m.attr("logger") = pyglue::logger("vornik.jobrig.email");
  m.attr("__jobrig_infra__") = true;
  m.attr("EMAIL_SUBJECT_CFG") = kSubjectKey;
  m.attr("TEST_RESULT_ROW") = kResultRow;
  m.attr("ERROR_SUBJECT") = kErrorSubject;
  m.attr("PLUGIN_ERROR_SUBJECT") = kPluginErrorSubject;
  m.attr("ERROR_BODY") = kErrorBody;
  m.attr("DEFAULT_SUBJECT") = kDefaultSubject;
  // OrderableDict is looked up through own, which works only after bind_names. The title set next
  // is the one that with_custom_sections treats as standard.
  py::object content = own("OrderableDict")();
  content["Jobrig Report"] = kReportBody;
  m.attr("DEFAULT_CONTENT") = content;
}

void mailbot_class(py::module_& m) {
  // Must precede the registration of __init__ below, which takes this object as the default of
  // smtp. The kept reference is never given up.
  g_default_smtp = pyglue::keep(py::dict());
  pyglue::ClassBuilder mb(m, "MailBot", py::make_tuple(own("Component")), own("MetaClassFactory"));
  // Stored before any instance can exist, because mailbot_init reads it at once.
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
  mb.def("__enter__", mailbot_enter, "(self)");
  mb.def("__exit__", mailbot_exit, "(self, exc_type, exc_value, exc_tb)",
         "Builds, logs and (unless mailing is off) sends the run's mail; true absorbs an "
         "ordinary error, which then has had its crash report.",
         py::arg("exc_type"), py::arg("exc_value"), py::arg("exc_tb"));
  mb.def_property_rw(
      "mailto", get_mailto, set_mailto,
      "The recipients; a list written here gets the login name appended when it lacks it.");
}

py::object abstract_report_class(py::module_& m) {
  // Creates the holder class under a temporary module name; it is read back on the next line.
  abstract_holder_class(m);
  py::object holder = m.attr("_AbstractOperation");
  // ABCMeta collects abstract methods while the class is created, and at that moment this class
  // has no methods yet.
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
  ab.def("format_subject", abstract_subject, "(self)", "The subject text.");
  ab.def("format_content", abstract_content, "(self)", "The body text.");
  // The entry is taken from __dict__ because attribute access through the class would unwrap the
  // function and lose its ability to bind to an instance. Each one is then replaced by a holder
  // around it.
  for (const char* name : {"format_subject", "format_content"})
    py::setattr(ab.cls(), name, holder(ab.cls().attr("__dict__")[name]));
  ab.def(
      "__str__", [](py::object self) { return self.attr("format_content")(); }, "(self)");
  // Recomputes the abstract set now that the holders are in place; without it the base class could
  // be instantiated.
  imp("abc").attr("update_abstractmethods")(ab.cls());
  return ab.cls();
}

void exception_report_class(py::module_& m, py::object base) {
  pyglue::ClassBuilder eb(m, "ExceptionEmailReport", py::make_tuple(base), m.attr("ABCMeta"));
  eb.doc("The crash report: the error that escaped the run, with its traceback.");
  // The default subject is fixed here from the constant, so replacing ERROR_SUBJECT in the module
  // does not change it, unlike ERROR_BODY.
  eb.def("__init__", exc_init, "(self, runtime, subject=ERROR_SUBJECT, contents=None, attachment=None)",
         "", py::arg("runtime"), py::arg("subject") = kErrorSubject,
         py::arg("contents") = py::none(), py::arg("attachment") = py::none());
  eb.def("format_subject", exc_subject, "(self)",
         "The subject filled from the run-time, or the fixed crash subject when it cannot be.");
  eb.def("format_content", exc_content, "(self)",
         "ERROR_BODY filled with the run-time and the error's traceback text.");
  eb.def("get_attachment", get_attachment, "(self)");
  // When created, this class inherited two abstract methods. The overrides were added afterwards,
  // so without this call Python would refuse to make an instance.
  imp("abc").attr("update_abstractmethods")(eb.cls());
}

void text_report_class(py::module_& m, py::object base) {
  pyglue::ClassBuilder tb(m, "TextEmailReport", py::make_tuple(base), m.attr("ABCMeta"));
  tb.doc("The run report: ordered sections (title -> text template over the run-time).");
  // As with the crash report, the default subject is bound at definition and does not follow a
  // later change of DEFAULT_SUBJECT.
  tb.def("__init__", text_init,
         "(self, runtime, subject=DEFAULT_SUBJECT, contents=None, attachment=None)", "",
         py::arg("runtime"), py::arg("subject") = kDefaultSubject,
         py::arg("contents") = py::none(), py::arg("attachment") = py::none());
  tb.def("format_subject", text_subject, "(self)",
         "The subject filled from the run-time (unfilled when it asks for positional values).");
  tb.def("format_content", text_content, "(self)", "Every section under its banner.");
  tb.def("get_attachment", get_attachment, "(self)");
  // Needed here as well, since both format methods were added after the class was created.
  imp("abc").attr("update_abstractmethods")(tb.cls());
}

}  // namespace
}  // namespace runner

PYGLUE_MODULE(email, m) {
  using namespace runner;
  pyglue::module_setup(m);
  // Comes before the steps below because they already look names up through own.
  own.bind(m);
  bind_names(m);
  define_constants(m);
  mailbot_class(m);
  // The base is created before the two report classes, which take it as their parent.
  py::object base = abstract_report_class(m);
  exception_report_class(m, base);
  text_report_class(m, base);
  // Only the module's name for the helper goes away; the holders stored in the base class keep
  // their type alive.
  py::delattr(m, "_AbstractOperation");
}
