// The report server's journal: every record it accepted, with its connection and receive time,
// and each connection's open and end, in the order handled. A fresh server replays it to rebuild
// the tree of one that died.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/report/tree.hpp"

namespace core::report {

// One entry: a 4-byte little-endian length of what follows, the kind, the connection id and the
// receive time (8 bytes each, little-endian), then the record's frame text for a record, the
// peer's process id as text for an open.
enum class Entry : char { Open = 'O', Record = 'R', End = 'E' };

class JournalWriter {
 public:
  JournalWriter() = default;
  ~JournalWriter();
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;

  // Opens for appending (created when missing); throws std::system_error naming the file.
  void open(const std::string& path);
  bool is_open() const { return fd_ >= 0; }
  // Queues one entry; nothing reaches the file before write().
  void add(Entry kind, std::uint64_t conn, double t, std::string_view payload);
  // Writes what is queued (no sync). False, once, when that failed: the journal is then off and
  // `error` says why.
  bool write();
  void close();
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_, buf_, error_;
};

struct ReplayStats {
  std::size_t entries = 0;   // whole entries read
  std::size_t records = 0;   // records applied
  std::size_t refused = 0;   // records that could not be parsed or applied
  std::size_t cut = 0;       // an entry cut in the middle (the file's end), dropped
  std::size_t closed = 0;    // connections still open at the end, closed by the replay
  std::uint64_t max_conn = 0;
  std::uint64_t good_bytes = 0;  // length of the whole entries; the file is cut back to it
};

// Applies the journal at `path` to `tree`, then closes the connections it left open (as a
// connection that ends does), appending their end entries through `append` when given. Cuts the
// file back to its whole entries. A missing file is an empty journal.
ReplayStats replay_journal(const std::string& path, Tree& tree, JournalWriter* append = nullptr,
                           const Tree::Log& log = {});

// How many records the journal holds from the last connection that process `pid` opened;
// nullopt when it opened none (or the journal cannot be read).
std::optional<std::uint64_t> records_of_last_connection(const std::string& path, pid_t pid);

// Whether an operation is a query (answered, never journaled).
bool is_query_op(std::string_view op);

}  // namespace core::report
