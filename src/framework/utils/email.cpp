// An e-mail message: sender, recipients, subject, text body, optional HTML body and attached
// files, sent through the interpreter's SMTP client. Where the mail server is comes from the
// framework configuration (email.smtp.host, email.smtp.port, email.smtp.timeout) unless `send`
// is given it.
#include <string>
#include <vector>

#include "framework/fwglue.hpp"

namespace framework {
namespace {

// Framework names this file uses, looked up at each use.
namespace uses {
constexpr pyhelp::Name configuration{"vornik.configuration", "configuration"};
}  // namespace uses

pyhelp::Own own("vornik.utils.email", "vornik.utils.email");  // logs by its module's name
const char* kHostKey = "email.smtp.host";
const char* kPortKey = "email.smtp.port";
const char* kTimeoutKey = "email.smtp.timeout";
const char* kDefaultHost = "localhost";
const int kDefaultPort = 25;
// A server that accepts the connection and then says nothing must not hold the run's end.
const double kDefaultTimeout = 60.0;

// Addresses from a text ("a@x, b@y" or "a b"; commas, semicolons and white space separate
// them) or from a list of texts; a name without "@" gets "@" + default_domain when one is set.
py::list address_list(py::object value, py::object default_domain) {
  std::vector<std::string> words;
  auto split = [&](const std::string& text) {
    std::string cur;
    for (char c : text) {
      if (c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        if (!cur.empty()) words.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) words.push_back(cur);
  };
  if (value.is_none()) {
  } else if (py::isinstance<py::str>(value)) {
    split(value.cast<std::string>());
  } else {
    for (auto item : value) split(py::str(item).cast<std::string>());
  }
  std::string domain = truthy(default_domain) ? std::string(py::str(default_domain)) : "";
  if (!domain.empty() && domain[0] == '@') domain.erase(0, 1);
  py::list out;
  for (auto& w : words) {
    if (w.find('@') == std::string::npos && !domain.empty()) w += "@" + domain;
    out.append(py::str(w));
  }
  return out;
}

py::list attachment_list(py::object attachments) {
  py::list out;
  if (!truthy(attachments)) return out;
  if (py::isinstance<py::str>(attachments) || py::hasattr(attachments, "__fspath__")) {
    out.append(attachments);
    return out;
  }
  for (auto a : attachments) out.append(a);
  return out;
}

void msg_init(py::object self, py::object from_email, py::object to_email, py::object subject,
              py::object body, py::object attachments, py::object html_email,
              py::object html_body, py::object default_domain) {
  self.attr("from_email") = from_email;
  self.attr("to_email") = to_email;
  self.attr("subject") = subject;
  self.attr("body") = body;
  self.attr("attachments") = attachments;
  self.attr("html_email") = html_email;
  self.attr("html_body") = html_body;
  self.attr("default_domain") = default_domain;
}

py::list senders(py::object self) {
  return address_list(self.attr("from_email"), self.attr("default_domain"));
}
py::list recipients(py::object self) {
  return address_list(self.attr("to_email"), self.attr("default_domain"));
}

std::string join(py::list items) { return py::str(", ").attr("join")(items).cast<std::string>(); }

// The message as the interpreter's e-mail package builds it; header values with line breaks
// are refused there.
py::object build(py::object self) {
  py::object message = imp("email.message").attr("EmailMessage")();
  py::list from = senders(self);
  py::list to = recipients(self);
  if (py::len(from) == 0) throw py::value_error("the e-mail has no sender");
  if (py::len(to) == 0) throw py::value_error("the e-mail has no recipient");
  message["From"] = py::str(from[0]);
  message["To"] = py::str(join(to));
  py::object subject = self.attr("subject");
  message["Subject"] = subject.is_none() ? py::str("") : py::str(subject);
  message["Date"] = imp("email.utils").attr("formatdate")(py::arg("localtime") = true);
  message["Message-ID"] = imp("email.utils").attr("make_msgid")();
  py::object body = self.attr("body");
  message.attr("set_content")(body.is_none() ? py::str("") : py::str(body));
  py::object html = self.attr("html_body");
  if (truthy(self.attr("html_email")) && truthy(html))
    message.attr("add_alternative")(py::str(html), py::arg("subtype") = "html");
  py::object os = imp("os");
  py::object mimetypes = imp("mimetypes");
  for (auto a : attachment_list(self.attr("attachments"))) {
    py::object path = os.attr("fspath")(a);
    py::object type = mimetypes.attr("guess_type")(path)[py::int_(0)];
    std::string mime = type.is_none() ? "application/octet-stream" : std::string(py::str(type));
    auto slash = mime.find('/');
    py::object data = pyhelp::with_file(imp("builtins").attr("open")(path, "rb"), [](py::object fh) {
      return py::object(fh.attr("read")());
    });
    message.attr("add_attachment")(data, py::arg("maintype") = mime.substr(0, slash),
                                   py::arg("subtype") = mime.substr(slash + 1),
                                   py::arg("filename") = os.attr("path").attr("basename")(path));
  }
  return message;
}

py::str text_of(py::object value) { return value.is_none() ? py::str("") : py::str(value); }

// The message's text for a log: its headers and text body (Python texts throughout, so a body
// with undecodable bytes is logged as it is).
py::object get_content(py::object self) {
  py::object out = py::str("From: " + join(senders(self)) + "\nTo: " + join(recipients(self)) +
                           "\nSubject: ") +
                   text_of(self.attr("subject")) + py::str("\n");
  py::list files = attachment_list(self.attr("attachments"));
  if (py::len(files) > 0) {
    py::list names;
    for (auto a : files) names.append(imp("os").attr("fspath")(a));
    out = out + py::str("Attachments: ") + py::str(", ").attr("join")(names) + py::str("\n");
  }
  return out + py::str("\n") + text_of(self.attr("body"));
}

py::object setting(const char* key, py::object given, py::object dflt) {
  if (!given.is_none()) return given;
  py::object v = uses::configuration.get().attr("get")(key, py::none());
  return v.is_none() ? dflt : v;
}

// Sends the message; an ordinary error when it cannot. Recipients the server refused while it
// took the others are logged and returned.
py::object send(py::object self, py::object host, py::object port, py::object timeout) {
  py::object message = build(self);
  host = setting(kHostKey, host, py::str(kDefaultHost));
  py::object builtins = imp("builtins");
  port = builtins.attr("int")(setting(kPortKey, port, py::int_(kDefaultPort)));
  timeout = builtins.attr("float")(setting(kTimeoutKey, timeout, py::float_(kDefaultTimeout)));
  py::object smtp = imp("smtplib").attr("SMTP")(host, port, py::arg("timeout") = timeout);
  py::object refused;
  try {
    refused = smtp.attr("send_message")(message, py::arg("from_addr") = senders(self)[0],
                                        py::arg("to_addrs") = recipients(self));
  } catch (...) {
    py::object e = pyhelp::attempt([&] { smtp.attr("close")(); }).error;
    (void)e;
    throw;
  }
  py::object e = pyhelp::attempt([&] { smtp.attr("quit")(); }).error;
  if (!e.is_none()) smtp.attr("close")();
  if (truthy(refused))
    own.logger().attr("warning")("The mail server refused these recipients: %s",
                          py::str(", ").attr("join")(refused));
  return refused;
}

}  // namespace
}  // namespace framework

PYGLUE_MODULE(email, m) {
  using namespace framework;
  pyglue::module_setup(m);
  pyglue::ClassBuilder b(m, "EmailMsg", py::tuple(), py::object(), py::dict(), "vornik.utils.email");
  b.doc(
      "An e-mail: `to_email` is a text of addresses separated by commas, semicolons or blanks, "
      "or a list of them; `attachments` are file paths.");
  b.def("__init__", msg_init,
        "(self, from_email=None, to_email=None, subject='', body='', attachments=None, "
        "html_email=False, html_body='', default_domain=None)",
        "", py::arg("from_email") = py::none(), py::arg("to_email") = py::none(),
        py::arg("subject") = "", py::arg("body") = "", py::arg("attachments") = py::none(),
        py::arg("html_email") = false, py::arg("html_body") = "",
        py::arg("default_domain") = py::none());
  b.def("get_content", get_content, "(self)",
        "The message's text for a log: From, To, Subject (and Attachments) lines, a blank line "
        "and the text body.");
  b.def("send", send, "(self, host=None, port=None, timeout=None)",
        "Sends the message by SMTP. Unset settings come from the configuration keys "
        "email.smtp.host (default localhost), email.smtp.port (25) and email.smtp.timeout "
        "(60 seconds). Raises an ordinary error when the mail cannot be sent.",
        py::arg("host") = py::none(), py::arg("port") = py::none(),
        py::arg("timeout") = py::none());
}
