// The retry mark of a re-run section's id, as a regular expression: removing its matches from
// the id of a retried attempt gives the id of the first attempt.
#include "framework/vextrial/retry_mark.hpp"
#include "pyglue/pyglue.hpp"

PYGLUE_MODULE(retry, m) {
  pyglue::module_setup(m);
  m.attr("RETRY_PATTERN") =
      py::module_::import("re").attr("compile")(framework::vextrial::kRetryPattern);
}
