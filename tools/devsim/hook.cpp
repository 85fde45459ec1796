#include "tools/devsim/hook.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "base/errno_text.h"

extern char** environ;

namespace fwu::devsim {

Error run_hook(const std::string& cmd, const std::vector<std::string>& extra_env) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The simulator's threads block the signals that end it; the hook gets the defaults back.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGTERM, SIGINT, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> env;
  for (std::string& s : env_text) env.push_back(s.data());
  env.push_back(nullptr);
  std::string sh = "/bin/sh", dash_c = "-c", command = cmd;
  char* argv[] = {sh.data(), dash_c.data(), command.data(), nullptr};

  pid_t pid;
  const int rc = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, env.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error(std::string("cannot start /bin/sh: ") + errno_text(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error(std::string("waitpid: ") + errno_text(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Error();
  if (WIFEXITED(status)) return Error("ended with status " + std::to_string(WEXITSTATUS(status)));
  return Error("ended by signal " + std::to_string(WTERMSIG(status)));
}

}  // namespace fwu::devsim
