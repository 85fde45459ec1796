/*
 * Runs a child program with its output captured in two temporary files. The constructor forks and
 * execs, and learns through a pipe whether the exec failed, so a failed exec throws instead of
 * looking like a test result. After that, running() collects the child's status; wait() polls it,
 * and stop() sends a signal and then waits. The status is kept in status_, where -1 means that
 * none has been collected yet.
 */
#include "subprocess.h"

#include <fcntl.h>
#include <signal.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fwu::testing {
namespace {

// mkstemp fills in the X's in place and creates the file, which reserves the name. Only the path
// is kept, because the child opens the file itself.
std::string temp_path(const char* what) {
  std::string path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/e2e-" +
                     what + "-XXXXXX";
  int fd = mkstemp(path.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  return path;
}

// An exit with 3 gives 3; a death by SIGKILL (9) gives 137, as a shell reports it.
int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Subprocess::Subprocess(const std::vector<std::string>& argv)
    : out_path_(temp_path("out")), err_path_(temp_path("err")) {
  // Built before the fork, so the child need not allocate memory. The pointers refer to argv's own
  // strings, and execv needs the null at the end.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The child reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  if (pipe(report) != 0) throw std::runtime_error("pipe failed");
  fcntl(report[0], F_SETFD, FD_CLOEXEC);
  fcntl(report[1], F_SETFD, FD_CLOEXEC);
#ifdef __linux__
  const pid_t parent = getpid();
#endif
  pid_ = fork();
  if (pid_ < 0) {
    close(report[0]);
    close(report[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
#ifdef __linux__
    // A test that crashes or is killed by its time-out takes its children with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then no death signal would come; a
    // changed parent pid shows it.
    if (getppid() != parent) _exit(127);
#endif
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_path_.c_str(), O_WRONLY | O_TRUNC);
    const int err = open(err_path_.c_str(), O_WRONLY | O_TRUNC);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
      _exit(127);
    }
    // A descriptor numbered 0 to 2 is itself one of the standard streams and must stay open.
    for (int fd : {in, out, err}) {
      if (fd > 2) close(fd);
    }
    execv(args[0], args.data());
    const int e = errno;
    [[maybe_unused]] ssize_t n = write(report[1], &e, sizeof e);
    _exit(127);
  }
  // While the parent held its own write end, the read below would never see end of file.
  close(report[1]);
  int e = 0;
  ssize_t got;
  while ((got = read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (got > 0) {
    // Reaps the failed child. The destructor does not run when a constructor throws, so the files
    // are removed here too.
    wait(std::chrono::seconds(5));
    unlink(out_path_.c_str());
    unlink(err_path_.c_str());
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(e));
  }
}

Subprocess::~Subprocess() {
  if (running()) stop(SIGKILL, std::chrono::seconds(5));
  unlink(out_path_.c_str());
  unlink(err_path_.c_str());
}

bool Subprocess::running() {
  // Once the child is reaped its pid may be reused, so waitpid is not called again.
  if (status_ != -1 || pid_ < 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = decode(status);
    return false;
  }
  return true;
}

int Subprocess::wait(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

int Subprocess::stop(int sig, std::chrono::milliseconds limit) {
  if (running()) kill(pid_, sig);
  return wait(limit);
}

std::string Subprocess::out() const { return read_file(out_path_); }
std::string Subprocess::err() const { return read_file(err_path_); }

}  // namespace fwu::testing
