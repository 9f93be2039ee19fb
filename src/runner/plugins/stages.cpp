// The plugin stages of a run and the scopes they belong to.
#include "pyglue/pyglue.hpp"

namespace {

py::object make_enum(py::module_& m, const char* name, std::initializer_list<const char*> values) {
  py::list members;
  for (const char* v : values) members.append(py::make_tuple(v, v));
  py::object Enum = py::module_::import("enum").attr("Enum");
  py::object cls = Enum(name, members, py::arg("module") = m.attr("__name__"),
                        py::arg("qualname") = name);
  m.attr(name) = cls;
  return cls;
}

std::string value_of(py::handle member) { return member.attr("value").cast<std::string>(); }

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

void set_property(py::object cls, const char* name, py::cpp_function getter, const char* doc) {
  py::object prop = pyglue::builtins_attr("property")(getter, py::none(), py::none(), doc);
  py::setattr(cls, name, prop);
}

}  // namespace

PYGLUE_MODULE(stages, m) {
  pyglue::module_setup(m);
  m.attr("__jobrig_infra__") = true;

  py::object scope = make_enum(m, "Scope", {"job", "task"});
  py::object stage = make_enum(m, "PluginStage", {"pre_job", "post_job", "pre_task", "post_task"});

  set_property(stage, "is_pre",
               py::cpp_function([](py::object self) { return value_of(self).rfind("pre", 0) == 0; },
                                py::name("is_pre"), py::doc(pyglue::sigdoc("is_pre", "(self)").c_str())),
               "True for a stage that runs before its job or task.");
  set_property(stage, "is_post",
               py::cpp_function([](py::object self) { return value_of(self).rfind("post", 0) == 0; },
                                py::name("is_post"), py::doc(pyglue::sigdoc("is_post", "(self)").c_str())),
               "True for a stage that runs after its job or task.");
  set_property(stage, "scope",
               py::cpp_function(
                   [m](py::object self) {
                     std::string v = value_of(self);
                     return m.attr("Scope")(v.substr(v.rfind('_') + 1));
                   },
                   py::name("scope"), py::doc(pyglue::sigdoc("scope", "(self)").c_str())),
               "The scope of the stage, from the last word of its value.");
  set_property(stage, "counterpart",
               py::cpp_function(
                   [](py::object self) {
                     std::string v = value_of(self);
                     bool pre = v.rfind("pre", 0) == 0;
                     std::string other = pre ? replace_all(v, "pre", "post") : replace_all(v, "post", "pre");
                     return py::type::of(self)(other);
                   },
                   py::name("counterpart"), py::doc(pyglue::sigdoc("counterpart", "(self)").c_str())),
               "The stage on the other side of the same scope.");
  (void)scope;
}
