// Times both update exchanges of an image against the in-process simulator answering at once:
// the wall time of each and the host's CPU time per block (the calling thread's, which does all
// of the protocol's work; the port's watchdog thread and the simulator are not counted).
//
//   protocol_bench [IMAGE [ROUNDS]]     (built by scripts/bench, run by hand)

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image/firmware.h"
#include "protocol/sections.h"
#include "protocol/sequences.h"
#include "serial_link/discovery.h"
#include "serial_link/serial_port.h"
#include "tools/devsim/devsim.h"

namespace fwu {
namespace {

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

size_t blocks(ByteView payload) { return blocks_of(payload.size()); }

struct Sample {
  double wall = 0;
  double cpu = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One exchange on the device's current port; false when it failed or the device did not come
// back after its restart.
bool timed(devsim::Devsim& sim, int restarts_before, bool main_app, const FirmWare& fw,
           Sample& out) {
  if (!sim.wait_for([&] { return sim.restarts() == restarts_before && !sim.slave_path().empty(); },
                    10)) {
    std::fprintf(stderr, "the simulator did not come back\n");
    return false;
  }
  SerialPort sp;
  if (Error err = sp.Open(sim.slave_path(), kProbeBaud, kProbeTimeout); !err.ok()) {
    std::fprintf(stderr, "open: %s\n", err.text().c_str());
    return false;
  }
  const double cpu0 = thread_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  const Error err = main_app ? full_cycle_main_app(sp, fw) : full_cycle_fwupdater(sp, fw);
  out.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.cpu = thread_cpu_seconds() - cpu0;
  sp.Close();
  if (!err.ok()) std::fprintf(stderr, "exchange failed: %s\n", err.text().c_str());
  return err.ok();
}

int run(const std::string& path, int rounds) {
  std::ifstream in(path, std::ios::binary);
  Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::optional<FirmWare> fw = load_firmware(std::move(image));
  if (!fw) return 1;

  devsim::Config config;
  config.devices[0].restart_delay = 0.05;
  devsim::Devsim sim(config);
  if (Error err = sim.start(); !err.ok()) {
    std::fprintf(stderr, "simulator: %s\n", err.text().c_str());
    return 1;
  }
  std::vector<double> main_wall, main_cpu, upd_wall, upd_cpu;
  for (int r = 0; r < rounds; ++r) {
    Sample s;
    if (!timed(sim, 2 * r, true, *fw, s)) return 1;
    main_wall.push_back(s.wall);
    main_cpu.push_back(s.cpu);
    if (!timed(sim, 2 * r + 1, false, *fw, s)) return 1;
    upd_wall.push_back(s.wall);
    upd_cpu.push_back(s.cpu);
  }
  sim.stop();

  const size_t main_blocks = blocks(fw->fwupdater_data);
  const size_t upd_blocks = blocks(fw->maincode_data) + blocks(fw->fpgacore_data);
  std::printf("\n%s, %d rounds, medians:\n", path.c_str(), rounds);
  std::printf(
      "  main-application exchange: %zu bytes, %zu blocks: %.3f s, host CPU %.1f us/block\n",
      fw->fwupdater_data.size(), main_blocks, median(main_wall),
      median(main_cpu) * 1e6 / static_cast<double>(std::max<size_t>(main_blocks, 1)));
  std::printf("  updater exchange: %zu bytes, %zu blocks: %.3f s, host CPU %.1f us/block\n",
              fw->maincode_data.size() + fw->fpgacore_data.size(), upd_blocks, median(upd_wall),
              median(upd_cpu) * 1e6 / static_cast<double>(std::max<size_t>(upd_blocks, 1)));
  return 0;
}

}  // namespace
}  // namespace fwu

int main(int argc, char** argv) {
  const std::string image = argc > 1 ? argv[1] : SAMPLE_IMAGE;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  return fwu::run(image, rounds);
}
