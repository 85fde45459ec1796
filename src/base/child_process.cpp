#include "tests/support/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/errno_text.h"
#include "base/unique_fd.h"

namespace fwu::testing {
namespace {

using Clock = std::chrono::steady_clock;

// What the child sends back through the report pipe when it fails before or at its exec.
struct Failure {
  int step = 0;  // 0..2: opening the target of that descriptor; 3: the exec
  int error = 0;
};

int decode(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Only async-signal-safe calls here: the parent may have other threads.
[[noreturn]] void exec_child(char* const* args, const char* const* targets, int report,
                             [[maybe_unused]] pid_t parent) {
#ifdef __linux__
  // A test or benchmark that crashes or is killed by its time limit takes its children with it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
#endif
  Failure f;
  for (int fd = 0; fd < 3; ++fd) {
    const int got = open(targets[fd], fd == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (got < 0 || (got != fd && (dup2(got, fd) < 0 || close(got) != 0))) {
      f = {fd, errno};
      [[maybe_unused]] ssize_t n = write(report, &f, sizeof f);
      _exit(127);
    }
  }
  execv(args[0], args);
  f = {3, errno};
  [[maybe_unused]] ssize_t n = write(report, &f, sizeof f);
  _exit(127);
}

}  // namespace

Subprocess::~Subprocess() {
  if (running()) stop(SIGKILL, std::chrono::seconds(10));
}

Error Subprocess::start(const std::vector<std::string>& argv, const std::string& out_path,
                        const std::string& err_path) {
  if (pid_ > 0) return Error("the child was started before");
  if (argv.empty()) return Error("nothing to start");
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const char* const targets[3] = {"/dev/null", out_path.empty() ? "/dev/null" : out_path.c_str(),
                                  err_path.empty() ? "/dev/null" : err_path.c_str()};
  // The child reports a failure through this pipe; a successful exec closes it.
  int report[2];
  if (pipe(report) != 0) return Error(std::string("pipe: ") + errno_text(errno));
  UniqueFd report_read(report[0]), report_write(report[1]);
  fcntl(report_read.get(), F_SETFD, FD_CLOEXEC);
  fcntl(report_write.get(), F_SETFD, FD_CLOEXEC);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return Error(std::string("fork: ") + errno_text(errno));
  if (pid == 0) {
    report_read.close();
    exec_child(args.data(), targets, report_write.get(), parent);
  }
  report_write.close();
  Failure f;
  ssize_t got;
  while ((got = read(report_read.get(), &f, sizeof f)) < 0 && errno == EINTR) {
  }
  report_read.close();
  if (got <= 0) {
    pid_ = pid;
    return Error();
  }
  int raw = 0;
  while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  if (f.step == 3) return Error("cannot start " + argv[0] + ": " + errno_text(f.error));
  return Error("cannot open " + std::string(targets[f.step]) + " for " + argv[0] + ": " +
               errno_text(f.error));
}

bool Subprocess::running() {
  if (pid_ <= 0 || ended_) return false;
  int raw = 0;
  const pid_t got = waitpid(pid_, &raw, WNOHANG);
  if (got == pid_) {
    ended_ = true;
    status_ = decode(raw);
    return false;
  }
  if (got < 0 && errno != EINTR) {
    // Nothing left to reap: count it as ended so that nobody waits for it again.
    ended_ = true;
    return false;
  }
  return true;
}

int Subprocess::wait(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (running()) {
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return status_;
}

void Subprocess::signal(int sig) {
  if (running()) kill(pid_, sig);
}

int Subprocess::stop(int sig, std::chrono::milliseconds limit) {
  signal(sig);
  return wait(limit);
}

}  // namespace fwu::testing
