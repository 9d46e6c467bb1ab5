// Small pieces every benchmark uses: elapsed seconds, the peak memory of this
// process and the list of sizes given on the command line.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::bench {

// Seconds since `start` on the steady clock.
inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS"); -1 when absent.
inline long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  const std::string key = std::string(field) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return -1;
}

// The peak resident memory of this process so far, in KiB.
inline long PeakKb() { return StatusKb("VmHWM"); }

// The peak of the memory this process alone holds (RssAnon: its heap and
// stacks, not the pages of files it maps, which the kernel may drop), read
// every 10 ms while it lives.
class AnonPeak {
 public:
  AnonPeak()
      : thread_([this] {
          std::unique_lock<std::mutex> lock(mutex_);
          do {
            peakKb_ = std::max(peakKb_, StatusKb("RssAnon"));
          } while (!stop_.wait_for(lock, std::chrono::milliseconds(10), [this] { return ending_; }));
        }) {}
  ~AnonPeak() { Stop(); }
  // The peak so far, in KiB; the reading ends.
  long Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ending_ = true;
    }
    stop_.notify_all();
    if (thread_.joinable()) thread_.join();
    return std::max(peakKb_, StatusKb("RssAnon"));
  }

 private:
  std::mutex mutex_;
  std::condition_variable stop_;
  bool ending_ = false;
  long peakKb_ = 0;
  std::thread thread_;
};

// Runs `work` in a child process, so that the peak memory it reports is its
// own, and reads back the plain figures it returns. False when the child did
// not finish or sent nothing.
template <typename Figures, typename Work>
bool InChild(Work work, Figures& out) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  if (child == 0) {
    ::close(fds[0]);
    const Figures f = work();
    if (::write(fds[1], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  const bool ok = ::read(fds[0], &out, sizeof out) == static_cast<ssize_t>(sizeof out);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// "N,N,..." as numbers.
inline std::vector<std::uint32_t> ParseSizes(const std::string& text) {
  std::vector<std::uint32_t> sizes;
  std::stringstream list(text);
  for (std::string n; std::getline(list, n, ',');) sizes.push_back(static_cast<std::uint32_t>(std::stoul(n)));
  return sizes;
}

}  // namespace kestrova::bench
