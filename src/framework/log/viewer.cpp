// The log viewer, "vornik logs view": a small HTTP server on one host and port that serves a
// run's dossier directory while the run goes on, or the files of a finished run's archive.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/fwglue.hpp"

namespace framework {
namespace {

constexpr const char* kProg = "vornik logs view";
constexpr const char* kTokenVariable = "VORNIK_LIVEVIEW_CALLBACK_TOKEN";

// ---------------------------------------------------------------------------- text helpers

std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Every byte `keep` refuses becomes %XX.
template <class Keep>
std::string percent_escape(const std::string& s, Keep keep) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string url_quote(const std::string& s) {
  return percent_escape(s, [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
  });
}

// What a client sent, fit for the request line on the error stream: bytes outside printable
// ASCII (terminal controls, text that is not UTF-8) are shown percent-escaped.
std::string printable(const std::string& s) {
  return percent_escape(s, [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

// Percent-decoding; false for a malformed escape or a NUL byte.
bool url_unquote(const std::string& s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      auto val = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      int a = val(s[i + 1]), b = val(s[i + 2]);
      if (a < 0 || b < 0) return false;
      c = static_cast<char>(a * 16 + b);
      i += 2;
    }
    if (c == '\0') return false;
    out += c;
  }
  return true;
}

// The request path as clean relative parts; false when it tries to leave the served tree.
bool split_path(const std::string& raw, std::vector<std::string>& parts) {
  std::string target = raw.substr(0, raw.find_first_of("?#"));
  std::string decoded;
  if (!url_unquote(target, decoded)) return false;
  parts.clear();
  size_t start = 0;
  while (start <= decoded.size()) {
    size_t slash = decoded.find('/', start);
    if (slash == std::string::npos) slash = decoded.size();
    std::string part = decoded.substr(start, slash - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts.push_back(part);
    start = slash + 1;
  }
  return true;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

std::string content_type(const std::string& name) {
  auto dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  static const std::map<std::string, std::string> types = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"json", "application/json"},
      {"xml", "application/xml"},
      {"css", "text/css"},
      {"js", "text/javascript"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
  };
  auto it = types.find(ext);
  // Logs are named TaskLog.<task id> and JobLog.<job>: anything else is shown as text.
  return it == types.end() ? "text/plain; charset=utf-8" : it->second;
}

struct Response {
  int status = 200;
  std::string type = "text/html; charset=utf-8";
  std::string body;
  int file_fd = -1;  // streamed instead of body when set
  long long file_size = 0;
};

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    default:
      return "Internal Server Error";
  }
}

Response error_page(int status, const std::string& what) {
  Response r;
  r.status = status;
  r.body = "<!DOCTYPE html><title>" + std::to_string(status) + "</title><p>" + html_escape(what) +
           "</p>\n";
  return r;
}

// ---------------------------------------------------------------------------- what is served

struct Entry {
  std::string name;
  bool dir;
  long long size;
};

struct Site {
  std::string title;
  bool live = false;
  // Directory mode
  std::string root;  // real path
  // Archive mode: member path (without the top folder) -> member name in the zip
  py::object zip;
  std::map<std::string, std::string> members;
  std::map<std::string, long long> sizes;

  bool archive() const { return !root.size(); }
};

std::string listing(const Site& site, const std::string& rel, std::vector<Entry> entries) {
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.dir != b.dir) return a.dir;
    return a.name < b.name;
  });
  std::string base = "/" + (rel.empty() ? "" : rel + "/");
  std::string out = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">";
  // A running job's logs grow: the listing follows them.
  if (site.live) out += "<meta http-equiv=\"refresh\" content=\"5\">";
  out += "<title>" + html_escape(site.title) + "</title></head><body>\n<h1>" +
         html_escape(site.title) + "</h1>\n<h2>" + html_escape(base) + "</h2>\n<ul>\n";
  if (!rel.empty()) out += "<li><a href=\"../\">../</a></li>\n";
  for (const auto& e : entries) {
    std::string shown = e.name + (e.dir ? "/" : "");
    out += "<li><a href=\"" + html_escape(url_quote(base + shown)) + "\">" + html_escape(shown) +
           "</a>";
    if (!e.dir) out += " (" + std::to_string(e.size) + " bytes)";
    out += "</li>\n";
  }
  out += "</ul>\n</body></html>\n";
  return out;
}

// `real` (a resolved path) is the served directory or lies below it.
bool inside(const Site& site, const std::string& real) {
  return real == site.root || real.rfind(site.root + "/", 0) == 0;
}

Response serve_directory(const Site& site, const std::vector<std::string>& parts) {
  std::string rel = join(parts);
  std::string path = site.root + (rel.empty() ? "" : "/" + rel);
  char real[PATH_MAX];
  if (!::realpath(path.c_str(), real)) return error_page(404, "No such file: /" + rel);
  std::string r(real);
  // A link inside the dossier directory must not lead out of it.
  if (!inside(site, r)) return error_page(404, "No such file: /" + rel);
  struct stat st;
  if (::stat(real, &st) != 0) return error_page(404, "No such file: /" + rel);
  if (S_ISDIR(st.st_mode)) {
    py::object os = imp("os");
    std::vector<Entry> entries;
    for (auto name : py::list(os.attr("listdir")(r))) {
      std::string n = py::str(name);
      // Listed only what a request for it would be served: no link that leads out.
      char target[PATH_MAX];
      if (!::realpath((r + "/" + n).c_str(), target) || !inside(site, target)) continue;
      struct stat est;
      if (::stat(target, &est) != 0) continue;
      if (S_ISDIR(est.st_mode))
        entries.push_back({n, true, 0});
      else if (S_ISREG(est.st_mode))
        entries.push_back({n, false, static_cast<long long>(est.st_size)});
    }
    Response resp;
    resp.body = listing(site, rel, entries);
    return resp;
  }
  // Sockets and pipes are never read.
  if (!S_ISREG(st.st_mode)) return error_page(404, "No such file: /" + rel);
  int fd = ::open(real, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return error_page(404, "Cannot read: /" + rel);
  struct stat fst;
  ::fstat(fd, &fst);
  Response resp;
  resp.type = content_type(parts.empty() ? "" : parts.back());
  resp.file_fd = fd;
  resp.file_size = static_cast<long long>(fst.st_size);
  return resp;
}

Response serve_archive(const Site& site, const std::vector<std::string>& parts) {
  std::string rel = join(parts);
  auto it = site.members.find(rel);
  if (it != site.members.end()) {
    Response resp;
    resp.type = content_type(parts.back());
    py::bytes data = site.zip.attr("read")(it->second);
    resp.body = std::string(data);
    return resp;
  }
  // A folder: the members right below it.
  std::string prefix = rel.empty() ? "" : rel + "/";
  std::map<std::string, Entry> below;
  for (const auto& [path, name] : site.members) {
    if (path.rfind(prefix, 0) != 0) continue;
    std::string rest = path.substr(prefix.size());
    auto slash = rest.find('/');
    if (slash == std::string::npos)
      below[rest] = {rest, false, site.sizes.at(path)};
    else
      below[rest.substr(0, slash)] = {rest.substr(0, slash), true, 0};
  }
  if (below.empty() && !rel.empty()) return error_page(404, "No such file: /" + rel);
  std::vector<Entry> entries;
  for (auto& kv : below) entries.push_back(kv.second);
  Response resp;
  resp.body = listing(site, rel, entries);
  return resp;
}

Site open_archive(const std::string& path) {
  Site site;
  py::object zipfile = imp("zipfile");
  site.zip = zipfile.attr("ZipFile")(path);
  py::list infos = site.zip.attr("infolist")();
  // Paths inside the archive start with the dossier directory's name; that folder is the root.
  std::set<std::string> tops;
  std::vector<std::pair<std::string, long long>> files;
  for (auto info : infos) {
    if (truthy(info.attr("is_dir")())) continue;
    std::string name = py::str(info.attr("filename"));
    files.emplace_back(name, info.attr("file_size").cast<long long>());
    tops.insert(name.substr(0, name.find('/')));
  }
  bool strip = tops.size() == 1 && !files.empty() &&
               std::all_of(files.begin(), files.end(),
                           [](const auto& f) { return f.first.find('/') != std::string::npos; });
  for (const auto& [name, size] : files) {
    std::vector<std::string> parts;
    std::string shown = strip ? name.substr(name.find('/') + 1) : name;
    if (!split_path(shown, parts) || parts.empty()) continue;
    std::string key = join(parts);
    site.members[key] = name;
    site.sizes[key] = size;
  }
  return site;
}

// ---------------------------------------------------------------------------- the server

int listen_on(const std::string& host, const std::string& port, bool reuse_port) {
  for (int family : {AF_INET, AF_UNSPEC}) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
      if (family == AF_INET) continue;
      throw std::runtime_error("cannot resolve host '" + host + "': " + gai_strerror(rc));
    }
    int last_errno = 0;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        last_errno = errno;
        continue;
      }
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (reuse_port) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
      if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
        ::freeaddrinfo(res);
        return fd;
      }
      last_errno = errno;
      ::close(fd);
    }
    ::freeaddrinfo(res);
    if (family == AF_UNSPEC || last_errno != 0)
      throw std::runtime_error("cannot listen on " + host + ":" + port + ": " +
                               std::strerror(last_errno));
  }
  throw std::runtime_error("cannot listen on " + host + ":" + port);
}

int bound_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// ---------------------------------------------------------------------------- connections

// Every connection is served beside the others by one poll loop, so a client that stalls holds
// only its own connection.
constexpr auto kHeadTime = std::chrono::seconds(5);    // the whole request head must come in this
constexpr auto kStallTime = std::chrono::seconds(30);  // a client that takes none of its answer
constexpr size_t kMaxHead = 16384;
constexpr size_t kMaxConnections = 512;
using Clock = std::chrono::steady_clock;

struct Conn {
  int fd = -1;
  bool answering = false;
  std::string head;  // what came of the request so far
  std::string out;   // bytes still to send, from `sent` on
  size_t sent = 0;
  int file_fd = -1;  // then this many bytes of this file
  long long file_left = 0;
  Clock::time_point deadline;
};

void close_conn(Conn& c) {
  if (c.file_fd >= 0) ::close(c.file_fd);
  c.file_fd = -1;
  // Unread input would turn the close into a reset, which can drop the answer on its way.
  char buf[4096];
  for (int i = 0; i < 16 && ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(c.fd);
  c.fd = -1;
}

bool head_complete(const std::string& head) {
  return head.find("\r\n\r\n") != std::string::npos || head.find("\n\n") != std::string::npos;
}

void log_request(const std::string& method, const std::string& target, int status) {
  py::print(printable(method) + " " + printable(target) + " " + std::to_string(status),
            py::arg("file") = imp("sys").attr("stderr"), py::arg("flush") = true);
}

// Queues the answer; the loop sends it as the client takes it.
void answer(Conn& c, Response& r, bool head_only) {
  long long length = r.file_fd >= 0 ? r.file_size : static_cast<long long>(r.body.size());
  c.out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) +
          "\r\nContent-Type: " + r.type + "\r\nContent-Length: " + std::to_string(length) +
          "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  c.sent = 0;
  if (!head_only) c.out += r.body;
  if (r.file_fd >= 0) {
    if (head_only) {
      ::close(r.file_fd);
    } else {
      c.file_fd = r.file_fd;
      c.file_left = r.file_size;
    }
    r.file_fd = -1;
  }
  c.answering = true;
  c.deadline = Clock::now() + kStallTime;
}

void respond(Conn& c, const Site& site, bool quiet) {
  std::string line = c.head.substr(0, c.head.find_first_of("\r\n"));
  auto s1 = line.find(' ');
  auto s2 = s1 == std::string::npos ? s1 : line.find(' ', s1 + 1);
  Response resp;
  std::string method = line.substr(0, s1);
  std::string target = s1 == std::string::npos ? "" : line.substr(s1 + 1, s2 - s1 - 1);
  std::vector<std::string> parts;
  if (s1 == std::string::npos || target.empty() || target[0] != '/') {
    resp = error_page(400, "Bad request");
  } else if (method != "GET" && method != "HEAD") {
    resp = error_page(405, "Only GET and HEAD are served");
  } else if (!split_path(target, parts)) {
    resp = error_page(404, "No such file");
  } else {
    py::object err = pyhelp::attempt(
        [&] { resp = site.archive() ? serve_archive(site, parts) : serve_directory(site, parts); }).error;
    if (!err.is_none()) resp = error_page(500, py::str(err));
  }
  answer(c, resp, method == "HEAD");
  if (!quiet) log_request(method, target, resp.status);
}

// A request that did not come whole (the head time ran out, or the client stopped sending).
void request_timeout(Conn& c, bool quiet) {
  std::string line = c.head.substr(0, c.head.find_first_of("\r\n"));
  Response resp = error_page(408, "The request did not come in time");
  answer(c, resp, false);
  if (!quiet) log_request(line.substr(0, line.find(' ')), "(incomplete request)", 408);
}

// Reads what the client sent; false when the connection is done with.
bool on_readable(Conn& c, const Site& site, bool quiet) {
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    if (n == 0) {
      if (c.head.empty()) return false;
      request_timeout(c, quiet);
      return true;
    }
    c.head.append(buf, static_cast<size_t>(n));
    if (head_complete(c.head)) {
      respond(c, site, quiet);
      return true;
    }
    if (c.head.size() > kMaxHead) {
      Response resp = error_page(400, "Request head too large");
      answer(c, resp, false);
      if (!quiet) log_request("-", "(request head too large)", 400);
      return true;
    }
  }
}

// Sends what the client takes now; false when the answer is out (or the client is gone).
bool on_writable(Conn& c) {
  while (true) {
    if (c.sent == c.out.size()) {
      if (c.file_fd < 0 || c.file_left <= 0) return false;
      c.out.resize(65536);
      ssize_t n = ::read(c.file_fd, c.out.data(),
                         static_cast<size_t>(std::min<long long>(c.file_left, 65536)));
      if (n < 0 && errno == EINTR) continue;
      // A file that shrank while it was sent: the answer ends short, as the old one did.
      if (n <= 0) return false;
      c.out.resize(static_cast<size_t>(n));
      c.sent = 0;
      c.file_left -= n;
    }
    ssize_t w =
        ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    c.sent += static_cast<size_t>(w);
    c.deadline = Clock::now() + kStallTime;
  }
}

void drop_closed(std::vector<Conn>& conns) {
  conns.erase(std::remove_if(conns.begin(), conns.end(), [](const Conn& c) { return c.fd < 0; }),
              conns.end());
}

// Time-outs first: an incomplete request is answered, a stalled answer dropped.
void expire(std::vector<Conn>& conns, Clock::time_point now, bool quiet) {
  for (auto& c : conns) {
    if (c.deadline > now) continue;
    if (!c.answering && !c.head.empty()) {
      request_timeout(c, quiet);
    } else {
      close_conn(c);
    }
  }
  drop_closed(conns);
}

// The descriptors to wait on (the listening socket first) and how long to wait.
std::chrono::milliseconds poll_set(const std::vector<Conn>& conns, int listen_fd, bool accepting,
                                   Clock::time_point now, Clock::time_point accept_again,
                                   std::vector<pollfd>& fds) {
  fds.clear();
  fds.push_back({listen_fd, static_cast<short>(accepting ? POLLIN : 0), 0});
  auto wait = std::chrono::milliseconds(1000);
  if (now < accept_again)
    wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(accept_again - now) +
                              std::chrono::milliseconds(1));
  for (const auto& c : conns) {
    fds.push_back({c.fd, static_cast<short>(c.answering ? POLLOUT : POLLIN), 0});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now);
    wait = std::max(std::chrono::milliseconds(0),
                    std::min(wait, left + std::chrono::milliseconds(1)));
  }
  return wait;
}

void serve_ready(std::vector<Conn>& conns, const std::vector<pollfd>& fds, const Site& site,
                 bool quiet) {
  size_t known = conns.size();
  for (size_t i = 0; i < known; ++i) {
    Conn& c = conns[i];
    short ev = fds[i + 1].revents;
    if (!ev) continue;
    bool keep;
    if (c.answering) {
      keep = !(ev & (POLLERR | POLLNVAL)) && on_writable(c);
    } else {
      keep = !(ev & (POLLERR | POLLNVAL)) && on_readable(c, site, quiet);
      // The answer goes out at once when the client takes it.
      if (keep && c.answering) keep = on_writable(c);
    }
    if (!keep) close_conn(c);
  }
}

// Takes the waiting connections while there is room. Out of descriptors, the listening socket
// stays readable: `accept_again` lets it rest a moment, or the loop would spin until a
// connection ends.
void accept_waiting(std::vector<Conn>& conns, int listen_fd, Clock::time_point& accept_again) {
  while (conns.size() < kMaxConnections) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // Out of descriptors and the like: the waiting clients get their turn later.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        accept_again = Clock::now() + std::chrono::milliseconds(100);
        break;
      }
      throw std::runtime_error(std::string("accept: ") + std::strerror(errno));
    }
    Conn c;
    c.fd = fd;
    c.deadline = Clock::now() + kHeadTime;
    conns.push_back(std::move(c));
  }
}

void serve_forever(int listen_fd, const Site& site, bool quiet) {
  std::vector<Conn> conns;
  std::vector<pollfd> fds;
  Clock::time_point accept_again{};
  try {
    while (true) {
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      auto now = Clock::now();
      expire(conns, now, quiet);
      bool accepting = conns.size() < kMaxConnections && now >= accept_again;
      auto wait = poll_set(conns, listen_fd, accepting, now, accept_again, fds);
      int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
      if (ready < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
      }
      serve_ready(conns, fds, site, quiet);
      if (fds[0].revents & POLLIN) accept_waiting(conns, listen_fd, accept_again);
      drop_closed(conns);
    }
  } catch (...) {
    for (auto& c : conns)
      if (c.fd >= 0) close_conn(c);
    throw;
  }
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

py::object make_parser() {
  py::object argparse = imp("argparse");
  py::object p = argparse.attr("ArgumentParser")(
      py::arg("prog") = kProg,
      py::arg("description") =
          "Serves a run's logs over HTTP: the dossier directory of a running "
          "or finished run, or a finished run's archive.");
  p.attr("add_argument")("directory", py::arg("nargs") = "?", py::arg("default") = py::none(),
                         py::arg("help") = "dossier directory to serve");
  p.attr("add_argument")("--archive", py::arg("default") = py::none(),
                         py::arg("help") = "archive (zip) of a finished run to serve");
  p.attr("add_argument")("--liveview", py::arg("action") = "store_true",
                         py::arg("help") = "the run is still going: pages refresh themselves");
  p.attr("add_argument")("--host", py::arg("default") = "localhost",
                         py::arg("help") = "address to listen on (default: localhost)");
  p.attr("add_argument")("--port", py::arg("default") = "",
                         py::arg("help") = "port to listen on (default: a free one)");
  p.attr("add_argument")("--reuse-port", py::arg("action") = "store_true",
                         py::arg("help") = "let another viewer bind the same port");
  p.attr("add_argument")("--hostname", py::arg("default") = "",
                         py::arg("help") = "host name shown in the address");
  p.attr("add_argument")("--displayed-url", py::arg("default") = "",
                         py::arg("help") =
                             "address shown instead of the served one; "
                             "<liveview_hostname> and <port> are filled in");
  p.attr("add_argument")("--callback-url", py::arg("default") = py::none(),
                         py::arg("help") = "accepted for dashboard runs; not used");
  p.attr("add_argument")("--callback-token", py::arg("default") = py::none(),
                         py::arg("help") = "accepted for dashboard runs; not used");
  p.attr("add_argument")("--job-uid", py::arg("default") = py::none(),
                         py::arg("help") = "job uid shown as the page title");
  p.attr("add_argument")("--no-browser", py::arg("action") = "store_true",
                         py::arg("help") = "accepted; the viewer never opens a browser");
  p.attr("add_argument")("-q", "--quiet", py::arg("action") = "store_true",
                         py::arg("help") = "no line per request");
  return p;
}

// Listens where the options say and prints the address it serves at; the listening socket.
int listen_and_announce(py::object parser, py::object a, const Site& site) {
  std::string host = py::str(a.attr("host"));
  std::string port = py::str(a.attr("port"));
  // The resolver takes any number and wraps it past 65535: a typo must not serve elsewhere.
  bool numeric = !port.empty() && port.size() <= 5 &&
                 std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!port.empty() && (!numeric || std::stoi(port) > 65535))
    parser.attr("error")("bad port '" + port + "': give a number from 0 to 65535");
  int fd = -1;
  try {
    fd = listen_on(host, port.empty() ? "0" : port, truthy(a.attr("reuse_port")));
  } catch (const std::exception& e) {
    parser.attr("exit")(1, std::string(kProg) + ": " + e.what() + "\n");
  }
  std::string actual = std::to_string(bound_port(fd));
  std::string shown_host =
      truthy(a.attr("hostname")) ? std::string(py::str(a.attr("hostname"))) : host;
  std::string url = "http://" + shown_host + ":" + actual + "/";
  if (truthy(a.attr("displayed_url"))) {
    url = replace_all(py::str(a.attr("displayed_url")), "<liveview_hostname>", shown_host);
    url = replace_all(url, "<port>", actual);
  }
  py::print("Log viewer: serving " + std::string(site.archive() ? "the archive " : "") +
                (site.archive() ? std::string(py::str(a.attr("archive"))) : site.root) + " at " + url,
            py::arg("flush") = true);

  return fd;
}

// What the viewer serves: the archive, or the dossier directory; a bad one ends with the
// parser's error.
Site site_of(py::object parser, py::object directory, py::object archive) {
  py::object os = imp("os");
  Site site;
  if (truthy(archive)) {
    std::string path = py::str(archive);
    if (!truthy(os.attr("path").attr("isfile")(path)))
      parser.attr("error")("no such archive: " + path);
    py::object err = pyhelp::attempt([&] { site = open_archive(path); }).error;
    if (!err.is_none())
      parser.attr("error")("cannot read the archive " + path + ": " + std::string(py::str(err)));
    site.title = py::str(os.attr("path").attr("basename")(path));
  } else {
    std::string path = py::str(directory);
    char real[PATH_MAX];
    struct stat st;
    if (!::realpath(path.c_str(), real) || ::stat(real, &st) != 0 || !S_ISDIR(st.st_mode))
      parser.attr("error")("no such directory: " + path);
    site.root = real;
    site.title = py::str(os.attr("path").attr("basename")(site.root));
  }
  return site;
}

int viewer_main(py::object argv) {
  py::object parser = make_parser();
  py::object a = parser.attr("parse_args")(argv);
  py::object directory = a.attr("directory");
  py::object archive = a.attr("archive");
  if (truthy(directory) == truthy(archive))
    parser.attr("error")("give either a dossier directory or --archive FILE");
  py::object os = imp("os");

  Site site = site_of(parser, directory, archive);
  site.live = truthy(a.attr("liveview"));
  if (site.live) {
    // A live viewer follows the run that started it: it goes with that run, even when the run
    // ends without the stage that stops it (a failed pre-job stage, a crash).
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  }
  if (truthy(a.attr("job_uid"))) site.title = py::str(a.attr("job_uid"));
  // A viewer started by a run gets the dashboard token in its environment, never on its
  // command line; like the option, it is accepted and not used.
  if (a.attr("callback_token").is_none())
    a.attr("callback_token") = os.attr("environ").attr("get")(kTokenVariable);

  int fd = listen_and_announce(parser, a, site);
  bool quiet = truthy(a.attr("quiet"));
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  try {
    serve_forever(fd, site, quiet);
  } catch (...) {
    ::close(fd);
    throw;
  }
  return 0;
}

}  // namespace
}  // namespace framework

PYGLUE_MODULE(viewer, m) {
  using namespace framework;
  pyglue::module_setup(m);
  m.attr("CALLBACK_TOKEN_VARIABLE") = kTokenVariable;
  pyglue::def(
      m, "main",
      [](py::object argv) -> int {
        py::list words = command_words(argv);
        try {
          return viewer_main(words);
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_KeyboardInterrupt)) throw;
          return 130;
        }
      },
      "(argv=None)",
      "The log viewer: 'vornik logs view' followed by `argv` (a dossier directory or --archive "
      "FILE, --host, --port and the other options); serves until it is stopped.",
      py::arg("argv") = py::none());
}
