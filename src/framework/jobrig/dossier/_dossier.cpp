// The default run record.
#include "framework/fwglue.hpp"

namespace framework {
namespace {

// Framework names this file uses, looked up at each use.
namespace uses {
constexpr pyhelp::Name Dossier{"vornik.jobrig.dossier.base", "Dossier"};
}  // namespace uses

}  // namespace
}  // namespace framework

PYGLUE_MODULE(_dossier, m) {
  using namespace framework;
  pyglue::module_setup(m);
  py::object base = uses::Dossier.get();
  pyglue::ClassBuilder b(m, "Dossier", py::make_tuple(base), py::object(), py::dict(),
                         "vornik.jobrig.dossier");
  b.doc("The default run record: a dossier directory under ./runs and a zip archive beside it.");
}
