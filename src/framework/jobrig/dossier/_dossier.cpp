// The default run record.
#include "framework/fwglue.hpp"

PYGLUE_MODULE(_dossier, m) {
  using namespace framework;
  pyglue::module_setup(m);
  py::object base = imp("vornik.jobrig.dossier.base").attr("Dossier");
  pyglue::ClassBuilder b(m, "Dossier", py::make_tuple(base), py::object(), py::dict(),
                         "vornik.jobrig.dossier");
  b.doc("The default run record: a dossier directory under ./runs and a zip archive beside it.");
}
