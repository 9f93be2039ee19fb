/*
 * Keeps an append-only log of connection events from which a report tree can be rebuilt. Entries
 * gather in memory and reach the file only on a write; replay walks the file in order, applies its
 * records to a tree, cuts off a damaged tail and ends the connections the log left open. Writer
 * and readers share one binary layout, so a change to it must be made in JournalWriter::add and
 * for_each_entry together.
 */
#include "core/report/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

#include "core/report/parse.hpp"
#include "core/report/wire.hpp"

namespace core::report {

namespace {

// Kind byte, connection number and time, after a 4-byte length that does not count itself: a
// 10-byte payload has length 27 and takes 31 bytes.
constexpr std::size_t kHead = 1 + 8 + 8;

void put_u64(std::string& out, std::uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = char((v >> (8 * i)) & 0xff);
  out.append(b, 8);
}

std::uint64_t get_u64(const char* p) {
  std::uint64_t v = 0;
  // Without the unsigned cast, a byte such as 0xff could sign-extend and overwrite the higher
  // bytes.
  for (int i = 0; i < 8; ++i) v |= std::uint64_t(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

// Reads the whole file from `fd`; false (errno set) when a read failed.
bool read_all(int fd, std::string& data) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    data.append(buf, std::size_t(n));
  }
}

// The payload points into the buffer being walked and is valid only as long as that buffer.
struct RawEntry {
  Entry kind;
  std::uint64_t conn;
  double t;
  std::string_view payload;
};

// Walks the whole entries of `data` in order; returns the length they take, and sets `cut` when
// what follows them is an entry cut in the middle.
template <class F>
std::size_t for_each_entry(const std::string& data, bool& cut, F&& use) {
  std::size_t off = 0;
  cut = false;
  while (off < data.size()) {
    if (data.size() - off < 4) {
      cut = true;
      break;
    }
    std::uint32_t n = read_length(data.data() + off);
    // The lower bound keeps n - kHead from wrapping below zero; the last test subtracts, so it
    // cannot overflow. A bad length ends the walk, since the start of the next entry can no longer
    // be found.
    if (n < kHead || n > kMaxFrame + kHead || data.size() - off - 4 < n) {
      cut = true;
      break;
    }
    const char* p = data.data() + off + 4;
    std::uint64_t bits = get_u64(p + 9);
    RawEntry e{static_cast<Entry>(p[0]), get_u64(p + 1), 0, std::string_view(p + kHead, n - kHead)};
    std::memcpy(&e.t, &bits, 8);
    off += 4 + n;
    use(e);
  }
  return off;
}

double wall_now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

}  // namespace

bool is_query_op(std::string_view op) {
  return op == "get_section" || op == "tree" || op == "generate_report" || op == "generate_xml" ||
         op == "sync";
}

JournalWriter::~JournalWriter() { close(); }

void JournalWriter::open(const std::string& path) {
  close();
  // O_APPEND puts new entries behind those already in the file, even after replay has shortened
  // it.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0)
    throw std::system_error(errno, std::generic_category(), "cannot open journal " + path);
  path_ = path;
  error_.clear();
}

// Touches memory only, and drops the entry when no file is open. A payload must not exceed
// kMaxFrame, or reading takes the entry for a cut one.
void JournalWriter::add(Entry kind, std::uint64_t conn, double t, std::string_view payload) {
  if (fd_ < 0) return;
  append_frame(buf_, std::string_view());  // the length is filled in below
  // Kept as an index because the appends below may move the buffer.
  std::size_t at = buf_.size() - 4;
  buf_.push_back(static_cast<char>(kind));
  put_u64(buf_, conn);
  std::uint64_t bits;
  std::memcpy(&bits, &t, 8);
  put_u64(buf_, bits);
  buf_.append(payload);
  auto n = static_cast<std::uint32_t>(kHead + payload.size());
  for (int i = 0; i < 4; ++i) buf_[at + i] = char((n >> (8 * i)) & 0xff);
}

// A failed write may leave half an entry in the file, and anything after it would be unreadable.
// So the journal closes itself, keeps the reason in error_, and later calls to add and write do
// nothing until it is reopened.
bool JournalWriter::write() {
  if (fd_ < 0 || buf_.empty()) {
    buf_.clear();
    return true;
  }
  const char* p = buf_.data();
  std::size_t n = buf_.size();
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      error_ = "cannot write journal " + path_ + ": " + std::strerror(errno);
      buf_.clear();
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    p += w;
    n -= std::size_t(w);
  }
  buf_.clear();
  return true;
}

void JournalWriter::close() {
  if (fd_ >= 0) {
    write();
    // Tested again because a failed write has already closed the descriptor.
    if (fd_ >= 0) ::close(fd_);
  }
  fd_ = -1;
  buf_.clear();
}

ReplayStats replay_journal(const std::string& path, Tree& tree, JournalWriter* append,
                           const Tree::Log& log) {
  ReplayStats st;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return st;
    throw std::system_error(errno, std::generic_category(), "cannot open journal " + path);
  }
  std::string data;
  if (!read_all(fd, data)) {
    int e = errno;
    ::close(fd);
    throw std::system_error(e, std::generic_category(), "cannot read journal " + path);
  }
  std::set<std::uint64_t> open;
  bool cut = false;
  std::size_t off = for_each_entry(data, cut, [&](const RawEntry& e) {
    ++st.entries;
    if (e.conn > st.max_conn) st.max_conn = e.conn;
    if (e.kind == Entry::Open) {
      open.insert(e.conn);
    } else if (e.kind == Entry::End) {
      open.erase(e.conn);
      tree.close_connection(e.conn, e.t);
    } else if (e.kind == Entry::Record) {
      try {
        Record msg = parse_record(e.payload);
        // Leaves only the lambda: such an entry counts in entries, but neither as applied nor as
        // refused.
        if (!msg.is_object || !msg.has_op || is_query_op(msg.op)) return;
        // The record's own time wins; the time of journaling stands in when it has none.
        double when = msg.t.is_number() ? msg.t.get<double>() : e.t;
        tree.apply(e.conn, msg.op, msg.has_kw ? std::move(msg.kw) : json::object(), when);
        ++st.records;
      } catch (const std::exception& ex) {
        ++st.refused;
        if (log) log("error", std::string("journal: a record not applied: ") + ex.what());
      }
    }
  });
  if (cut) ++st.cut;
  // After whole entries of 31 and 40 bytes, a 12-byte fragment leaves off at 71, the size the file
  // is cut to.
  st.good_bytes = off;
  // What follows a cut is not trusted: the file ends with its last whole entry.
  if (st.cut && ::ftruncate(fd, off_t(off)) != 0 && log)
    log("error", "journal: cannot cut " + path + " back: " + std::strerror(errno));
  ::close(fd);
  double t = wall_now();
  for (std::uint64_t conn : open) {
    // The End entry lets a later replay find this connection closed at the same time instead of
    // ending it anew. It is written after the cut, so it does not land behind damaged bytes.
    if (append) append->add(Entry::End, conn, t, {});
    tree.close_connection(conn, t);
    ++st.closed;
  }
  if (append) append->write();
  return st;
}

}  // namespace core::report

namespace core::report {

// Each Open whose payload is this pid restarts the count, so a reconnect or a reused pid counts
// from zero: two records on connection 3, then one on connection 7, give 1. Zero means it
// connected but sent no record; nullopt means no such Open, or no readable file to open. Queries
// and records that replay would refuse count too.
std::optional<std::uint64_t> records_of_last_connection(const std::string& path, pid_t pid) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  read_all(fd, data);  // what could be read is counted
  ::close(fd);
  const std::string me = std::to_string(pid);
  std::optional<std::uint64_t> conn, count;
  bool cut = false;
  for_each_entry(data, cut, [&](const RawEntry& e) {
    if (e.kind == Entry::Open && e.payload == me) {
      conn = e.conn;
      count = 0;
    } else if (e.kind == Entry::Record && conn && e.conn == *conn) {
      ++*count;
    }
  });
  return count;
}

}  // namespace core::report
