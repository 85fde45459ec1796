/*
 * Runs a throwaway PostgreSQL server for the tests, with its data, logs and socket in a temporary
 * folder. start() has to come first: it finds the server programs, makes the data folder with
 * initdb and picks the port that the other calls and url() use. Stopping, resuming and crashing
 * all go through pg_ctl(), which keeps running_ up to date for the destructor. Programs are run by
 * run_as_owner(), as nobody under root, because PostgreSQL refuses to run as root. Port and data
 * survive a stop, so a client's URL stays good across an outage.
 */
#include "records/test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "records/connection.h"

namespace fwu::records::testing {
namespace {

// Debian's server programs are outside PATH (/usr/lib/postgresql/VERSION/bin); Homebrew's on it.
std::string find_bin() {
  glob_t found{};
  std::string bin;
  if (glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &found) == 0 && found.gl_pathc > 0) {
    std::vector<std::string> paths(found.gl_pathv, found.gl_pathv + found.gl_pathc);
    // The newest: "15" after "9.6" only when compared as numbers.
    std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
      // 20 is the length of "/usr/lib/postgresql/": from "/usr/lib/postgresql/15/bin/initdb" stod
      // gets "15/bin/initdb" and reads 15, stopping at the slash. It throws if a folder's name
      // does not begin with a number.
      return std::stod(a.substr(20)) < std::stod(b.substr(20));
    });
    bin = paths.back().substr(0, paths.back().size() - std::string("/initdb").size());
  }
  globfree(&found);
  if (!bin.empty()) return bin;
  for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"}) {
    if (access((std::string(dir) + "/initdb").c_str(), X_OK) == 0) return dir;
  }
  return "";
}

// Binding to port 0 lets the kernel choose, and getsockname tells which port it chose. The port is
// free again after close(), so it is a suggestion and not a reservation; 0 means that none was
// found.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// Runs `argv` to its end, as `nobody` when we are root, its output in `log`.
Error run_as_owner(const std::vector<std::string>& argv, const std::string& log) {
  const passwd* nobody = geteuid() == 0 ? getpwnam("nobody") : nullptr;
  if (geteuid() == 0 && !nobody) return Error("no user nobody to run PostgreSQL as");
  // Copied out before the fork, as getpwnam's result lies in storage that a later call may
  // overwrite.
  const uid_t uid = nobody ? nobody->pw_uid : 0;
  const gid_t gid = nobody ? nobody->pw_gid : 0;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return Error("fork failed");
  if (pid == 0) {
    // Opened before the change of user; the descriptor stays usable after it. O_APPEND keeps the
    // output of earlier runs in the same log.
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups.
    if (nobody && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
    execv(args[0], args.data());
    // _exit, because the child must not run the parent's exit handlers or flush its copied
    // buffers. 127 means that the program could not be run, 126 above that the user could not be
    // changed.
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Error();
  return Error(argv[0] + " failed (status " + std::to_string(WEXITSTATUS(status)) +
               "): " + fwu::testing::read_text(log));
}

Error give_to_owner(const std::string& path) {
  if (geteuid() != 0) return Error();
  const passwd* nobody = getpwnam("nobody");
  if (!nobody || chown(path.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
    return Error("cannot give " + path + " to nobody");
  }
  return Error();
}

}  // namespace

TestServer::TestServer() = default;

TestServer::~TestServer() {
  // The data is thrown away, so a clean shutdown would be wasted time. dir_ still exists here, as
  // members are destroyed after this body.
  if (running_) pg_ctl("stop", "immediate");
}

Error TestServer::start() {
  if (!dir_.ok()) return Error("no temporary folder");
  bin_ = find_bin();
  if (bin_.empty())
    return Error("no PostgreSQL server programs (scripts/install-deps installs them)");
  if (Error e = give_to_owner(dir_.path()); !e.ok()) return e;
  const std::string pwfile = dir_ / "password";
  fwu::testing::write_text(pwfile, password() + "\n");
  if (Error e = give_to_owner(pwfile); !e.ok()) return e;
  if (Error e =
          run_as_owner({bin_ + "/initdb", "-D", dir_ / "data", "-U", "records",
                        "--auth-local=trust", "--auth-host=scram-sha-256", "--pwfile=" + pwfile,
                        "--no-sync", "--no-instructions", "-E", "UTF8", "--locale=C"},
                       dir_ / "initdb.log");
      !e.ok()) {
    return e;
  }
  // A port taken by someone else between the look and the start: another one.
  Error e;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    e = resume();
    if (e.ok()) return e;
  }
  return e;
}

Error TestServer::pg_ctl(const std::string& action, const std::string& mode) {
  // fsync off: the tests' crashes are the server's, never the machine's, and its WAL in the page
  // cache survives them.
  const std::string options = "-p " + std::to_string(port_) + " -k " + dir_.path() +
                              " -c listen_addresses=127.0.0.1 -c fsync=off"
                              " -c full_page_writes=off -c max_connections=50";
  // -w makes pg_ctl wait, up to 60 s, until the server is up or down, so callers can go on at
  // once.
  std::vector<std::string> argv = {bin_ + "/pg_ctl", action, "-D", dir_ / "data", "-w", "-t", "60"};
  if (action != "stop") {
    argv.insert(argv.end(), {"-l", dir_ / "server.log", "-o", options});
  }
  if (!mode.empty()) argv.insert(argv.end(), {"-m", mode});
  Error e = run_as_owner(argv, dir_ / "pg_ctl.log");
  if (e.ok()) running_ = action != "stop";
  if (!e.ok()) e = Error(e.text() + fwu::testing::read_text(dir_ / "server.log"));
  return e;
}

Error TestServer::stop() { return pg_ctl("stop", "fast"); }
Error TestServer::resume() { return pg_ctl("start", ""); }
// Immediate mode ends the server without a checkpoint, so it has to recover from its WAL when it
// starts again, as after a crash.
Error TestServer::crash_restart() { return pg_ctl("restart", "immediate"); }

std::string TestServer::url(const std::string& database) const {
  return "postgresql://records:" + password() + "@127.0.0.1:" + std::to_string(port_) + "/" +
         database;
}

Error TestServer::create_database(const std::string& name) {
  Connection db;
  ConnectFailure failure;
  if (Error e = db.open(url(), failure); !e.ok()) return e;
  // A name of the test's own making, never input: CREATE DATABASE takes no parameter.
  const std::string sql = "CREATE DATABASE \"" + name + "\"";
  return db.exec_script(sql.c_str());
}

}  // namespace fwu::records::testing
