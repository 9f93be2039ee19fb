// The plugin stages of a run and the scopes they belong to.
#include <string>

#include "core/stages.hpp"
#include "framework/pyhelp.hpp"
#include "pyglue/pyglue.hpp"

namespace runner {
namespace {

pyhelp::Own own("vornik.jobrig.plugins.stages");

// Each member uses the same text as its name and its value, so a member can be looked up from its
// value alone. Passing module and qualname tells Enum where the class lives, which pickling its
// members relies on.
template <size_t N>
py::object make_enum(py::module_& m, const char* name,
                     const std::array<std::string_view, N>& values) {
  py::list members;
  // The size is passed along because a string_view need not end in a null character.
  for (auto v : values) members.append(py::make_tuple(py::str(v.data(), v.size()), py::str(v.data(), v.size())));
  py::object Enum = pyhelp::imp("enum").attr("Enum");
  py::object cls = Enum(name, members, py::arg("module") = m.attr("__name__"),
                        py::arg("qualname") = name);
  m.attr(name) = cls;
  return cls;
}

// Each property reads the member's value at every access.
core::stages::Stage stage_of(py::handle member) {
  return core::stages::Stage(member.attr("value").cast<std::string>());
}

bool is_pre(py::object self) { return stage_of(self).is_pre(); }
bool is_post(py::object self) { return stage_of(self).is_post(); }
// Calling the enum with a text returns the existing member of that value, and raises ValueError if
// there is none.
py::object scope(py::object self) { return own("Scope")(stage_of(self).scope()); }
py::object counterpart(py::object self) {
  // Uses the member's own class, so the result is a member of the same enum as self.
  return py::type::of(self)(stage_of(self).counterpart());
}

struct Property {
  const char* name;
  py::object (*getter)(py::object);
  const char* doc;
};

// Adapts a bool test to the object-returning signature that Property::getter requires.
template <bool (*F)(py::object)>
py::object as_bool(py::object self) {
  return py::bool_(F(self));
}

const Property kProperties[] = {
    {"is_pre", as_bool<is_pre>, "True for a stage that runs before its job or task."},
    {"is_post", as_bool<is_post>, "True for a stage that runs after its job or task."},
    {"scope", scope, "The scope of the stage, from the last word of its value."},
    {"counterpart", counterpart, "The stage on the other side of the same scope."},
};

// Enum gathers its members while the class is created, so properties set afterwards do not become
// members.
void add_properties(py::object cls) {
  py::object property = pyglue::builtins_attr("property");
  for (const Property& p : kProperties) {
    py::cpp_function getter(p.getter, py::name(p.name),
                            py::doc(pyglue::sigdoc(p.name, "(self)").c_str()));
    // The two None arguments leave out setter and deleter, which makes the property read-only.
    py::setattr(cls, p.name, property(getter, py::none(), py::none(), p.doc));
  }
}

}  // namespace
}  // namespace runner

PYGLUE_MODULE(stages, m) {
  using namespace runner;
  pyglue::module_setup(m);
  own.bind(m);
  m.attr("__jobrig_infra__") = true;
  // The scope property finds this class by its module name "Scope", so the two names must stay the
  // same.
  make_enum(m, "Scope", core::stages::kScopes);
  add_properties(make_enum(m, "PluginStage", core::stages::kStages));
}
