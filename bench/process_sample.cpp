/*
 * Reads a running process's memory, threads, descriptors and CPU time, and finds a process's first
 * child, from /proc on Linux; elsewhere both functions report failure.
 */
#include "bench/process_sample.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/process_counts.h"

namespace fwu::bench {

#if defined(__linux__)

// Fills a local sample and copies it to `out` only at the end, so a process that vanishes midway
// leaves `out` unchanged.
bool sample_process(pid_t pid, ProcessSample& out) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream status(dir + "/status");
  if (!status) return false;
  ProcessSample s;
  bool rss = false;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) rss = std::sscanf(line.c_str(), "VmRSS: %ld", &s.rss_kib) == 1;
  }
  // A zombie has a status file but no VmRSS line, so it counts as unreadable.
  if (!rss) return false;
  s.threads = thread_count(pid);
  s.fds = open_fd_count(pid);
  if (s.threads < 0 || s.fds < 0) return false;
  // utime and stime are the 14th and 15th fields, after the command name in parentheses.
  std::ifstream stat_file(dir + "/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The name may itself contain parentheses or spaces, hence the search for the last one.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // The text after ") " begins with field 3, the state, so `k` starts there.
  for (int k = 3; k <= 15 && rest >> field; ++k) {
    if (k == 14) utime = std::stoull(field);
    if (k == 15) stime = std::stoull(field);
  }
  // The kernel counts in clock ticks: at 100 a second, 250 ticks are 2.5 s.
  s.cpu = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  out = s;
  return true;
}

pid_t first_child(pid_t parent) {
  const std::string p = std::to_string(parent);
  std::ifstream children("/proc/" + p + "/task/" + p + "/children");
  long pid = -1;
  if (!(children >> pid)) return -1;
  return static_cast<pid_t>(pid);
}

#else

// Not measured there yet (libproc's proc_pidinfo would give the same figures on macOS).
bool sample_process(pid_t, ProcessSample&) { return false; }
pid_t first_child(pid_t) { return -1; }

#endif

}  // namespace fwu::bench
