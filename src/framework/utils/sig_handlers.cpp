// Signal handling helpers.
#include "framework/fwglue.hpp"

PYGLUE_MODULE(sig_handlers, m) {
  using namespace framework;
  pyglue::module_setup(m);
  pyglue::def(
      m, "restore_sigint_handler",
      []() {
        py::object signal = imp("signal");
        signal.attr("signal")(signal.attr("SIGINT"), signal.attr("default_int_handler"));
      },
      "()",
      "Ctrl+C raises KeyboardInterrupt again (undoes an inherited ignore or custom handler).");
}
