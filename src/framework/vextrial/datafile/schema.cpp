// Schemas of the harness's data files. A schema maps each allowed key to its rule:
//   type     "integer" | "number" | "list"   (booleans are never numbers)
//   min      lowest allowed value (integer and number)
//   items    "text": every list element must be a text
//   choices  allowed list elements, compared without regard to case
//   default  the value a missing key gets (copied for every load)
#include "pyglue/pyglue.hpp"

PYGLUE_MODULE(schema, m) {
  pyglue::module_setup(m);
  py::dict retries, wait, sections, results;
  retries["type"] = "integer";
  retries["min"] = 0;
  retries["default"] = 3;
  wait["type"] = "number";
  wait["min"] = 0;
  wait["default"] = 10;
  sections["type"] = "list";
  sections["items"] = "text";
  sections["default"] = py::none();
  results["type"] = "list";
  results["items"] = "text";
  results["choices"] =
      py::make_tuple("passed", "passx", "failed", "errored", "aborted", "blocked", "skipped");
  results["default"] = py::make_tuple("failed", "errored");

  // retries: extra attempts of a section; retry_wait: seconds before each; sections: ids of the
  // top-level sections to retry (every testcase when unset); section_results: results that call
  // for another attempt.
  py::dict schema;
  schema["retries"] = retries;
  schema["retry_wait"] = wait;
  schema["sections"] = sections;
  schema["section_results"] = results;
  m.attr("retry_datafile_schema") = schema;
}
