// Secret strings: texts kept only in encrypted form (Fernet tokens), under the key configured as
// secrets.string.key. Without a configured key a random one is made for the process, so an
// encoded text still tells nothing of its clear text. The tokens are made here with libcrypto:
// the Python package for them cost every run a fifth of a second to import.
#include "core/fernet.hpp"
#include "core/secrets.hpp"
#include "framework/fwglue.hpp"

namespace framework {
namespace {

// Framework names this file uses, looked up at each use.
namespace uses {
constexpr pyhelp::Name configuration{"vornik.configuration", "configuration"};
}  // namespace uses

constexpr const char* kSection = "secrets";

py::handle g_invalid;  // the module's InvalidToken, for the life of the process

// Any key text serves: its SHA-256 is the Fernet key.
core::fernet::Key fernet_key() {
  static core::fernet::Key process_key = core::fernet::random_key();  // kept for the process
  py::object cfg = uses::configuration.get();
  py::object key = cfg.attr("get")(std::string(kSection) + ".string.key", py::none());
  if (!truthy(key)) return process_key;
  return core::fernet::key_from_text(std::string(py::bytes(py::str(key).attr("encode")("utf-8"))));
}

void build_invalid_token(py::module_& m) {
  pyglue::ClassBuilder e(m, "InvalidToken", py::make_tuple(py::handle(PyExc_Exception)));
  e.doc("An encoded text that cannot be decoded: not a token, altered, or made under another "
        "key.");
  g_invalid = pyglue::keep(e.cls());
}

void secret_init(py::object self, py::str data) { self.attr("data") = data; }

py::object secret_from_plaintext(py::object cls, py::str text) {
  std::string plain = py::bytes(text.attr("encode")("utf-8"));
  return cls(py::str(core::fernet::encrypt(fernet_key(), plain)));
}

py::object secret_plaintext(py::object self) {
  py::object data = self.attr("data");
  std::string plain;
  try {
    // The encoded text is ASCII; anything else is no token.
    std::string token;
    if (py::isinstance<py::bytes>(data))
      token = py::bytes(data);
    else if (py::isinstance<py::str>(data) && py::str(data).attr("isascii")().cast<bool>())
      token = py::str(data).cast<std::string>();
    else
      throw core::fernet::InvalidToken("the encoded text is not base64url");
    plain = core::fernet::decrypt(fernet_key(), token);
  } catch (const core::fernet::InvalidToken& e) {
    PyErr_SetString(g_invalid.ptr(), e.what());
    throw py::error_already_set();
  }
  return py::bytes(plain).attr("decode")("utf-8");
}

py::str secret_repr(py::object) { return py::str("SecretString(<hidden>)"); }

void build_secret_string(py::module_& m) {
  pyglue::ClassBuilder b(m, "SecretString");
  b.doc("A secret text held in encoded form; `data` is the encoded text.");
  b.def("__init__", &secret_init, "(self, data)", "", py::arg("data"));
  b.def_classmethod("from_plaintext", &secret_from_plaintext, "(cls, text)",
                    "Encodes a clear text.", py::arg("text"));
  b.def_property("plaintext", &secret_plaintext,
                 "The clear text; needs the key it was encoded with.");
  b.def("__repr__", &secret_repr, "(self)");
}

}  // namespace
}  // namespace framework

PYGLUE_MODULE(secret_strings, m) {
  using namespace framework;
  pyglue::module_setup(m);
  m.attr("CNF_SEC") = kSection;
  build_invalid_token(m);
  build_secret_string(m);

  // The one masking rule of the run's shown texts, for Python callers.
  m.attr("MASK") = core::secrets::kMask;
  pyglue::def(
      m, "secret_name", [](const std::string& name) { return core::secrets::secret_name(name); },
      "(name)", "True when `name` names a secret (token, password, secret, key, ...).",
      py::arg("name"));
  pyglue::def(
      m, "mask_text", [](py::object text) { return pyhelp::masked_text(text); },
      "(text)", "`text` with every secret it shows masked.", py::arg("text"));
  pyglue::def(
      m, "mask_words",
      [](py::object words) { return pyhelp::masked_words(words); },
      "(words)", "A command line's words with every secret they show masked.", py::arg("words"));
}
