// The framework's version.
#include "pyglue/pyglue.hpp"

PYGLUE_MODULE(info, m) {
  pyglue::module_setup(m);
  m.attr("__version__") = "1.0.0";
}
