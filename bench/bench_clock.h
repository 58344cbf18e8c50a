#pragma once
// Clocks and memory readings the benchmarks share.

#include <sys/resource.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <string>

namespace zirn::bench {

// Monotonic wall time in seconds.
inline double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU time the calling thread has used, in seconds: a latency that other
// processes sharing the core do not inflate.
inline double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU time (user + system) this process has used, in seconds.
inline double cpu_s() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A kB field of /proc/self/status (VmRSS, VmHWM, RssAnon, ...) in MB.
inline double memory_mb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::string(key).size()) / 1024.0;
  }
  return 0;
}

}  // namespace zirn::bench
