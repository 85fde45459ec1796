// rusage_run: runs a program and reports its own resource usage.
//
//   rusage_run REPORT PROGRAM [ARGS...]
//
// Linux charges a process that execs with the peak RSS of the memory it had before the exec: a
// child spawned straight from a large benchmark would report the benchmark's size, not its own.
// This small program forks the measured one from its own small image instead, and writes one
// line to REPORT: "status S wall W maxrss_kib M user U system Y" (seconds). It exits with the
// program's status, or 128 + the signal that ended it.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace {

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: rusage_run REPORT PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  const double start = now();
#if defined(__linux__)
  const pid_t parent = getpid();
#endif
  const pid_t pid = fork();
  if (pid < 0) return 127;
  if (pid == 0) {
#if defined(__linux__)
    // Whoever ends us (a benchmark's time limit) ends the measured program too.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // we ended before the request was made
#endif
    execv(argv[2], argv + 2);
    _exit(127);
  }
  int raw = 0;
  rusage ru{};
  while (wait4(pid, &raw, 0, &ru) < 0 && errno == EINTR) {
  }
  const double wall = now() - start;
  const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
#if defined(__APPLE__)
  const long maxrss_kib = ru.ru_maxrss / 1024;  // bytes there
#else
  const long maxrss_kib = ru.ru_maxrss;
#endif
  if (FILE* f = std::fopen(argv[1], "w")) {
    std::fprintf(f, "status %d wall %.6f maxrss_kib %ld user %.6f system %.6f\n", status, wall,
                 maxrss_kib, seconds(ru.ru_utime), seconds(ru.ru_stime));
    std::fclose(f);
  }
  return status;
}
