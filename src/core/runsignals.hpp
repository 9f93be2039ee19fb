// What the run's process learnt of the signals that end a run (termination, hang-up): kept in
// the core library so that every module of the job process reads the same state.
#pragma once

#include <sys/types.h>

#include <atomic>

namespace core::runsignals {

struct State {
  std::atomic<int> first{0};          // the first termination or hang-up signal, 0 before one
  std::atomic<double> first_at{0};    // when it came (monotonic seconds)
  std::atomic<bool> jobfile{false};   // the job file runs: an interrupt may be raised into it
  std::atomic<pid_t> owner{0};        // the process whose handlers these are
};

State& state();

// The first ending signal, 0 when none came; only in the process that installed the handlers.
int received();

}  // namespace core::runsignals
