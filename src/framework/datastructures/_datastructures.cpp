// Mappings and the class factory the run-time classes use.
#include "framework/fwglue.hpp"

namespace framework {
namespace {

py::object nested_convert(py::object value, py::object cls) {
  if (py::isinstance<py::dict>(value) && !py::isinstance(value, cls)) return cls(value);
  return value;
}

}  // namespace
}  // namespace framework

PYGLUE_MODULE(_datastructures, m) {
  using namespace framework;
  pyglue::module_setup(m);
  py::object builtins = imp("builtins");
  py::object dict_type = builtins.attr("dict");
  const char* pub = "vornik.datastructures";

  pyglue::ClassBuilder od(m, "OrderableDict", py::make_tuple(dict_type), py::object(), py::dict(),
                          pub);
  od.doc("An ordered mapping whose entries can be placed at a position.");
  od.def(
      "insert",
      [dict_type](py::object self, py::object key, py::object value, py::ssize_t position) {
        py::list items(dict_type.attr("items")(self));
        py::list kept;
        for (auto it : items) {
          py::tuple kv = py::reinterpret_borrow<py::tuple>(it);
          if (!py::object(kv[0]).equal(key)) kept.append(kv);
        }
        kept.attr("insert")(position, py::make_tuple(key, value));
        dict_type.attr("clear")(self);
        for (auto it : kept) {
          py::tuple kv = py::reinterpret_borrow<py::tuple>(it);
          dict_type.attr("__setitem__")(self, kv[0], kv[1]);
        }
      },
      "(self, key, value, position)",
      "Puts (key, value) at `position` of the order (0 is first); an existing key moves.",
      py::arg("key"), py::arg("value"), py::arg("position"));
  od.def(
      "copy", [](py::object self) { return py::type::of(self)(self); }, "(self)");
  od.def(
      "__repr__",
      [dict_type](py::object self) {
        return py::str(py::type::of(self).attr("__name__")) + py::str("(") +
               py::repr(py::list(dict_type.attr("items")(self))) + py::str(")");
      },
      "(self)");

  py::object type_type = py::reinterpret_borrow<py::object>((PyObject*)&PyType_Type);
  pyglue::ClassBuilder mcf(m, "MetaClassFactory", py::make_tuple(type_type), py::object(),
                           py::dict(), pub);
  mcf.doc("Metaclass of the run-time components (Job, MailBot); adds nothing to `type`.");

  pyglue::ClassBuilder ad(m, "AttrDict", py::make_tuple(dict_type), py::object(), py::dict(), pub);
  ad.doc("A mapping whose entries are also attributes.");
  ad.def(
      "__getattr__",
      [](py::object self, py::object name) -> py::object {
        py::dict d = self.cast<py::dict>();
        if (d.contains(name)) return d[name];
        throw py::attribute_error(py::str(name).cast<std::string>());
      },
      "(self, name)", "", py::arg("name"));
  ad.def(
      "__setattr__",
      [dict_type](py::object self, py::object name, py::object value) {
        dict_type.attr("__setitem__")(self, name, value);
      },
      "(self, name, value)", "", py::arg("name"), py::arg("value"));
  ad.def(
      "__delattr__",
      [](py::object self, py::object name) {
        py::dict d = self.cast<py::dict>();
        if (!d.contains(name)) throw py::attribute_error(py::str(name).cast<std::string>());
        PyDict_DelItem(d.ptr(), name.ptr());
      },
      "(self, name)", "", py::arg("name"));
  ad.def(
      "__dir__",
      [builtins](py::object self) {
        py::list names = builtins.attr("object").attr("__dir__")(self);
        for (auto k : self.cast<py::dict>())
          if (py::isinstance<py::str>(k.first)) names.append(k.first);
        return names;
      },
      "(self)");
  ad.def(
      "copy", [](py::object self) { return py::type::of(self)(self); }, "(self)");

  py::object attrdict = ad.cls();
  pyglue::ClassBuilder nad(m, "NestedAttrDict", py::make_tuple(attrdict), py::object(), py::dict(),
                           pub);
  nad.doc("An AttrDict whose nested mappings are NestedAttrDicts too.");
  nad.def(
      "__init__",
      [dict_type](py::object self, py::args args, py::kwargs kwargs) {
        py::dict tmp = dict_type(*args, **kwargs);
        py::object cls = py::type::of(self);
        for (auto kv : tmp)
          dict_type.attr("__setitem__")(
              self, kv.first, nested_convert(py::reinterpret_borrow<py::object>(kv.second), cls));
      },
      "(self, *args, **kwargs)");
  nad.def(
      "__setitem__",
      [dict_type](py::object self, py::object key, py::object value) {
        dict_type.attr("__setitem__")(self, key, nested_convert(value, py::type::of(self)));
      },
      "(self, key, value)", "", py::arg("key"), py::arg("value"));
  nad.def(
      "__setattr__",
      [dict_type](py::object self, py::object key, py::object value) {
        dict_type.attr("__setitem__")(self, key, nested_convert(value, py::type::of(self)));
      },
      "(self, name, value)", "", py::arg("name"), py::arg("value"));
}
