// A device's restarts: after the end code, after the switch frame (or its vanishing instead),
// and on an existing tty through the restart hook.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "serial_link/port_list.h"
#include "serial_link/pty.h"
#include "tools/devsim/devsim.h"
#include "tools/devsim/devsim_test_support.h"

namespace fwu::devsim::test {
namespace {

using namespace std::chrono_literals;

TEST_F(DevsimTest, EndCodeRestartsOnANewPortInTheUpdater) {
  Devsim& sim = start({.restart_delay = 0.5});
  const std::string first = sim.slave_path();
  ASSERT_EQ(listed(ports_file()),
            (std::vector<PortInfo>{{first, true, "0483", "5740", "1-1", "DEVSIM0001"}}));
  Host h(first);
  ASSERT_NO_FATAL_FAILURE(open_session(h));
  h.send({0x11});
  h.send(pattern(16, 9));
  ASSERT_EQ(h.read(1), Bytes{0x12});
  h.send({0x0F});
  EXPECT_EQ(h.read(1), Bytes{});
  EXPECT_TRUE(h.ended) << "the host reads the end of input";
  ASSERT_TRUE(sim.wait_for([&] { return sim.restarts() == 1; }, 5));
  EXPECT_TRUE(sim.wait_for([&] { return listed(ports_file()).empty(); }, 5));
  ASSERT_TRUE(sim.wait_for([&] { return !listed(ports_file()).empty(); }, 5));
  const std::vector<PortInfo> now = listed(ports_file());
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0].path, first);
  // The device lists its port before it names it in slave_path.
  EXPECT_TRUE(sim.wait_for([&] { return sim.slave_path() == now[0].path; }, 5));
  EXPECT_EQ(now[0], (PortInfo{now[0].path, true, "0483", "5740", "1-1", "DEVSIM0001"}))
      << "the same place and serial after a restart";
  h.close();
  Host again(now[0].path);
  again.send({'\n'});
  EXPECT_EQ(again.read(8), kUpdPrompt);
  again.send({0xAA, 0x55, 0x5A});
  EXPECT_TRUE(sim.wait_for([&] { return sim.done(); }, 5));
  EXPECT_EQ(sim.connections().size(), 2u);
  EXPECT_EQ(sim.connections()[1], (Bytes{'\n', 0xAA, 0x55, 0x5A}));
}

// A device that does not keep the host's bytes counts them as one that does, and the record
// written at the connection's end holds them all the same.
TEST_F(DevsimTest, ACountedConnectionIsSizedAndRecordedAsAKeptOne) {
  const Bytes sent{'\n', 0xAA, 0x55, 0x5A};
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "kept" : "counted");
    const std::string record = dir_ + "/rec/conn-1.raw";
    std::filesystem::remove(record);
    Devsim& sim = start({.start = Program::kUpdater, .restart_delay = 0.1}, 1, keep);
    {
      Host h(sim.slave_path());
      h.send({'\n'});
      ASSERT_EQ(h.read(8), kUpdPrompt);
      h.send({0xAA, 0x55, 0x5A});
      ASSERT_TRUE(sim.wait_for([&] { return sim.connection_sizes().size() == 2; }, 5));
    }
    EXPECT_EQ(sim.connection_sizes(), (std::vector<size_t>{4, 0}));
    EXPECT_EQ(sim.connections(), (std::vector<Bytes>{keep ? sent : Bytes{}, Bytes{}}));
    std::ifstream in(record, std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), sent);
  }
}

TEST_F(DevsimTest, AfterTheSwitchFrameItRestartsOnceMoreOrVanishesForGood) {
  for (AfterDone after : {AfterDone::kRestart, AfterDone::kVanish}) {
    SCOPED_TRACE(after == AfterDone::kRestart ? "restart" : "vanish");
    DeviceConfig dev{.start = Program::kUpdater, .restart_delay = 0.1};
    dev.after_done = after;
    Devsim& sim = start(dev, 2);
    const PortInfo other = listed(ports_file()).at(1);
    {
      Host h(sim.slave_path(0));
      h.send({0xAA, 0x55, 0x5A});
      ASSERT_TRUE(sim.wait_for([&] { return sim.done(0); }, 5));
    }
    if (after == AfterDone::kRestart) {
      // Counted once its old port is unlisted, so the next listing is the new port's.
      ASSERT_TRUE(sim.wait_for([&] { return sim.restarts(0) == 1; }, 5));
      ASSERT_TRUE(sim.wait_for([&] { return listed(ports_file()).size() == 2; }, 5));
      EXPECT_EQ(sim.connections(0).size(), 2u);
      const std::vector<PortInfo> now = listed(ports_file());
      // The path may be the old one again: the host closed it, and the system reuses numbers.
      EXPECT_EQ(now[0], (PortInfo{now[0].path, true, "0483", "5740", "1-1", "DEVSIM0001"}))
          << "the same place and serial after a restart";
      EXPECT_EQ(now[1], other);
      Host h(now[0].path);
      h.send({'\n'});
      EXPECT_EQ(h.read(8), kMainPrompt);
      EXPECT_FALSE(sim.vanished(0));
    } else {
      ASSERT_TRUE(sim.wait_for([&] { return sim.vanished(0); }, 5));
      std::this_thread::sleep_for(400ms);
      EXPECT_EQ(sim.restarts(0), 0);
      EXPECT_EQ(listed(ports_file()), std::vector<PortInfo>{other}) << "it never comes back";
      EXPECT_EQ(sim.slave_path(0), "");
    }
  }
}

TEST_F(DevsimTest, OnAnExistingTtyARestartRunsTheHookAndReopensIt) {
  // The test's own pty stands in for a USB gadget: the device serves on its slave, the test
  // plays the host on the master.
  UniqueFd master_fd;
  std::string name;
  ASSERT_TRUE(open_pty(master_fd, name).ok());
  const int master = master_fd.get();
  DeviceConfig dev;
  dev.tty = name;
  dev.restart_delay = 0.25;
  dev.restart_hook = "echo $DEVSIM_RESTART_DELAY > " + dir_ + "/hooked";
  Devsim& sim = start(dev);
  EXPECT_EQ(sim.slave_path(), name);
  auto exchange = [&](const Bytes& out, size_t n) {
    EXPECT_EQ(::write(master, out.data(), out.size()), ssize_t(out.size()));
    Bytes in;
    while (in.size() < n) {
      if (!readable_within(master, 2000)) break;
      uint8_t buf[64];
      const ssize_t got = ::read(master, buf, std::min(sizeof buf, n - in.size()));
      if (got <= 0) break;
      in.insert(in.end(), buf, buf + got);
    }
    return in;
  };
  EXPECT_EQ(exchange(kCommand, 16), kEcho);
  EXPECT_EQ(exchange({0x01}, 1), Bytes{0x02});
  EXPECT_EQ(exchange({0x11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 1),
            Bytes{0x12});
  EXPECT_EQ(exchange({0x0F}, 0), Bytes{});
  ASSERT_TRUE(sim.wait_for([&] { return sim.slave_path() == name && sim.restarts() == 1; }, 5));
  EXPECT_EQ(exchange({'\n'}, 8), kUpdPrompt);
  std::ifstream hooked(dir_ + "/hooked");
  std::string delay;
  hooked >> delay;
  EXPECT_EQ(delay, "0.25");
  sim_.reset();
}

}  // namespace
}  // namespace fwu::devsim::test
