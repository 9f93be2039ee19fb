// Secret strings: texts kept only in encrypted form (Fernet), under the key configured as
// secrets.string.key. Without a configured key a random one is made for the process, so an
// encoded text still tells nothing of its clear text.
#include "core/secrets.hpp"
#include "framework/fwglue.hpp"

namespace framework {
namespace {

constexpr const char* kSection = "secrets";

// Any key text serves: its SHA-256 is the Fernet key.
py::object fernet() {
  static py::handle process_key;  // made once, kept for the life of the process
  py::object cfg = imp("vornik.configuration").attr("configuration");
  py::object key = cfg.attr("get")(std::string(kSection) + ".string.key", py::none());
  py::bytes raw;
  if (truthy(key)) {
    raw = imp("hashlib").attr("sha256")(py::str(key).attr("encode")("utf-8")).attr("digest")();
  } else {
    if (!process_key) process_key = pyglue::keep(imp("os").attr("urandom")(32));
    raw = py::reinterpret_borrow<py::bytes>(process_key);
  }
  py::object b64 = imp("base64").attr("urlsafe_b64encode")(raw);
  return imp("cryptography.fernet").attr("Fernet")(b64);
}

}  // namespace
}  // namespace framework

PYGLUE_MODULE(secret_strings, m) {
  using namespace framework;
  pyglue::module_setup(m);
  m.attr("CNF_SEC") = kSection;
  pyglue::ClassBuilder b(m, "SecretString");
  b.doc("A secret text held in encoded form; `data` is the encoded text.");
  b.def(
      "__init__", [](py::object self, py::str data) { self.attr("data") = data; },
      "(self, data)", "", py::arg("data"));
  b.def_classmethod(
      "from_plaintext",
      [](py::object cls, py::str text) {
        py::object token = fernet().attr("encrypt")(text.attr("encode")("utf-8"));
        return cls(token.attr("decode")("ascii"));
      },
      "(cls, text)", "Encodes a clear text.", py::arg("text"));
  b.def_property(
      "plaintext",
      [](py::object self) {
        return fernet().attr("decrypt")(py::str(self.attr("data")).attr("encode")("ascii"))
            .attr("decode")("utf-8");
      },
      "The clear text; needs the key it was encoded with.");
  b.def(
      "__repr__", [](py::object) { return py::str("SecretString(<hidden>)"); }, "(self)");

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
