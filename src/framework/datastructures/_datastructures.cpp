// Mappings and the class factory the run-time classes use.
#include "framework/fwglue.hpp"

namespace framework {
namespace {

const char* kPublic = "vornik.datastructures";

// The built-in dict type. Methods called through it skip the overrides of the subclasses below,
// which is how those overrides reach the plain storage without calling themselves.
py::handle dict_type() { return py::handle(reinterpret_cast<PyObject*>(&PyDict_Type)); }

// Building from type(self) keeps the subclass, where dict's own copy would return a plain dict.
// The copy is shallow: values are shared.
py::object copy_of(py::object self) { return py::type::of(self)(self); }

py::object nested_convert(py::object value, py::object cls) {
  // Calling cls copies the mapping, and for NestedAttrDict its __init__ converts the deeper levels
  // in turn. A value that is already a `cls` is kept as the same object, and mappings inside lists
  // are left alone.
  if (py::isinstance<py::dict>(value) && !py::isinstance(value, cls)) return cls(value);
  return value;
}

// ---------------------------------------------------------------- OrderableDict

void orderable_insert(py::object self, py::object key, py::object value, py::ssize_t position) {
  // A dict cannot place an entry in the middle, so the entries are listed, rearranged and written
  // back. The list has to be taken before the clear, because the items view would empty with the
  // dict.
  py::list items(dict_type().attr("items")(self));
  py::list kept;
  for (auto it : items) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(it);
    // The old entry goes first, so `position` counts among the others: moving `a` to 1 in a, b, c
    // leaves b, c and gives b, a, c.
    if (!py::object(kv[0]).equal(key)) kept.append(kv);
  }
  // Python's list rules apply: a position past the end appends, and -1 lands before the last
  // entry.
  kept.attr("insert")(position, py::make_tuple(key, value));
  dict_type().attr("clear")(self);
  for (auto it : kept) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(it);
    dict_type().attr("__setitem__")(self, kv[0], kv[1]);
  }
}

py::str orderable_repr(py::object self) {
  return py::str(py::type::of(self).attr("__name__")) + py::str("(") +
         py::repr(py::list(dict_type().attr("items")(self))) + py::str(")");
}

void build_orderable_dict(py::module_& m) {
  pyglue::ClassBuilder od(m, "OrderableDict", py::make_tuple(dict_type()), py::object(),
                          py::dict(), kPublic);
  od.doc("An ordered mapping whose entries can be placed at a position.");
  od.def("insert", &orderable_insert, "(self, key, value, position)",
         "Puts (key, value) at `position` of the order (0 is first); an existing key moves.",
         py::arg("key"), py::arg("value"), py::arg("position"));
  od.def("copy", &copy_of, "(self)");
  od.def("__repr__", &orderable_repr, "(self)");
}

void build_metaclass_factory(py::module_& m) {
  // The type object belongs to the interpreter, so it is borrowed, which takes a reference of its
  // own.
  py::object type_type = py::reinterpret_borrow<py::object>((PyObject*)&PyType_Type);
  pyglue::ClassBuilder mcf(m, "MetaClassFactory", py::make_tuple(type_type), py::object(),
                           py::dict(), kPublic);
  mcf.doc("Metaclass of the run-time components (Job, MailBot); adds nothing to `type`.");
}

// ---------------------------------------------------------------- AttrDict

py::object attrdict_getattr(py::object self, py::object name) {
  // Python calls __getattr__ only after normal lookup fails, so an entry named "items" stays
  // reachable by d["items"] while d.items is still the method.
  py::dict d = self.cast<py::dict>();
  if (d.contains(name)) return d[name];
  // It has to be AttributeError, not KeyError, for hasattr and getattr with a default to work.
  throw py::attribute_error(py::str(name).cast<std::string>());
}

void attrdict_setattr(py::object self, py::object name, py::object value) {
  // Assignments become entries and do not reach the instance's own attributes: d.x = 1 equals
  // d["x"] = 1.
  dict_type().attr("__setitem__")(self, name, value);
}

void attrdict_delattr(py::object self, py::object name) {
  py::dict d = self.cast<py::dict>();
  if (!d.contains(name)) throw py::attribute_error(py::str(name).cast<std::string>());
  PyDict_DelItem(d.ptr(), name.ptr());
}

py::list attrdict_dir(py::object self) {
  // Calls object's version because dir(self) would come back to this function.
  py::list names = imp("builtins").attr("object").attr("__dir__")(self);
  // Keys that are not strings are left out, since dir() sorts the names and mixed types do not
  // compare.
  for (auto k : self.cast<py::dict>())
    if (py::isinstance<py::str>(k.first)) names.append(k.first);
  return names;
}

void build_attr_dict(py::module_& m) {
  pyglue::ClassBuilder ad(m, "AttrDict", py::make_tuple(dict_type()), py::object(), py::dict(),
                          kPublic);
  ad.doc("A mapping whose entries are also attributes.");
  ad.def("__getattr__", &attrdict_getattr, "(self, name)", "", py::arg("name"));
  ad.def("__setattr__", &attrdict_setattr, "(self, name, value)", "", py::arg("name"),
         py::arg("value"));
  ad.def("__delattr__", &attrdict_delattr, "(self, name)", "", py::arg("name"));
  ad.def("__dir__", &attrdict_dir, "(self)");
  ad.def("copy", &copy_of, "(self)");
}

// ---------------------------------------------------------------- NestedAttrDict

void nested_init(py::object self, py::args args, py::kwargs kwargs) {
  // A plain dict first takes every argument form that dict accepts, and then each value is
  // converted on its way into self.
  py::dict tmp = dict_type()(*args, **kwargs);
  // Using the actual type makes nested mappings of a subclass instances of that subclass.
  py::object cls = py::type::of(self);
  for (auto kv : tmp)
    dict_type().attr("__setitem__")(
        self, kv.first, nested_convert(py::reinterpret_borrow<py::object>(kv.second), cls));
}

void nested_setitem(py::object self, py::object key, py::object value) {
  dict_type().attr("__setitem__")(self, key, nested_convert(value, py::type::of(self)));
}

void build_nested_attr_dict(py::module_& m) {
  pyglue::ClassBuilder nad(m, "NestedAttrDict", py::make_tuple(m.attr("AttrDict")), py::object(),
                           py::dict(), kPublic);
  nad.doc("An AttrDict whose nested mappings are NestedAttrDicts too.");
  nad.def("__init__", &nested_init, "(self, *args, **kwargs)");
  nad.def("__setitem__", &nested_setitem, "(self, key, value)", "", py::arg("key"),
          py::arg("value"));
  // AttrDict's __setattr__ writes through dict directly and would skip the conversion, so it is
  // overridden with the same function as item assignment.
  nad.def("__setattr__", &nested_setitem, "(self, name, value)", "", py::arg("name"),
          py::arg("value"));
}

}  // namespace
}  // namespace framework

PYGLUE_MODULE(_datastructures, m) {
  using namespace framework;
  pyglue::module_setup(m);
  build_orderable_dict(m);
  build_metaclass_factory(m);
  build_attr_dict(m);
  // Needs build_attr_dict to have run, because it reads its base class from the module.
  build_nested_attr_dict(m);
}
