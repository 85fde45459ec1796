// Measures the serial link on pseudo-terminals: how late read time-outs end, what a probe costs
// and what an idle open port costs in CPU time. Prints figures; asserts nothing.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "base/console.h"
#include "serial_link/discovery.h"
#include "tests/kit/pty_peer.h"

namespace fwu {
namespace {

using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

void timeout_overshoot() {
  constexpr int kRuns = 50;
  constexpr double kReadto = 0.05;
  PtyPeer peer;
  SerialPort sp;
  if (Error e = sp.Open(peer.slave_path(), 115200, kReadto); !e.ok()) {
    printf_out("open failed: %s\n", e.text().c_str());
    return;
  }
  std::vector<double> late;
  // A random pause before each read, so that deadlines do not stay in step with the watchdog's
  // 10 ms looks (readto + 100 ms is a whole number of them).
  std::mt19937 random(1);
  std::uniform_int_distribution<int> pause_us(0, 10000);
  for (int i = 0; i < kRuns; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    const auto start = Clock::now();
    sp.Read(1);
    late.push_back((seconds_since(start) - kReadto - 0.1) * 1e3);
  }
  sp.Close();
  std::sort(late.begin(), late.end());
  printf_out(
      "time-out overshoot beyond readto + 100 ms over %d reads (readto %.0f ms): "
      "median %.2f ms, max %.2f ms, min %.2f ms\n",
      kRuns, kReadto * 1e3, late[late.size() / 2], late.back(), late.front());
}

void probe_cost(const char* what, const std::string& answer) {
  PtyPeer peer;
  LineFeedResponder device(peer, bytes_of(answer));
  PortLister one = [&peer](std::vector<PortInfo>& ports) {
    ports = {{peer.slave_path(), true, "0483", "5740"}};
    return Error();
  };
  const auto start = Clock::now();
  FoundPort found = serial_findport(one);
  const double took = seconds_since(start);
  if (found.sp) found.sp->Close();
  printf_out("probe of %s: %.3f s (mode %d)\n", what, took, found.mode);
}

void idle_cpu() {
  PtyPeer peer;
  SerialPort sp;
  if (Error e = sp.Open(peer.slave_path(), 115200, 1); !e.ok()) return;
  const double cpu = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const double used = cpu_seconds() - cpu;
  sp.Close();
  printf_out("CPU time of an idle open port over 10 s: %.1f ms (%.3f %%)\n", used * 1e3,
             used / 10 * 100);
}

}  // namespace
}  // namespace fwu

int main() {
  fwu::timeout_overshoot();
  fwu::probe_cost("a silent candidate", "");
  fwu::probe_cost("an answering device", "\r\ncmd :>");
  fwu::idle_cpu();
}
