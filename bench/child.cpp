/*
 * Starts programs with posix_spawn, their output going to files, and follows them by polling, next
 * to small helpers for text files and temporary folders. A Child goes from start() to a wait()
 * that reaps it; `pid_` and `ended_` together decide whether it still runs, and signal() and the
 * destructor act only while it does. Once reaped, its pid may be reused by the system, so `ended_`
 * must be set before anything else could signal it. wait_for_lines() polls a file in the same way,
 * against a steady-clock deadline.
 */
#include "bench/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// POSIX leaves the declaration of this variable to the program; passing it on gives the child our
// environment.
extern char** environ;

namespace fwu::bench {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

Child::~Child() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  wait(10);
}

Error Child::start(const std::vector<std::string>& argv, const std::string& out_path,
                   const std::string& err_path) {
  // A failed spawn sets `pid_` back to -1, so start() may be tried again after a failure but not
  // after a success.
  if (pid_ > 0) return Error("the child was started before");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const int flags = O_WRONLY | O_CREAT | O_TRUNC;
  posix_spawn_file_actions_addopen(&actions, 1, out_path.empty() ? "/dev/null" : out_path.c_str(),
                                   flags, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.empty() ? "/dev/null" : err_path.c_str(),
                                   flags, 0644);
  // These pointers borrow the strings of `argv`, which outlive the spawn call; the closing null
  // ends the list as exec requires.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so strerror gets `rc` and not errno.
  if (rc != 0) {
    pid_ = -1;
    return Error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  return Error();
}

bool Child::wait(double seconds) {
  if (pid_ <= 0) return false;
  if (ended_) return true;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(seconds));
  for (;;) {
    int raw = 0;
    const pid_t got = ::waitpid(pid_, &raw, WNOHANG);
    if (got == pid_) {
      ended_ = true;
      // A child killed by SIGKILL (9) gives 137, as a shell would report it.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
      return true;
    }
    if (got < 0 && errno != EINTR) {
      // Nothing left to reap: count it as ended so that nobody waits for it again.
      ended_ = true;
      return true;
    }
    // Checked after waitpid, so even a limit of 0 looks at the child once.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Child::signal(int sig) {
  if (running()) ::kill(pid_, sig);
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string make_temp_dir(const std::string& what) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + what + "-XXXXXX";
  // mkdtemp replaces the X's in place, so `path` names the new folder afterwards.
  if (::mkdtemp(path.data()) == nullptr) return "";
  return path;
}

void remove_tree(const std::string& dir) {
  // The error_code overload keeps a failed removal from throwing.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

bool wait_for_lines(const std::string& path, int lines, double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(seconds));
  for (;;) {
    std::istringstream text(read_text(path));
    int n = 0;
    for (std::string line; std::getline(text, line);) n += line.empty() ? 0 : 1;
    if (n >= lines) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace fwu::bench
