#include "core/runsignals.hpp"

#include <unistd.h>

namespace core::runsignals {

State& state() {
  static State s;
  return s;
}

int received() {
  State& s = state();
  return s.owner.load() == ::getpid() ? s.first.load() : 0;
}

}  // namespace core::runsignals
