#include "base/process_counts.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#if defined(__APPLE__)
#include <libproc.h>

#include <vector>
#endif

namespace fwu {
namespace {

[[maybe_unused]] bool is_self(pid_t pid) { return pid == 0 || pid == ::getpid(); }

// The entries of folder `path` less "." and "..", or -1 when it cannot be read.
[[maybe_unused]] int count_entries(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

#if defined(__linux__)
std::string proc_dir(pid_t pid) {
  return is_self(pid) ? std::string("/proc/self") : "/proc/" + std::to_string(pid);
}

// Whether the thread whose stat line is at `path` has begun to exit (or is gone): the kernel sets
// PF_EXITING (0x4 in the flags, the 9th field of the stat line) first thing in its exit, before
// the thread's joiner is woken, and unlists the thread only at the end.
bool thread_exiting(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return true;
  char line[1024];
  const bool got = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (!got) return true;
  // The name in parentheses may hold anything, so the fields are counted from its last ')'.
  const char* p = std::strrchr(line, ')');
  if (p == nullptr) return false;
  unsigned long flags = 0;
  if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %lu", &flags) != 1) return false;
  constexpr unsigned long kPfExiting = 0x4;
  return (flags & kPfExiting) != 0;
}
#endif

}  // namespace

int thread_count(pid_t pid) {
#if defined(__linux__)
  const std::string tasks = proc_dir(pid) + "/task";
  DIR* d = ::opendir(tasks.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.' && !thread_exiting(tasks + "/" + e->d_name + "/stat")) ++n;
  }
  ::closedir(d);
  return n;
#elif defined(__APPLE__)
  proc_taskinfo info{};
  const int got =
      ::proc_pidinfo(is_self(pid) ? ::getpid() : pid, PROC_PIDTASKINFO, 0, &info, sizeof info);
  return got == static_cast<int>(sizeof info) ? info.pti_threadnum : -1;
#else
  (void)pid;
  return -1;
#endif
}

int open_fd_count(pid_t pid) {
#if defined(__linux__)
  const int n = count_entries(proc_dir(pid) + "/fd");
  // Our own listing shows the descriptor that reads it.
  return n < 0 ? -1 : is_self(pid) ? n - 1 : n;
#elif defined(__APPLE__)
  if (is_self(pid)) {
    const int n = count_entries("/dev/fd");
    return n < 0 ? -1 : n - 1;
  }
  // Asked without a buffer, libproc gives room for the whole table, more than is open.
  const int room = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
  if (room <= 0) return -1;
  std::vector<proc_fdinfo> fds(static_cast<size_t>(room) / sizeof(proc_fdinfo) + 1);
  const int got = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, fds.data(),
                                 static_cast<int>(fds.size() * sizeof(proc_fdinfo)));
  return got < 0 ? -1 : got / static_cast<int>(sizeof(proc_fdinfo));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace fwu
