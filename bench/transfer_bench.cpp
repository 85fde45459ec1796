// Transfer efficiency: the protocol over a real SerialPort against the simulator, beside the
// least that a host and a device can do with the same frames over the same kind of pty.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "base/console.h"
#include "bench/bench.h"
#include "bench/stop_and_wait.h"
#include "protocol/sections.h"
#include "protocol/sequences.h"
#include "serial_link/discovery.h"
#include "serial_link/serial_port.h"
#include "tools/devsim/devsim.h"
#include "tools/devsim/programs.h"

namespace fwu::bench {
namespace {

using Clock = std::chrono::steady_clock;
namespace sim = fwu::devsim;

// The simulator's wait for the 1 to 3 bytes that a short block's word count cannot state: it
// answers such a block only after this much silence.
constexpr double kDevsimTailWindow = std::chrono::duration<double>(sim::kTailWindow).count();

// Sends the protocol's console output (section lines, a dot per block) to /dev/null while it
// lasts, so that the figures do not depend on the terminal; the writes themselves still happen.
class Quiet {
 public:
  Quiet() {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    out_ = ::dup(1);
    err_ = ::dup(2);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close(null);
  }
  ~Quiet() {
    ::dup2(out_, 1);
    ::dup2(err_, 2);
    ::close(out_);
    ::close(err_);
  }
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;

 private:
  int out_ = -1, err_ = -1;
};

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

Error run_exchange(SerialPort& sp, const FirmWare& fw, Exchange x) {
  return x == Exchange::kMainApp ? full_cycle_main_app(sp, fw) : full_cycle_fwupdater(sp, fw);
}

// One exchange over a SerialPort opened on `path` as discovery leaves it; the exchange alone is
// timed, not the open or the close.
Error protocol_exchange(const std::string& path, const FirmWare& fw, Exchange x, double& secs) {
  SerialPort sp;
  // As discovery hands a port over: its speed and read time-out.
  if (Error e = sp.Open(path, kProbeBaud, kProbeTimeout); !e.ok()) return e;
  const auto start = Clock::now();
  Error e = run_exchange(sp, fw, x);
  secs = since(start);
  sp.Close();
  return e;
}

// Row A: the protocol against the simulator, which restarts into the other program after each
// exchange (with no delay), as the device does. By default on its own pty; given a device tty,
// it serves there (a restart closes and reopens it) and the host uses `host_path`.
class DevsimRow {
 public:
  explicit DevsimRow(const FirmWare& fw, const std::string& device_tty = {},
                     std::string host_path = {})
      : fw_(fw), sim_(config(device_tty)), host_path_(std::move(host_path)) {}
  Error start() { return sim_.start(); }
  void stop() { sim_.stop(); }

  Error exchange(Exchange x, double& secs) {
    const sim::Program want =
        x == Exchange::kMainApp ? sim::Program::kMainApp : sim::Program::kUpdater;
    const bool back = sim_.wait_for(
        [&] {
          return sim_.restarts() == restarts_ && !sim_.slave_path().empty() &&
                 sim_.program() == want;
        },
        10);
    if (!back) return Error("the simulator did not come back in the expected program");
    Error e = protocol_exchange(host_path_.empty() ? sim_.slave_path() : host_path_, fw_, x, secs);
    ++restarts_;
    return e;
  }

  // Whether the last transfer of each section arrived whole and equal to the image.
  Error check() const {
    for (sim::Section s :
         {sim::Section::kFwupdater, sim::Section::kMaincode, sim::Section::kFpgacore}) {
      if (!sim::section_matches(sim_.section(s), fw_, s)) {
        return Error("the simulator received a section that differs from the image");
      }
    }
    if (!sim_.problems().empty()) return Error("simulator: " + sim_.problems().front());
    return Error();
  }

 private:
  static sim::Config config(const std::string& device_tty) {
    sim::Config c;
    c.devices[0].restart_delay = 0;
    c.devices[0].tty = device_tty;
    return c;
  }

  const FirmWare& fw_;
  sim::Devsim sim_;
  const std::string host_path_;
  int restarts_ = 0;
};

// Row B: the protocol against the minimal responder.
Error protocol_vs_minimal(const FirmWare& fw, Exchange x, double& secs) {
  Pty pty;
  if (pty.slave_path().empty()) return Error("no pseudo-terminal");
  MinimalResponder device(pty, exchange_frames(fw, x));
  Error e = protocol_exchange(pty.slave_path(), fw, x, secs);
  Error d = device.finish();
  return e.ok() ? d : e;
}

// Row C: the minimal stop-and-wait loop against the minimal responder.
Error minimal_vs_minimal(const FirmWare& fw, Exchange x, double& secs) {
  Pty pty;
  if (pty.slave_path().empty()) return Error("no pseudo-terminal");
  const std::vector<Frame> frames = exchange_frames(fw, x);
  MinimalResponder device(pty, frames);
  Error e = minimal_host(pty.slave_path(), frames, secs);
  Error d = device.finish();
  return e.ok() ? d : e;
}

// Rows B and C over an existing link: the minimal responder on its device side.
Error protocol_vs_minimal_tty(const Setup& setup, const FirmWare& fw, Exchange x, double& secs) {
  DeviceTty dev(setup.device_tty);
  if (!dev.error().ok()) return dev.error();
  MinimalResponder device(dev.fd(), exchange_frames(fw, x));
  Error e = protocol_exchange(setup.host_tty, fw, x, secs);
  Error d = device.finish();
  return e.ok() ? d : e;
}

Error minimal_vs_minimal_tty(const Setup& setup, const std::vector<Frame>& frames, double& secs) {
  DeviceTty dev(setup.device_tty);
  if (!dev.error().ok()) return dev.error();
  MinimalResponder device(dev.fd(), frames);
  Error e = minimal_host(setup.host_tty, frames, secs);
  Error d = device.finish();
  return e.ok() ? d : e;
}

Error tagged(const char* row, Exchange x, Error e) {
  if (e.ok()) return e;
  const char* name = x == Exchange::kMainApp ? "main-application" : "updater";
  return Error(std::string("row ") + row + ", " + name + " exchange: " + e.text());
}

int short_blocks(const FirmWare& fw) {
  int n = 0;
  for (ByteView d : {fw.fwupdater_data, fw.maincode_data, fw.fpgacore_data}) {
    n += d.size() % kMaxBlock != 0 ? 1 : 0;
  }
  return n;
}

size_t block_count(const FirmWare& fw) {
  size_t n = 0;
  for (ByteView d : {fw.fwupdater_data, fw.maincode_data, fw.fpgacore_data}) {
    n += blocks_of(d.size());
  }
  return n;
}

std::string ms(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f ms", s * 1e3);
  return buf;
}

std::string fixed(double v, int decimals) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// What the rows come to, for the figures.
struct Ratios {
  double a_c = 0;        // A/C
  double b_c = 0;        // B/C: the host's own share
  double tail_time = 0;  // devsim's waits after the blocks shorter than 512 bytes, in seconds
};

// Rows A, B and C (and R, the link's bare round trip of a block frame, where measured), their
// ratios and devsim's own share, as both modes print them; `target` is A/C's (empty: none).
Ratios print_rows(const FirmWare& fw, const Stats& sa, const Stats& sb, const Stats& sc,
                  const std::optional<Stats>& sr, const std::string& target) {
  auto row = [](const char* what, const Stats& s) {
    printf_out("  %-50s median %9s  [%s .. %s]\n", what, ms(s.median).c_str(), ms(s.min).c_str(),
               ms(s.max).c_str());
  };
  row("A  protocol over SerialPort <-> devsim", sa);
  row("B  protocol over SerialPort <-> minimal responder", sb);
  row("C  minimal stop-and-wait    <-> minimal responder", sc);
  if (sr) {
    printf_out("  %-50s median %6.0f us  [%.0f .. %.0f us]\n",
               "R  bare round trip of a block frame (514 B, 1 B back)", sr->median * 1e6,
               sr->min * 1e6, sr->max * 1e6);
  }
  Ratios r;
  r.a_c = sa.median / sc.median;
  r.b_c = sb.median / sc.median;
  const int tails = short_blocks(fw);
  r.tail_time = tails * kDevsimTailWindow;
  const std::string target_text = target.empty() ? "" : " (target " + target + ")";
  printf_out(
      "  ratio A/C %.3f%s, the host's own share B/C %.3f (of the fastest runs: %.3f and %.3f)\n",
      r.a_c, target_text.c_str(), r.b_c, sa.min / sc.min, sb.min / sc.min);
  printf_out(
      "  devsim's own share A-B %s, of which %s are its waits after the %d blocks shorter than "
      "512 bytes; without them A/C would be %.3f\n",
      ms(sa.median - sb.median).c_str(), ms(r.tail_time).c_str(), tails,
      (sa.median - r.tail_time) / sc.median);
  return r;
}

}  // namespace

bool transfer_bench(const Setup& setup, const FirmWare& fw, std::vector<Figure>& figures) {
  const std::vector<Frame> main_frames = exchange_frames(fw, Exchange::kMainApp);
  const std::vector<Frame> upd_frames = exchange_frames(fw, Exchange::kUpdater);
  printf_out(
      "transfer: both exchanges of the image (%zu + %zu bytes from the host in %zu frames), "
      "%d repetitions after a warm-up\n",
      bytes_sent(main_frames), bytes_sent(upd_frames), main_frames.size() + upd_frames.size(),
      setup.reps);

  std::vector<double> a, b, c;
  Error err;
  {
    Quiet quiet;
    DevsimRow devsim(fw);
    err = devsim.start();
    for (int rep = 0; rep <= setup.reps && err.ok(); ++rep) {
      double total[3] = {0, 0, 0};
      for (Exchange x : {Exchange::kMainApp, Exchange::kUpdater}) {
        double s = 0;
        if (err.ok()) err = tagged("A", x, devsim.exchange(x, s));
        total[0] += s;
        if (err.ok()) err = tagged("B", x, protocol_vs_minimal(fw, x, s));
        total[1] += s;
        if (err.ok()) err = tagged("C", x, minimal_vs_minimal(fw, x, s));
        total[2] += s;
      }
      if (rep == 0) continue;  // the warm-up
      a.push_back(total[0]);
      b.push_back(total[1]);
      c.push_back(total[2]);
    }
    if (err.ok()) err = devsim.check();
  }
  if (!err.ok()) {
    printf_out("  FAILED: %s\n", err.text().c_str());
    figures.push_back({"transfer, both exchanges", "failed", "", "", "<= 1.10", false});
    return false;
  }

  const Stats sa = stats_of(a), sb = stats_of(b), sc = stats_of(c);
  const Ratios ratios = print_rows(fw, sa, sb, sc, std::nullopt, "<= 1.10");
  figures.push_back({"transfer, protocol <-> devsim (A/C)", ms(sa.median),
                     ms(sc.median) + " minimal", fixed(ratios.a_c, 3), "<= 1.10",
                     ratios.a_c <= 1.10});
  figures.push_back({"transfer, protocol <-> minimal responder (B/C)", ms(sb.median),
                     ms(sc.median) + " minimal", fixed(ratios.b_c, 3), "", true});
  return true;
}

}  // namespace fwu::bench

namespace fwu::bench {

bool transfer_bench_tty(const Setup& setup, const FirmWare& fw, std::vector<Figure>& figures) {
  // Enough round trips that the open of the host's port does not weigh in their mean.
  constexpr size_t kRoundTrips = 200;
  const std::vector<Frame> main_frames = exchange_frames(fw, Exchange::kMainApp);
  const std::vector<Frame> upd_frames = exchange_frames(fw, Exchange::kUpdater);
  const std::vector<Frame> rt_frames = block_frames(kRoundTrips);
  const size_t blocks = block_count(fw);
  printf_out(
      "transfer over %s <-> %s: both exchanges of the image (%zu + %zu bytes from the host in "
      "%zu frames, %zu of them blocks), %d repetitions after a warm-up\n",
      setup.host_tty.c_str(), setup.device_tty.c_str(), bytes_sent(main_frames),
      bytes_sent(upd_frames), main_frames.size() + upd_frames.size(), blocks, setup.reps);

  std::vector<double> a, b, c, r;
  Error err;
  {
    Quiet quiet;
    for (int rep = 0; rep <= setup.reps && err.ok(); ++rep) {
      double total[3] = {0, 0, 0};
      double rt = 0;
      {
        // The device tty has one reader at a time: the simulator holds it for both exchanges.
        DevsimRow devsim(fw, setup.device_tty, setup.host_tty);
        err = devsim.start();
        for (Exchange x : {Exchange::kMainApp, Exchange::kUpdater}) {
          double s = 0;
          if (err.ok()) err = tagged("A", x, devsim.exchange(x, s));
          total[0] += s;
        }
        devsim.stop();
        if (err.ok()) err = devsim.check();
      }
      for (Exchange x : {Exchange::kMainApp, Exchange::kUpdater}) {
        double s = 0;
        if (err.ok()) err = tagged("B", x, protocol_vs_minimal_tty(setup, fw, x, s));
        total[1] += s;
        if (err.ok()) {
          err = tagged(
              "C", x,
              minimal_vs_minimal_tty(setup, x == Exchange::kMainApp ? main_frames : upd_frames, s));
        }
        total[2] += s;
      }
      if (err.ok()) err = minimal_vs_minimal_tty(setup, rt_frames, rt);
      if (!err.ok() || rep == 0) continue;  // the warm-up
      a.push_back(total[0]);
      b.push_back(total[1]);
      c.push_back(total[2]);
      r.push_back(rt / kRoundTrips);
    }
  }
  if (!err.ok()) {
    printf_out("  FAILED: %s\n", err.text().c_str());
    figures.push_back({"transfer over the link, both exchanges", "failed", "", "", "", false});
    return false;
  }

  const Stats sa = stats_of(a), sb = stats_of(b), sc = stats_of(c), sr = stats_of(r);
  const Ratios ratios = print_rows(fw, sa, sb, sc, sr, "");
  const double tail_time = ratios.tail_time;
  const double per_a = sa.median / static_cast<double>(blocks);
  const double per_a_net = (sa.median - tail_time) / static_cast<double>(blocks);
  const double per_b = sb.median / static_cast<double>(blocks);
  const double per_c = sc.median / static_cast<double>(blocks);
  printf_out(
      "  per block (exchange time / %zu blocks): A %.0f us (%.0f us without devsim's waits), "
      "B %.0f us, C %.0f us; round trip R %.0f us: A/R %.2f (%.2f), B/R %.2f, C/R %.2f\n",
      blocks, per_a * 1e6, per_a_net * 1e6, per_b * 1e6, per_c * 1e6, sr.median * 1e6,
      per_a / sr.median, per_a_net / sr.median, per_b / sr.median, per_c / sr.median);

  auto us = [](double s) { return fixed(s * 1e6, 0) + " us"; };
  figures.push_back({"link transfer, protocol <-> devsim (A/C)", ms(sa.median),
                     ms(sc.median) + " minimal", fixed(ratios.a_c, 3), "", true});
  figures.push_back({"link transfer, protocol <-> minimal responder (B/C)", ms(sb.median),
                     ms(sc.median) + " minimal", fixed(ratios.b_c, 3), "", true});
  figures.push_back({"link, per block, protocol <-> devsim (A/R)", us(per_a),
                     us(sr.median) + " round trip", fixed(per_a / sr.median, 2), "", true});
  figures.push_back({"link, per block, protocol <-> minimal (B/R)", us(per_b),
                     us(sr.median) + " round trip", fixed(per_b / sr.median, 2), "", true});
  figures.push_back({"link, per block, minimal loop (C/R)", us(per_c),
                     us(sr.median) + " round trip", fixed(per_c / sr.median, 2), "", true});
  return true;
}

}  // namespace fwu::bench
