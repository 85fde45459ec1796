// updater_soak: whole updates back to back through the harness against the simulator, both as
// processes, with faults drawn from a seed. Each run must end as its fault calls for; afterwards
// no process, pty or descriptor of ours may be left. Prints a tally; exit status 1 when any run
// ended otherwise or something was left behind, 2 for a bad command line.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <libproc.h>
#endif

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/console.h"
#include "base/process_counts.h"
#include "bench/soak_plan.h"
#include "protocol/transfer.h"
#include "tests/support/files.h"
#include "tests/support/subprocess.h"

namespace fwu::bench {
namespace {

using Clock = std::chrono::steady_clock;
using testing::make_temp_dir;
using testing::read_text;
using testing::remove_tree;
using testing::Subprocess;
using testing::wait_for_lines;
using testing::write_text;
using namespace std::chrono_literals;

// Kept as text because these go straight onto the command lines of the harness and the simulator.
constexpr const char* kPauseScale = "0.05";
constexpr const char* kRestartDelay = "0.2";
constexpr std::chrono::seconds kHarnessLimit{90};  // the slowest plan takes about 6 s
// The lines that has_final_text() looks for on the harness's standard output. A completed update
// or a fatal end must print none of them.
constexpr const char* kVerdicts[] = {kNoPortLine, kNoFwupdater, kNoMaincode};

struct Options {
  int runs = 100;
  unsigned long long seed = 0;
  // Tells an explicit "--seed 0" from no seed at all, for which main takes the clock.
  bool seeded = false;
  bool keep = false;
  std::string harness = UPDATER_HARNESS;
  std::string devsim = DEVSIM;
  std::string sample = SAMPLE_IMAGE;
};

// What the runs leave for the final look: the processes we started and the ptys our simulators
// served on, with the time their simulator ended.
struct Traces {
  std::vector<pid_t> pids;  // for the count
  std::vector<std::pair<std::string, std::time_t>> ptys;
};

// Blank lines inside the text are kept, while a newline at the very end adds no extra empty line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Walks back over blank lines, so trailing newlines do not hide the real last line; empty when
// every line is blank.
std::string last_line(const std::string& text) {
  const std::vector<std::string> lines = lines_of(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!it->empty()) return *it;
  }
  return "";
}

// The fatal log line, behind the dots of a block transfer that it broke off.
const std::regex& fatal_line() {
  // Group 1 is the message behind the date and time, which check_harness() compares with the plan.
  // The leading `\.*` is needed because the progress dots share the line: "....DATE TIME message"
  // still yields "message". Static, so the expression is compiled once and not for each run.
  static const std::regex re(R"(^\.*\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  return re;
}

bool has_fatal_line(const std::string& err) {
  for (const std::string& line : lines_of(err)) {
    if (std::regex_match(line, fatal_line())) return true;
  }
  return false;
}

// Whole lines are compared, so a verdict's words inside a longer line do not count.
bool has_final_text(const std::string& out) {
  for (const std::string& line : lines_of(out)) {
    for (const char* v : kVerdicts) {
      if (line == v) return true;
    }
  }
  return false;
}

// The host's bytes per connection from the simulator's summary, trailing empty ones left out.
std::vector<size_t> connections_of(const std::string& summary) {
  // "connections: 3 (host sent 68, 0, 0 bytes)" gives {68}. Only zeros at the end go; one between
  // two busy connections stays, since check_devsim() compares by position. A summary without this
  // line gives an empty list.
  std::vector<size_t> sizes;
  static const std::regex re(R"(connections: \d+ \(host sent ([0-9, ]*) bytes\))");
  std::smatch m;
  if (!std::regex_search(summary, m, re)) return sizes;
  std::istringstream in(m[1].str());
  for (std::string item; std::getline(in, item, ',');) {
    // Blank items are passed over because stoul would throw on them; the space after a comma is no
    // trouble, stoul skips it.
    if (item.find_first_not_of(' ') != std::string::npos) sizes.push_back(std::stoul(item));
  }
  while (!sizes.empty() && sizes.back() == 0) sizes.pop_back();
  return sizes;
}

// Writes a span with equal ends as one number and any other as a range, such as "[68, 100..120]",
// to read beside sizes_text() in a problem message.
std::string spans_text(const std::vector<Span>& spans) {
  std::string t;
  for (const Span& s : spans) {
    t += (t.empty() ? "" : ", ") + std::to_string(s.min);
    if (s.max != s.min) t += ".." + std::to_string(s.max);
  }
  return "[" + t + "]";
}

std::string sizes_text(const std::vector<size_t>& sizes) {
  std::string t;
  for (size_t s : sizes) t += (t.empty() ? "" : ", ") + std::to_string(s);
  return "[" + t + "]";
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Compares the harness's exit status and output with the plan. It appends each mismatch instead of
// stopping at the first, so one run can list several problems.
void check_harness(const Plan& p, int status, const std::string& out, const std::string& err,
                   std::vector<std::string>& problems) {
  // Only a completed update may exit with 0; the three other outcomes all call for 1.
  const int want = p.outcome == Outcome::kComplete ? 0 : 1;
  if (status != want) {
    problems.push_back("harness status " + std::to_string(status) + ", expected " +
                       std::to_string(want));
  }
  switch (p.outcome) {
    case Outcome::kComplete:
      if (has_fatal_line(err)) problems.push_back("a fatal line: " + last_line(err));
      if (has_final_text(out)) problems.push_back("a final line: " + last_line(out));
      break;
    // A fatal end needs its log line last on standard error, with exactly the planned message, and
    // no verdict on standard output.
    case Outcome::kFatal: {
      std::smatch m;
      // Must stay a named variable: the match results in `m` point into this string, and
      // regex_match refuses a temporary for that reason.
      const std::string line = last_line(err);
      if (!std::regex_match(line, m, fatal_line())) {
        problems.push_back("the last line on standard error is no fatal line: " + line);
      } else if (m[1].str() != p.last_line) {
        problems.push_back("fatal line with \"" + m[1].str() + "\", expected \"" + p.last_line +
                           "\"");
      }
      if (has_final_text(out)) problems.push_back("a final line: " + last_line(out));
      break;
    }
    // Both outcomes end with a plain line on standard output, so the planned text must be the last
    // one there and standard error must hold no fatal line.
    case Outcome::kNoPort:
    case Outcome::kVerdict:
      if (last_line(out) != p.last_line) {
        problems.push_back("last line \"" + last_line(out) + "\", expected \"" + p.last_line +
                           "\"");
      }
      if (has_fatal_line(err)) problems.push_back("a fatal line: " + last_line(err));
      break;
  }
}

// Judges the run from the device's side, using the summary that the simulator printed. The phrases
// searched for here have to match its wording, or the checks lose their meaning.
void check_devsim(const Plan& p, int status, const std::string& summary,
                  std::vector<std::string>& problems) {
  if (status != 0) problems.push_back("devsim status " + std::to_string(status));
  if (summary.find("DIFFERS from image") != std::string::npos) {
    problems.push_back("a section differs from the image");
  }
  // Three matches are required, one for each section of the image; fewer means that a section
  // never arrived even though nothing was reported as different.
  if (p.outcome == Outcome::kComplete && count_of(summary, "matches image") != 3) {
    problems.push_back("not every section arrived equal to the image");
  }
  if (summary.find(" bytes arrived after it") != std::string::npos) {
    problems.push_back("the host sent bytes after the fault");
  }
  // Asked only of plans marked for it; in the others the absence of the phrase is no problem.
  if (p.fault_marked && summary.find("fired; nothing arrived after it") == std::string::npos) {
    problems.push_back("devsim does not report the fault with nothing sent after it");
  }
  // Trailing zeros are already gone from `got`, so a plan must not list a last connection without
  // bytes: the counts would differ.
  const std::vector<size_t> got = connections_of(summary);
  bool same = got.size() == p.connections.size();
  // `same` in the loop condition also guards the index: when the counts differ the loop is never
  // entered, so `p.connections[i]` stays in range.
  for (size_t i = 0; same && i < got.size(); ++i) {
    same = got[i] >= p.connections[i].min && got[i] <= p.connections[i].max;
  }
  if (!same) {
    problems.push_back("host bytes per connection " + sizes_text(got) + ", expected " +
                       spans_text(p.connections));
  }
}

// Runs `p` in a folder of its own; the problems found, none when it ended as expected.
// `wrong` is how many times the harness reported a wrong answer.
std::vector<std::string> run_plan(const Options& o, const Plan& p, Traces& traces, std::string& dir,
                                  int& wrong) {
  // `dir` and `wrong` are results passed by reference. `wrong` is reset first so that an early
  // return does not leave an old count, and `dir` is set before anything can fail so that main can
  // name the folder it keeps.
  wrong = 0;
  std::vector<std::string> problems;
  dir = make_temp_dir("fwu-soak");
  if (dir.empty()) return {"no temporary folder"};
  const std::string ports = dir + "/ports";
  const std::string image = p.sample_image ? o.sample : dir + "/image.bin";
  if (!p.sample_image) write_text(image, std::string(p.image.begin(), p.image.end()));

  Subprocess devsim, harness;
  if (p.run_devsim) {
    // The simulator's own limit of 120 s lies above the harness's 90 s, so a hanging harness is
    // noticed here first.
    std::vector<std::string> args = {
        o.devsim, "--ports",   ports,           "--record", dir + "/rec",      "--image",
        image,    "--verbose", "--max-seconds", "120",      "--restart-delay", kRestartDelay};
    // The plan's own arguments follow the common ones, as they do for the harness below.
    args.insert(args.end(), p.devsim_args.begin(), p.devsim_args.end());
    if (p.until_done) args.push_back("--until-done");
    if (Error e = devsim.start(args, dir + "/devsim.out", dir + "/devsim.err"); !e.ok()) {
      return {e.text()};
    }
    traces.pids.push_back(devsim.pid());
    // The harness is given this file as its list of ports, so it must not start before the
    // simulator has written a line there.
    if (!wait_for_lines(ports, 1, 10s)) return {"devsim did not publish its port"};
  } else {
    // Without a simulator the harness gets a list that exists but names no port.
    write_text(ports, "");
  }

  std::vector<std::string> args = {o.harness, "--ports",       ports,      "--image",
                                   image,     "--pause-scale", kPauseScale};
  args.insert(args.end(), p.harness_args.begin(), p.harness_args.end());
  if (Error e = harness.start(args, dir + "/out", dir + "/err"); !e.ok()) return {e.text()};
  traces.pids.push_back(harness.pid());
  // A negative result means that the limit passed. The harness is then killed, so the output files
  // are read only after it has been told to end.
  if (harness.wait(kHarnessLimit) < 0) {
    problems.push_back("the harness did not end within " + std::to_string(kHarnessLimit.count()) +
                       " s");
    harness.stop(SIGKILL, 10s);
  }
  const std::string err = read_text(dir + "/err");
  wrong = count_of(err, std::string(kWrongAnswerText));
  check_harness(p, harness.status(), read_text(dir + "/out"), err, problems);

  if (p.run_devsim) {
    // This wait comes before the stop below; in the other order SIGTERM would hide a simulator
    // that failed to finish by itself.
    if (p.until_done && devsim.wait(10s) < 0) problems.push_back("devsim did not end by itself");
    if (devsim.stop(SIGTERM, 10s) < 0) {
      problems.push_back("devsim did not end on SIGTERM");
      devsim.stop(SIGKILL, 10s);
    }
    // Taken after the simulator was stopped, so a pty it served cannot have been created later
    // than this. leftover_ptys() relies on that.
    const std::time_t ended = std::time(nullptr);
    static const std::regex serving(R"(serving on (\S+) as)");
    const std::string log = read_text(dir + "/devsim.err");
    // Collects every port named in the log, since one simulator can announce more than one pty in
    // a run.
    for (std::sregex_iterator it(log.begin(), log.end(), serving), end; it != end; ++it) {
      traces.ptys.emplace_back((*it)[1].str(), ended);
    }
    check_devsim(p, devsim.status(), read_text(dir + "/devsim.out"), problems);
  } else if (p.connections.size() != 0) {
    problems.push_back("the plan expects connections without a simulator");
  }
  return problems;
}

// Returns -1 when the folder cannot be opened, as where /dev/pts does not exist. Names starting
// with a dot are left out, which covers "." and "..".
int count_dir(const char* path) {
  DIR* d = ::opendir(path);
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] == '.' ? 0 : 1;
  ::closedir(d);
  return n;
}

// What the leftover check needs to know of each process on the system.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  std::string exe;  // empty when it cannot be read
};

#if defined(__linux__)

// Processes can end while the list is read. Their entry then keeps an empty path or parent 0 and
// matches nothing in leftover_processes(). A zombie's exe link cannot be read, but its stat still
// names the parent, so an unreaped child of ours is found.
std::vector<ProcessEntry> all_processes() {
  std::vector<ProcessEntry> all;
  DIR* d = ::opendir("/proc");
  if (!d) return all;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    ProcessEntry p;
    p.pid = std::atoi(e->d_name);
    char buf[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(p.pid) + "/exe";
    // readlink adds no terminating null, so the returned length decides how much of `buf` is used.
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n > 0) p.exe.assign(buf, static_cast<size_t>(n));
    const std::string stat = read_text(std::string("/proc/") + e->d_name + "/stat");
    // pid (comm) state ppid ...: comm may hold spaces, so read after its closing parenthesis.
    const size_t close = stat.rfind(')');
    if (close != std::string::npos) {
      std::istringstream rest(stat.substr(close + 1));
      std::string state;
      long ppid = 0;
      rest >> state >> ppid;
      p.ppid = static_cast<pid_t>(ppid);
    }
    all.push_back(std::move(p));
  }
  ::closedir(d);
  return all;
}
#elif defined(__APPLE__)

std::vector<ProcessEntry> all_processes() {
  // The first call only asks for the number of processes; 64 spare places allow for some that
  // start before the second call.
  std::vector<pid_t> pids(static_cast<size_t>(std::max(proc_listallpids(nullptr, 0), 0)) + 64);
  const int n = proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  std::vector<ProcessEntry> all;
  for (int i = 0; i < n && i < static_cast<int>(pids.size()); ++i) {
    ProcessEntry p;
    p.pid = pids[static_cast<size_t>(i)];
    char path[PROC_PIDPATHINFO_MAXSIZE];
    if (proc_pidpath(p.pid, path, sizeof path) > 0) p.exe = path;
    proc_bsdinfo info{};
    if (proc_pidinfo(p.pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) == sizeof info) {
      p.ppid = static_cast<pid_t>(info.pbi_ppid);
    }
    all.push_back(std::move(p));
  }
  return all;
}
#endif

// The system reports executables by their resolved path, so a relative path or a symbolic link
// would not compare equal without this. A path that cannot be resolved is returned as it is.
std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// Our children still alive, and any process that runs our harness or simulator binary (an
// orphan of ours would have lost us as its parent).
std::vector<std::string> leftover_processes(const Options& o) {
  std::vector<std::string> left;
  const std::string harness = real_path(o.harness), devsim = real_path(o.devsim);
  for (const ProcessEntry& p : all_processes()) {
    // The binary is tested before the parent, so a harness that is also our child is listed once,
    // with its path.
    if (!p.exe.empty() && (p.exe == harness || p.exe == devsim)) {
      left.push_back("process " + std::to_string(p.pid) + " (" + p.exe + ")");
    } else if (p.ppid == getpid()) {
      left.push_back("child process " + std::to_string(p.pid));
    }
  }
  return left;
}

// Ptys that a simulator of ours served on and that still exist as the same pty (made before
// that simulator ended; a newer one of that name belongs to someone else).
std::vector<std::string> leftover_ptys(const Traces& t) {
  std::vector<std::string> left;
  std::set<std::string> seen;
  for (const auto& [path, ended] : t.ptys) {
    struct stat st {};
    // A path that is gone needs no report, and a change time after the simulator's end means that
    // the name has been given to a new pty.
    if (::stat(path.c_str(), &st) != 0 || st.st_ctime > ended) continue;
    // Several runs may have been served on the same name; the set reports it once.
    if (seen.insert(path).second) left.push_back("pty " + path);
  }
  return left;
}

// On failure `o` may already hold the options read so far, so the caller must not go on with it.
bool parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view opt = argv[i];
    // The one option without a value, hence handled before the check that a value follows.
    if (opt == "--keep") {
      o.keep = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    char* end = nullptr;
    if (opt == "--runs") {
      const long n = std::strtol(value.c_str(), &end, 10);
      // The lower bound of 1 also keeps the seconds per run at the end from dividing by zero.
      if (value.empty() || *end != '\0' || n < 1 || n > 100000) return false;
      o.runs = static_cast<int>(n);
    } else if (opt == "--seed") {
      o.seed = std::strtoull(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0') return false;
      o.seeded = true;
    } else if (opt == "--harness") {
      o.harness = value;
    } else if (opt == "--devsim") {
      o.devsim = value;
    } else if (opt == "--sample-image") {
      o.sample = value;
    } else {
      return false;
    }
  }
  return true;
}

// Takes three 32-bit big-endian numbers from the image header for draw_plan(). The size check
// comes first, so the last read, bytes 44 to 47, stays inside the image.
bool sample_sections(const std::string& path, Sections& s) {
  const std::string image = read_text(path);
  if (image.size() < 68 || image.compare(0, 4, "RSA0") != 0) return false;
  auto be32 = [&](size_t at) {
    size_t v = 0;
    // Bytes 00 01 02 03 give 66051. The cast matters where char is signed: a byte of 0x80 or above
    // would otherwise be sign-extended and overwrite the higher bits.
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(image[at + i]);
    return v;
  };
  s = {be32(4), be32(24), be32(44)};
  return true;
}

}  // namespace
}  // namespace fwu::bench

int main(int argc, char** argv) {
  using namespace fwu::bench;
  Options o;
  if (!parse_options(argc, argv, o)) {
    fwu::print_err(
        "usage: updater_soak [--runs N] [--seed S] [--keep] [--harness PATH] [--devsim PATH] "
        "[--sample-image FILE]\n");
    return 2;
  }
  // The seed is printed in the last line, so a run started without one can be repeated with
  // --seed.
  if (!o.seeded) o.seed = static_cast<unsigned long long>(std::time(nullptr));
  Sections sample;
  if (!sample_sections(o.sample, sample)) {
    fwu::print_err("updater_soak: " + o.sample + " is no image\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);

  // Counted before the first run, so that the count at the end can be compared with it; any
  // difference is reported as left behind.
  const int fds_before = fwu::open_fd_count();
  const int pts_before = count_dir("/dev/pts");
  const auto start = Clock::now();
  // One generator serves all runs, so run 7 depends on the draws of the six before it. To repeat
  // it, start from run 1 with the same seed and sample image.
  std::mt19937_64 rng(o.seed);
  Traces traces;
  int expected = 0;
  // Wrong answers in all, those in runs whose fault does not call for one, and the runs whose
  // device answered late.
  int wrong = 0, wrong_uncalled = 0, late = 0, late_uncalled = 0;
  for (int k = 1; k <= o.runs; ++k) {
    const Plan plan = draw_plan(rng, sample);
    const auto t0 = Clock::now();
    std::string dir;
    int run_wrong = 0;
    const std::vector<std::string> problems = run_plan(o, plan, traces, dir, run_wrong);
    // A wrong answer is expected only when the plan ends in that very fatal line. Any other is
    // tallied apart, without by itself making the run unexpected.
    const bool called_for =
        plan.outcome == Outcome::kFatal && plan.last_line == fwu::kWrongAnswerText;
    wrong += run_wrong;
    if (!called_for) wrong_uncalled += run_wrong;
    if (plan.late_prompt > 0) {
      ++late;
      if (!called_for) late_uncalled += run_wrong;
    }
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    fwu::printf_out("run %3d/%d %6.2f s  %-10s %s\n", k, o.runs, took,
                    problems.empty() ? "ok" : "UNEXPECTED", plan.label.c_str());
    for (const std::string& why : problems) fwu::printf_out("    %s\n", why.c_str());
    if (problems.empty()) {
      ++expected;
      // The folder of a run that went as planned is removed unless --keep was given; that of any
      // other run stays for inspection.
      if (!o.keep) remove_tree(dir);
    } else {
      fwu::printf_out("    kept in %s\n", dir.c_str());
    }
  }

  // The kernel frees a pty a moment after its last holder ends: wait (bounded) for ours. The
  // machine's own count is no guide, other programs open and close ptys meanwhile.
  std::vector<std::string> ptys_left = leftover_ptys(traces);
  // At most 50 waits of 100 ms, so 5 s, and none when the ptys are already gone.
  for (int i = 0; i < 50 && !ptys_left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ptys_left = leftover_ptys(traces);
  }
  // Printed for information only; the exit status does not depend on this count.
  const int pts_after = count_dir("/dev/pts");
  std::vector<std::string> left = leftover_processes(o);
  for (const std::string& p : ptys_left) left.push_back(p);
  const int fds_after = fwu::open_fd_count();
  if (fds_after != fds_before) {
    left.push_back("descriptors: " + std::to_string(fds_before) + " before, " +
                   std::to_string(fds_after) + " after");
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  fwu::printf_out(
      "soak: %zu processes started and reaped, %zu ptys served; /dev/pts entries %d before, %d "
      "after%s; descriptors %d before, %d after\n",
      traces.pids.size(), traces.ptys.size(), pts_before, pts_after,
      pts_after > pts_before && left.empty() ? " (none of them ours: other programs' ptys)" : "",
      fds_before, fds_after);
  for (const std::string& l : left) fwu::printf_out("soak: LEFT BEHIND: %s\n", l.c_str());
  fwu::printf_out("soak: %.0f s in all, %.2f s a run\n", took, took / o.runs);
  fwu::printf_out(
      "soak: \"received wrong answer\": %d in all, %d in runs whose fault called for none; "
      "%d runs with late prompts, %d wrong answers not called for among them\n",
      wrong, wrong_uncalled, late, late_uncalled);
  fwu::printf_out("soak: %d runs, %d as expected, %d unexpected (seed %llu)\n", o.runs, expected,
                  o.runs - expected, o.seed);
  // Both conditions are needed: a soak whose runs all went as planned still fails when a process,
  // pty or descriptor remains.
  return expected == o.runs && left.empty() ? 0 : 1;
}
