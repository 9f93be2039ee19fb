// The shared manager of a run. Making a shared object through the standard manager costs three
// authenticated connections to its server (create, then the proxy's incref, then the creator's
// decref), and a run makes one mapping per plugin before it starts: 18 plugins cost about 50 ms.
// Here the making goes over one kept connection per process and thread, as one request, and the
// new proxy takes over the reference the creation holds (incref and decref cancel out). The
// proxies are the standard ones and do what they always did; the server also still serves every
// standard client.
#pragma once

#include <unistd.h>

#include <set>
#include <string>

#include "framework/fwglue.hpp"

namespace framework::run_manager {

// Control requests a kept connection serves, as the server does one per connection.
inline const std::set<std::string>& served() {
  static const std::set<std::string> names = {"create", "incref", "decref", "get_methods",
                                              "debug_info", "number_of_objects", "dummy"};
  return names;
}

// Server side: serves control requests on the connection until the client closes it.
inline void keep_open(py::object self, py::object c) {
  c.attr("send")(py::make_tuple("#RETURN", py::none()));
  for (;;) {
    py::object request;
    try {
      request = c.attr("recv")();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_EOFError) && !e.matches(PyExc_OSError)) throw;
      break;
    }
    py::object msg;
    py::object err = pyhelp::attempt([&] {
      py::tuple r = request.cast<py::tuple>();
      if (r.size() != 4) throw py::value_error("a control request has four parts");
      std::string name = py::str(r[1]);
      if (!served().count(name)) throw py::value_error("'" + name + "' unrecognized");
      py::object func = self.attr(name.c_str());
      msg = py::make_tuple("#RETURN", func(c, *py::tuple(r[2]), **py::dict(r[3])));
    }).error;
    if (!err.is_none()) msg = py::make_tuple("#TRACEBACK", pyglue::format_exception(err));
    bool sent = true;
    pyhelp::attempt([&] {
      sent = false;
      c.attr("send")(msg);
      sent = true;
    });
    if (!sent) break;
  }
  // The server's request handler takes this as the end of the connection, as it does for a
  // client connection that ends.
  PyErr_SetNone(PyExc_SystemExit);
  throw py::error_already_set();
}

// A new authenticated connection to the manager's server.
inline py::object connect(py::object self) {
  return self.attr("_Client")(self.attr("_address"), py::arg("authkey") = self.attr("_authkey"));
}

// This process's and thread's kept connection; a forked child makes its own.
inline py::object kept(py::object self, py::object local) {
  long pid = static_cast<long>(getpid());
  py::object conn = attr_or(local, "conn", py::none());
  if (!conn.is_none() && attr_or(local, "pid", py::none()).equal(py::int_(pid))) return conn;
  local.attr("conn") = py::none();
  conn = connect(self);
  py::object dispatch = imp("multiprocessing.managers").attr("dispatch");
  py::object err = pyhelp::attempt([&] { dispatch(conn, py::none(), "keep_open"); }).error;
  if (!err.is_none()) {
    conn.attr("close")();
    pyglue::reraise(err);
  }
  local.attr("conn") = conn;
  local.attr("pid") = py::int_(pid);
  return conn;
}

// One control request. A request made while this thread's connection is in use (from a
// finalizer, say) goes over a connection of its own; a connection that failed is dropped.
inline py::object request(py::object self, const char* name, py::tuple args, py::dict kwds) {
  py::object dispatch = imp("multiprocessing.managers").attr("dispatch");
  py::dict d = self.attr("__dict__");
  if (!d.contains("_jobrig_local")) d["_jobrig_local"] = imp("threading").attr("local")();
  py::object local = d["_jobrig_local"];
  if (truthy(attr_or(local, "busy", py::bool_(false)))) {
    py::object conn = connect(self);
    py::object result;
    py::object err = pyhelp::attempt(
        [&] { result = dispatch(conn, py::none(), name, args, kwds); }).error;
    conn.attr("close")();
    if (!err.is_none()) pyglue::reraise(err);
    return result;
  }
  local.attr("busy") = true;
  py::object conn = py::none();
  try {
    conn = kept(self, local);
    py::object result = dispatch(conn, py::none(), name, args, kwds);
    local.attr("busy") = false;
    return result;
  } catch (...) {
    // Where the conversation stands is not known: the next request starts a fresh one.
    local.attr("busy") = false;
    local.attr("conn") = py::none();
    if (!conn.is_none()) pyhelp::attempt([&] { conn.attr("close")(); });
    throw;
  }
}

inline py::tuple with_first(py::object first, py::args args) {
  py::tuple full(1 + args.size());
  full[0] = first;
  for (size_t i = 0; i < args.size(); ++i) full[i + 1] = args[i];
  return full;
}

// _RunManager._create: the creation request goes over the kept connection.
inline py::tuple create(py::object self, py::object typeid_, py::args args, py::kwargs kwds) {
  py::module_ managers = py::module_::import("multiprocessing.managers");
  py::object started = managers.attr("State").attr("STARTED");
  if (!py::object(self.attr("_state").attr("value")).equal(started)) {
    PyErr_SetString(PyExc_AssertionError, "server not yet started");
    throw py::error_already_set();
  }
  py::tuple got = request(self, "create", with_first(typeid_, args), kwds).cast<py::tuple>();
  py::object token = managers.attr("Token")(typeid_, self.attr("_address"), got[0]);
  return py::make_tuple(token, got[1]);
}

// A making method (`dict`, `Namespace`, ...): the proxy of a new shared object.
inline py::object make_shared(py::object self, const std::string& typeid_, py::object proxytype,
                              py::args args, py::kwargs kwds) {
  py::object base_proxy = py::module_::import("multiprocessing.managers").attr("BaseProxy");
  py::object finalize = py::module_::import("multiprocessing.util").attr("Finalize");
  py::tuple made =
      self.attr("_create")(*with_first(py::str(typeid_), args), **kwds).cast<py::tuple>();
  py::object proxy = proxytype(made[0], self.attr("_serializer"), py::arg("manager") = self,
                               py::arg("authkey") = self.attr("_authkey"),
                               py::arg("exposed") = made[1], py::arg("incref") = false);
  // What the proxy's own incref records, for the reference the creation made.
  proxy.attr("_idset").attr("add")(proxy.attr("_id"));
  proxy.attr("_close") = finalize(
      proxy, base_proxy.attr("_decref"),
      py::arg("args") = py::make_tuple(proxy.attr("_token"), proxy.attr("_authkey"),
                                       self.attr("_state"), proxy.attr("_tls"),
                                       proxy.attr("_idset"), proxy.attr("_Client")),
      py::arg("exitpriority") = 10);
  return proxy;
}

inline py::object server_class(py::module_& m) {
  py::object server = py::module_::import("multiprocessing.managers").attr("Server");
  pyglue::ClassBuilder s(m, "_RunServer", py::make_tuple(server));
  s.doc("The manager's server; also serves control requests on a kept connection.");
  py::list pub(server.attr("public"));
  pub.append("keep_open");
  s.attr("public", pub);
  s.def("keep_open", &keep_open, "(self, c)");
  return s.cls();
}

inline py::object manager_class(py::module_& m) {
  py::object run_server = server_class(m);
  py::object sync = py::module_::import("multiprocessing.managers").attr("SyncManager");
  pyglue::ClassBuilder b(m, "_RunManager", py::make_tuple(sync));
  b.doc("The run's shared manager: shared objects are made over one kept connection.");
  b.attr("_Server", run_server);
  b.def("_create", &create, "(self, typeid, /, *args, **kwds)");

  // Every making method the standard manager has, by the same name.
  py::dict registry = sync.attr("_registry");
  for (auto kv : registry) {
    std::string typeid_ = py::str(kv.first);
    py::object made = attr_or(sync, typeid_.c_str(), py::none());
    if (made.is_none() || !py::str(attr_or(made, "__qualname__", py::str(""))).cast<std::string>()
                               .ends_with("register.<locals>.temp"))
      continue;
    py::object proxytype = py::reinterpret_borrow<py::tuple>(kv.second)[3];
    b.def(
        typeid_,
        [typeid_, proxytype](py::object self, py::args args, py::kwargs kwds) {
          return make_shared(self, typeid_, proxytype, args, kwds);
        },
        "(self, /, *args, **kwds)");
  }
  return b.cls();
}

}  // namespace framework::run_manager
