#include "base/child_process.h"

#include <fcntl.h>
#include <signal.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/descriptors.h"
#include "base/errno_text.h"
#include "base/unique_fd.h"

extern char** environ;

namespace fwu {
namespace {

using Clock = std::chrono::steady_clock;

// What the child sends back through the report pipe when it fails before or at its exec.
struct Failure {
  int step = 0;  // 0..2: opening the file for that descriptor; 3: the exec
  int error = 0;
};

constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGPIPE};

// Marks every descriptor above the standard streams close-on-exec (the report pipe is already).
void close_inherited() {
#if defined(__linux__) && defined(CLOSE_RANGE_CLOEXEC)
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  // Without close_range: the descriptors below the soft limit, at most 65536 of them.
  const long max = sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (max > 0 && max < 65536 ? max : 65536); ++fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// Only async-signal-safe calls here: the parent may have other threads. Everything it needs was
// made before the fork.
[[noreturn]] void exec_child(char* const* args, char* const* env, const char* const* files,
                             bool err_to_out, bool dies_with_starter, int report,
                             [[maybe_unused]] pid_t parent) {
#ifdef __linux__
  if (dies_with_starter) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
  }
#else
  (void)dies_with_starter;
#endif
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : kEndingSignals) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  Failure f;
  for (int fd = 0; fd < 3; ++fd) {
    if (!files[fd]) continue;
    const int got = open(files[fd], fd == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (got < 0 || (got != fd && (dup2(got, fd) < 0 || close(got) != 0))) {
      f = {fd, errno};
      [[maybe_unused]] ssize_t n = write(report, &f, sizeof f);
      _exit(127);
    }
  }
  if (err_to_out && dup2(1, 2) < 0) {
    f = {2, errno};
    [[maybe_unused]] ssize_t n = write(report, &f, sizeof f);
    _exit(127);
  }
  // The child gets its three standard streams and nothing else of its starter's: a descriptor
  // that another thread opened without close-on-exec (or that the starter's own starter left
  // open) would otherwise take one of the child's slots below its limit.
  close_inherited();
  execve(args[0], args, env);
  f = {3, errno};
  [[maybe_unused]] ssize_t n = write(report, &f, sizeof f);
  _exit(127);
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (running()) stop(SIGKILL, std::chrono::seconds(10));
}

Error ChildProcess::start(const ChildSpec& spec) {
  if (pid_ > 0) return Error("the child was started before");
  if (spec.argv.empty()) return Error("nothing to start");
  std::vector<char*> args;
  for (const std::string& a : spec.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  for (const std::string& e : spec.extra_env) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  const char* files[3];
  for (size_t fd = 0; fd < 3; ++fd) {
    files[fd] = spec.files[fd].empty() ? nullptr : spec.files[fd].c_str();
  }
  const bool err_to_out = files[2] && spec.files[2] == spec.files[1];
  if (err_to_out) files[2] = nullptr;
  // The child reports a failure through this pipe; a successful exec closes it.
  UniqueFd report_read, report_write;
  if (Error e = make_pipe(report_read, report_write); !e.ok()) return Error("pipe: " + e.text());
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return Error(std::string("fork: ") + errno_text(errno));
  if (pid == 0) {
    report_read.close();
    exec_child(args.data(), env.data(), files, err_to_out, spec.dies_with_starter,
               report_write.get(), parent);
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
  if (f.step == 3) return Error("cannot start " + spec.argv[0] + ": " + errno_text(f.error));
  return Error("cannot open " + spec.files[f.step] + " for " + spec.argv[0] + ": " +
               errno_text(f.error));
}

void ChildProcess::ended(int raw) {
  ended_ = true;
  raw_ = raw;
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
}

bool ChildProcess::running() {
  if (pid_ <= 0 || ended_) return false;
  int raw = 0;
  const pid_t got = waitpid(pid_, &raw, WNOHANG);
  if (got == pid_) {
    ended(raw);
    return false;
  }
  if (got < 0 && errno != EINTR) {
    // Nothing left to reap: count it as ended so that nobody waits for it again.
    ended_ = true;
    return false;
  }
  return true;
}

int ChildProcess::wait() {
  if (pid_ <= 0 || ended_) return status_;
  int raw = 0;
  pid_t got;
  while ((got = waitpid(pid_, &raw, 0)) < 0 && errno == EINTR) {
  }
  if (got == pid_) {
    ended(raw);
  } else {
    ended_ = true;
  }
  return status_;
}

int ChildProcess::wait(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (running()) {
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return status_;
}

void ChildProcess::signal(int sig) {
  if (running()) kill(pid_, sig);
}

int ChildProcess::stop(int sig, std::chrono::milliseconds limit) {
  signal(sig);
  return wait(limit);
}

std::string ChildProcess::ending() const {
  if (!ended_ || status_ < 0) return "ended in an unknown way";
  if (WIFSIGNALED(raw_)) return "ended by signal " + std::to_string(WTERMSIG(raw_));
  return "ended with status " + std::to_string(WEXITSTATUS(raw_));
}

}  // namespace fwu
