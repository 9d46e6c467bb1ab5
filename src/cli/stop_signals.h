// Ctrl-C, a closed terminal or a polite kill end a run as the Stop button
// does (recover, export): an analysis stops and nothing is written; a save or
// an export ends at its next item and what it wrote is closed into complete
// files. A second signal ends the process at once.
#pragma once

#include <signal.h>

#include <atomic>
#include <csignal>

#include "reader/pst.h"

namespace kestrova::cli {

namespace stop_signals {
inline std::atomic<int>* gStopAnalysis = nullptr;
inline std::atomic<int>* gStopSaving = nullptr;
inline volatile std::sig_atomic_t gSignal = 0;

extern "C" inline void StopOnSignal(int signal) {
  gSignal = signal;
  if (gStopAnalysis) gStopAnalysis->store(1);
  if (gStopSaving) gStopSaving->store(1);
}
}  // namespace stop_signals

class StopOnSignals {
 public:
  explicit StopOnSignals(ControlFlags& flags) {
    static_assert(std::atomic<int>::is_always_lock_free, "the flags are set from a signal handler");
    stop_signals::gStopAnalysis = &flags.stopAnalysis;
    stop_signals::gStopSaving = &flags.stopSaving;
    struct sigaction action {};
    action.sa_handler = stop_signals::StopOnSignal;
    action.sa_flags = SA_RESETHAND;  // the second signal is not caught
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &action, &old_[i]);
  }
  ~StopOnSignals() {
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &old_[i], nullptr);
    stop_signals::gStopAnalysis = stop_signals::gStopSaving = nullptr;
  }
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;
  // The signal that stopped the run, or 0.
  static int signal() { return stop_signals::gSignal; }

 private:
  static constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction old_[3];
};

}  // namespace kestrova::cli
