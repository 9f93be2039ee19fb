// The slot store: a memory file, its first page mapped shared for the lock and the allocation
// mark; slot records and values are read and written with pread and pwrite under the lock, so
// the file may grow without every process mapping it anew.
#include "core/slots.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace core::slots {

namespace {

constexpr std::uint64_t kPage = 4096;

struct Record {  // one slot
  struct Value {
    std::uint64_t offset = 0, size = 0, capacity = 0;
    std::uint32_t present = 0, pad = 0;
  } values[kEntries];
};

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void write_all(int fd, const void* data, std::size_t n, std::uint64_t at) {
  auto* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
    if (w < 0) {
      if (errno == EINTR) continue;
      fail("slot store write");
    }
    p += w;
    n -= std::size_t(w);
    at += std::uint64_t(w);
  }
}

void read_all(int fd, void* data, std::size_t n, std::uint64_t at) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, static_cast<off_t>(at));
    if (r < 0) {
      if (errno == EINTR) continue;
      fail("slot store read");
    }
    if (r == 0) {  // past the end: never written, reads as zeros
      std::memset(p, 0, n);
      return;
    }
    p += r;
    n -= std::size_t(r);
    at += std::uint64_t(r);
  }
}

Store* g_store = nullptr;

}  // namespace

struct Store::Header {
  pthread_mutex_t lock;
  std::uint64_t next;  // where the next allocation starts
};

// The lock survives a holder that died (a task process killed while storing): the next holder
// takes it over; the records are written so that a half-done store leaves the old value.
struct Store::Lock {
  pthread_mutex_t* m;
  explicit Lock(Header* h) : m(&h->lock) {
    int r;
    while ((r = pthread_mutex_lock(m)) == EINTR) {
    }
    if (r == EOWNERDEAD) {
      pthread_mutex_consistent(m);
    } else if (r != 0) {
      errno = r;
      fail("slot store lock");
    }
  }
  ~Lock() { pthread_mutex_unlock(m); }
};

Store& Store::shared() {
  if (!g_store) g_store = new Store();
  return *g_store;
}

Store::Store() {
  fd_ = ::memfd_create("jobrig-slots", MFD_CLOEXEC);
  if (fd_ < 0) fail("memfd_create");
  if (::ftruncate(fd_, off_t(kPage)) != 0) fail("ftruncate");
  void* p = ::mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) fail("mmap");
  head_ = static_cast<Header*>(p);
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&head_->lock, &a);
  pthread_mutexattr_destroy(&a);
  head_->next = kPage;
}

std::uint64_t Store::make_slot() {
  Lock l(head_);
  std::uint64_t at = head_->next;
  head_->next += sizeof(Record);
  Record empty{};
  write_all(fd_, &empty, sizeof empty, at);
  return at;
}

// Every store goes to a fresh place and the record switches to it once the bytes are there: a
// process killed while storing leaves the value before.
void Store::put_locked(std::uint64_t slot, Entry e, const std::string& bytes) {
  Record::Value next;
  std::uint64_t cap = (bytes.size() + 15) & ~std::uint64_t(15);
  next.offset = head_->next;
  next.capacity = cap;
  head_->next += cap ? cap : 16;
  write_all(fd_, bytes.data(), bytes.size(), next.offset);
  next.size = bytes.size();
  next.present = 1;
  write_all(fd_, &next, sizeof next, slot + unsigned(e) * sizeof(Record::Value));
}

std::optional<std::string> Store::get_locked(std::uint64_t slot, Entry e) {
  Record::Value v;
  read_all(fd_, &v, sizeof v, slot + unsigned(e) * sizeof(Record::Value));
  if (!v.present) return std::nullopt;
  std::string out(v.size, '\0');
  read_all(fd_, out.data(), out.size(), v.offset);
  return out;
}

void Store::put(std::uint64_t slot, Entry e, const std::string& bytes) {
  Lock l(head_);
  put_locked(slot, e, bytes);
}

bool Store::put_unless_ns(std::uint64_t slot, Entry e, const std::string& bytes) {
  Lock l(head_);
  Record::Value v;
  read_all(fd_, &v, sizeof v, slot + unsigned(Entry::ns) * sizeof(Record::Value));
  if (v.present) return false;
  put_locked(slot, e, bytes);
  return true;
}

std::optional<std::string> Store::get(std::uint64_t slot, Entry e) {
  Lock l(head_);
  return get_locked(slot, e);
}

std::optional<std::string> Store::publish_ns(std::uint64_t slot, const std::string& bytes,
                                             Snapshot& at) {
  Lock l(head_);
  if (auto named = get_locked(slot, Entry::ns)) return named;
  for (unsigned i = 0; i < kEntries; ++i) at.value[i] = get_locked(slot, Entry(i));
  put_locked(slot, Entry::ns, bytes);
  return std::nullopt;
}

Store::Snapshot Store::get_all(std::uint64_t slot) {
  Lock l(head_);
  Record rec;
  read_all(fd_, &rec, sizeof rec, slot);
  Snapshot s;
  for (unsigned i = 0; i < kEntries; ++i) {
    const Record::Value& v = rec.values[i];
    if (!v.present) continue;
    std::string out(v.size, '\0');
    read_all(fd_, out.data(), out.size(), v.offset);
    s.value[i] = std::move(out);
  }
  return s;
}

}  // namespace core::slots
