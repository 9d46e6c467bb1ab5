// Ctrl-C, a closed terminal or a polite kill end a run as the Stop button
// does (recover, export): an analysis stops and nothing is written; a save or
// an export ends at its next item and what it wrote is closed into complete
// files. Further signals of the same run are let pass while that is done (a
// closed terminal sends SIGHUP twice, `timeout` SIGTERM twice); only a third
// Ctrl-C, a user's at the terminal, ends the process at once. A closed
// output pipe (SIGPIPE) and a file-size limit (SIGXFSZ) are failed writes,
// reported as such, not signals that end the process.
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
inline volatile std::sig_atomic_t gInterrupts = 0;

extern "C" inline void StopOnSignal(int signal) {
  if (gSignal == 0) gSignal = signal;
  if (gStopAnalysis) gStopAnalysis->store(1);
  if (gStopSaving) gStopSaving->store(1);
  if (signal == SIGINT && ++gInterrupts >= 3) {
    ::signal(SIGINT, SIG_DFL);
    ::raise(SIGINT);
  }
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
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &action, &old_[i]);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int i = 0; i < 2; ++i) sigaction(kIgnored[i], &ignore, &oldIgnored_[i]);
  }
  ~StopOnSignals() {
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &old_[i], nullptr);
    for (int i = 0; i < 2; ++i) sigaction(kIgnored[i], &oldIgnored_[i], nullptr);
    stop_signals::gStopAnalysis = stop_signals::gStopSaving = nullptr;
  }
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;
  // The signal that stopped the run, or 0.
  static int signal() { return stop_signals::gSignal; }

 private:
  static constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
  static constexpr int kIgnored[2] = {SIGPIPE, SIGXFSZ};
  struct sigaction old_[3];
  struct sigaction oldIgnored_[2];
};

}  // namespace kestrova::cli
