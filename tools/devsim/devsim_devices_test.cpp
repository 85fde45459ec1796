// Many devices and units: 256 devices at once, devices on shared loops, the shared port list with
// each device's location and serial, units in turn at one place, devices that appear later or
// vanish.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "serial_link/port_list.h"
#include "tools/devsim/devsim.h"
#include "tools/devsim/devsim_test_support.h"
#include "tools/devsim/fault.h"

namespace fwu::devsim::test {
namespace {

using namespace std::chrono_literals;

// A host on each of the first `count` devices wakes it with a line feed; each answers its own
// host with the main application's prompt.
void expect_each_answers_its_host(Devsim& sim, size_t count) {
  std::vector<std::unique_ptr<Host>> hosts;
  for (size_t d = 0; d < count; ++d) {
    hosts.push_back(std::make_unique<Host>(sim.slave_path(d)));
    ASSERT_TRUE(hosts.back()->ok()) << "device " << d + 1;
    hosts.back()->send({'\n'});
  }
  for (size_t d = 0; d < count; ++d) {
    ASSERT_EQ(hosts[d]->read(kMainPrompt.size(), 5000ms), kMainPrompt) << "device " << d + 1;
  }
}

// As many devices as --devices gives, each answering its host, and again once the host closed
// the port and came back (its return is noticed without any input to wait for).
TEST_F(DevsimTest, TwoHundredFiftySixDevicesServeTheirHostsAcrossReopens) {
  constexpr size_t kDevices = 256;
  Devsim& sim = start({}, kDevices);
  ASSERT_EQ(sim.device_count(), kDevices);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    expect_each_answers_its_host(sim, kDevices);
    if (HasFatalFailure()) return;
    // The hosts have closed their ports.
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_TRUE(sim.problems().empty());
}

// Asked for fewer threads than devices, devices take turns on shared loops and each still
// answers its own host.
TEST_F(DevsimTest, DevicesOnTwoSharedLoopsEachAnswerTheirHost) {
  constexpr size_t kDevices = 6;
  Config c;
  c.devices.assign(kDevices, DeviceConfig{});
  c.threads = 2;
  Devsim sim(c);
  ASSERT_TRUE(sim.start().ok());
  expect_each_answers_its_host(sim, kDevices);
  EXPECT_TRUE(sim.problems().empty());
}

// The extra port is listed first and the devices follow in order. Stopping takes out the devices'
// entries but leaves the extra one.
TEST_F(DevsimTest, SeveralDevicesShareThePortList) {
  Config c;
  // The first device never answers, which must not keep the second from serving its host. The
  // differing product id shows that identifiers belong to a single device.
  c.devices = {DeviceConfig{.silent = true}, DeviceConfig{.vid = "0483", .pid = "5741"}};
  c.extra_ports = {{"/dev/ttyS0", false, "", ""}};
  c.ports_file = ports_file();
  Devsim sim(c);
  ASSERT_TRUE(sim.start().ok());
  EXPECT_EQ(
      listed(ports_file()),
      (std::vector<PortInfo>{{"/dev/ttyS0", false, "", ""},
                             {sim.slave_path(0), true, "0483", "5740", "1-1", "DEVSIM0001"},
                             {sim.slave_path(1), true, "0483", "5741", "1-2", "DEVSIM0002"}}));
  Host h(sim.slave_path(1));
  h.send({'\n'});
  EXPECT_EQ(h.read(8), kMainPrompt);
  sim.stop();
  EXPECT_EQ(listed(ports_file()), (std::vector<PortInfo>{{"/dev/ttyS0", false, "", ""}}));
}

TEST_F(DevsimTest, DevicesAreListedWithTheirLocationAndSerial) {
  const std::string odd = "\x1b[31m\xff\xfe ok\r";  // an escape sequence and invalid UTF-8
  Config c;
  // A field left unset gets a default from the device's position, while an empty one stays empty.
  // The fourth device therefore keeps DEVSIM0004 although its location is given.
  c.devices = {DeviceConfig{}, DeviceConfig{.serial = ""},
               DeviceConfig{.location = "", .serial = odd}, DeviceConfig{.location = "3-1.4"}};
  c.ports_file = ports_file();
  Devsim sim(c);
  ASSERT_TRUE(sim.start().ok());
  // The port list carries the odd serial byte for byte; the summary below is where it is escaped.
  EXPECT_EQ(
      listed(ports_file()),
      (std::vector<PortInfo>{{sim.slave_path(0), true, "0483", "5740", "1-1", "DEVSIM0001"},
                             {sim.slave_path(1), true, "0483", "5740", "1-2", ""},
                             {sim.slave_path(2), true, "0483", "5740", "", odd},
                             {sim.slave_path(3), true, "0483", "5740", "3-1.4", "DEVSIM0004"}}));
  EXPECT_EQ(sim.serial(2), odd);
  sim.stop();
  const std::string summary = sim.summary(nullptr);
  // Bytes that could upset a terminal are written as \xNN, so the carriage return at the end of
  // the serial becomes \x0d, while the space and the letters stay as they are.
  for (const char* header : {"device 1 (USB 0483:5740 at 1-1, serial DEVSIM0001), started as",
                             "device 2 (USB 0483:5740 at 1-2, no serial), started as",
                             "device 3 (USB 0483:5740 at an unknown location, serial "
                             "\\x1b[31m\\xff\\xfe ok\\x0d), started as",
                             "device 4 (USB 0483:5740 at 3-1.4, serial DEVSIM0004), started as"}) {
    EXPECT_NE(summary.find(header), std::string::npos) << header << "\n" << summary;
  }
}

// The number at the end grows by (unit - 1) * step: DEVSIM0016 as unit 32 with step 16 gives 16 +
// 31 * 16 = 512. Leading zeros keep the width, and a number that outgrows it gets longer, as SN99
// becomes SN100. A text without digits gets "-" and the unit from the second unit on, and an empty
// one stays empty.
TEST(UnitSerial, TheNextUnitsNumberIsTheDeviceCountOn) {
  const struct {
    const char* first;
    int unit;
    // With the device count as the step, places do not take each other's numbers: of two devices,
    // the first gets 1, 3, 5 and the second 2, 4, 6.
    size_t step;
    const char* want;
  } cases[] = {
      {"DEVSIM0001", 1, 16, "DEVSIM0001"},
      {"DEVSIM0001", 2, 16, "DEVSIM0017"},
      {"DEVSIM0016", 32, 16, "DEVSIM0512"},
      {"DEVSIM0003", 2, 1, "DEVSIM0004"},
      {"SN99", 2, 1, "SN100"},
      {"7", 3, 5, "17"},
      {"ABC", 1, 4, "ABC"},
      {"ABC", 3, 4, "ABC-3"},
      {"", 5, 4, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unit_serial(c.first, c.unit, c.step), c.want)
        << c.first << " unit " << c.unit << " step " << c.step;
  }
}

// Each unit vanishes once updated; the next comes to the same place after the gap, with its
// own serial number and fresh records; the last one stays away.
TEST_F(DevsimTest, UnitsComeInTurnAtOnePlaceEachWithTheNextSerial) {
  constexpr double kGap = 0.3;
  // Starting in the updater lets the test send the switch frame straight away, with no restart
  // before it.
  DeviceConfig dev{.start = Program::kUpdater, .restart_delay = 0.05};
  dev.units = 3;
  dev.unit_gap = kGap;
  dev.after_done = AfterDone::kVanish;  // for the last unit; the others vanish anyway
  Devsim& sim = start(dev, 2);
  const char* serials[] = {"DEVSIM0001", "DEVSIM0003", "DEVSIM0005"};
  // Reads the list anew at each call; nothing is returned in the gap between two units.
  auto at_first_place = [&]() -> std::optional<PortInfo> {
    for (const PortInfo& p : listed(ports_file())) {
      if (p.location == "1-1") return p;
    }
    return std::nullopt;
  };
  Clock::time_point gone_at{};
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(serials[k]);
    ASSERT_TRUE(sim.wait_for([&] { return at_first_place().has_value(); }, 5));
    if (k > 0) {
      // Seen gone a little after it went: half the gap is a bound that a late look keeps.
      EXPECT_GE(Clock::now() - gone_at, std::chrono::duration<double>(kGap / 2));
    }
    EXPECT_EQ(at_first_place()->serial, serials[k]);
    EXPECT_EQ(sim.unit(0), k + 1);
    EXPECT_EQ(sim.serial(0), serials[k]);
    // The place is not through while its present unit is still being served, and this goes for the
    // last unit too.
    EXPECT_FALSE(sim.through(0));
    {
      Host h(at_first_place()->path);
      h.send({'\n'});
      EXPECT_EQ(h.read(8), kUpdPrompt) << "a new unit starts in its first program";
      h.send({0xAA, 0x55, 0x5A});
      // The host still has the port open here, so the unit leaves without waiting for its host to
      // close.
      ASSERT_TRUE(sim.wait_for([&] { return !at_first_place(); }, 5));
      gone_at = Clock::now();
    }
    // Asked inside the gap, while the place still answers for the unit that just left. The
    // connections of the units before it must not be counted in.
    EXPECT_EQ(sim.connections(0).size(), 1u) << "the records are the unit's own";
  }
  ASSERT_TRUE(sim.wait_for([&] { return sim.vanished(0); }, 5));
  // Vanishing for good is enough to be through, though no section ever arrived.
  EXPECT_TRUE(sim.through(0));
  EXPECT_FALSE(sim.through(1));
  // This is 0.6 s, twice the gap, so a fourth unit would have appeared by now.
  std::this_thread::sleep_for(std::chrono::duration<double>(kGap + 0.3));
  EXPECT_FALSE(at_first_place()) << "the last unit never comes back";
  ASSERT_EQ(listed(ports_file()).size(), 1u);
  EXPECT_EQ(listed(ports_file())[0].serial, "DEVSIM0002") << "the other place is left alone";
  // Holds the units before the present one; the third is still reached through the calls that take
  // a device index.
  const std::vector<UnitRecord> earlier = sim.earlier_units(0);
  ASSERT_EQ(earlier.size(), 2u);
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(earlier[k].unit, k + 1);
    EXPECT_EQ(earlier[k].serial, serials[k]);
    EXPECT_FALSE(earlier[k].finished) << "a switch frame alone finishes no unit";
  }
  const std::string summary = sim.summary(nullptr);
  for (const std::string line :
       {"device 1 (USB 0483:5740 at 1-1, serial DEVSIM0005), unit 3 of 3, started as updater: ",
        "  earlier unit 1 (serial DEVSIM0001): 0 restarts, not finished; fwupdater not received, "
        "main code not received, fpga core not received\n",
        "  earlier unit 2 (serial DEVSIM0003): "}) {
    EXPECT_NE(summary.find(line), std::string::npos) << line << "\n" << summary;
  }
}

TEST_F(DevsimTest, ADeviceAppearsLaterAndAnotherVanishesForGood) {
  constexpr double kLater = 1.0;
  Config c;
  c.devices = {DeviceConfig{.restart_delay = 0.05}, DeviceConfig{.appear_after = kLater}};
  // Makes one default fault for parse_vanish to fill in place.
  c.devices[0].faults.resize(1);
  ASSERT_TRUE(parse_vanish("prompt", c.devices[0].faults[0]).ok());
  c.ports_file = ports_file();
  Devsim sim(c);
  // Taken before the start, so the time measured from here is never shorter than the device's own
  // delay, and the lower bound checked below holds on a slow machine too.
  const auto t0 = Clock::now();
  ASSERT_TRUE(sim.start().ok());
  const std::vector<PortInfo> before = listed(ports_file());
  const std::string late_path = sim.slave_path(1);
  // Only a run that read both in time can tell (a noisy machine may have taken longer).
  if (Clock::now() - t0 < std::chrono::duration<double>(kLater)) {
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].location, "1-1");
    EXPECT_EQ(late_path, "");
  }
  ASSERT_TRUE(sim.wait_for([&] { return listed(ports_file()).size() == 2; }, kLater + 5));
  EXPECT_GE(Clock::now() - t0, std::chrono::duration<double>(kLater));
  // The list keeps device order, so the late device comes second.
  const PortInfo appeared = listed(ports_file())[1];
  EXPECT_EQ(appeared, (PortInfo{appeared.path, true, "0483", "5740", "1-2", "DEVSIM0002"}));
  {
    Host late(appeared.path);
    late.send({'\n'});
    EXPECT_EQ(late.read(8), kMainPrompt);
  }
  Host h(sim.slave_path(0));
  h.send({'\n'});
  // The fault replaces the prompt by vanishing, so not even its first byte arrives.
  EXPECT_EQ(h.read(1), Bytes{});
  ASSERT_TRUE(sim.wait_for([&] { return sim.vanished(0); }, 5));
  // Six times the restart delay of 0.05 s: a device that was merely restarting would be listed
  // again by now.
  std::this_thread::sleep_for(300ms);
  const std::vector<PortInfo> after = listed(ports_file());
  ASSERT_EQ(after.size(), 1u) << "the vanished device never comes back";
  EXPECT_EQ(after[0].location, "1-2");
}

}  // namespace
}  // namespace fwu::devsim::test
