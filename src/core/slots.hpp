// Values shared by every process of a run that is forked after the store is made: a memory file
// whose first page holds a process-shared lock. Each slot holds a few named byte strings; any
// process stores and loads them, and a later load in any process sees the latest store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace core::slots {

// Entries of one slot.
enum class Entry : unsigned { result = 0, error = 1, ns = 2 };
inline constexpr unsigned kEntries = 3;

class Store {
 public:
  // Made once per process tree; a forked child uses its parent's. Throws std::system_error.
  static Store& shared();
  // A new, empty slot; its number is valid in every process forked from here on.
  std::uint64_t make_slot();
  void put(std::uint64_t slot, Entry e, const std::string& bytes);
  // Stores unless the slot names a namespace (its values then live there); false when it does.
  bool put_unless_ns(std::uint64_t slot, Entry e, const std::string& bytes);
  std::optional<std::string> get(std::uint64_t slot, Entry e);
  // Several entries read at once, under one hold of the lock.
  struct Snapshot {
    std::optional<std::string> value[kEntries];
  };
  Snapshot get_all(std::uint64_t slot);
  // Names the namespace unless one is named already (then returned); `at` gets the values the
  // slot held at that moment.
  std::optional<std::string> publish_ns(std::uint64_t slot, const std::string& bytes,
                                        Snapshot& at);

 private:
  Store();
  struct Header;
  struct Lock;
  void put_locked(std::uint64_t slot, Entry e, const std::string& bytes);
  std::optional<std::string> get_locked(std::uint64_t slot, Entry e);
  int fd_ = -1;
  Header* head_ = nullptr;
};

}  // namespace core::slots
