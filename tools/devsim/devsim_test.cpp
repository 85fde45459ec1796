/*
 * Runs the device simulator against a plain host on pseudo-terminals and checks both ends: the
 * bytes the host gets back, and what the simulator reports and writes to its port list. Most tests
 * start a simulator through the fixture, open the path it names, exchange bytes, and poll with
 * wait_for, because the devices act on their own time. Tests that expect nothing to happen wait
 * for a fixed time instead. Further tests call the syntax parsers and the serial numbering
 * directly, or run the devsim program as a child and judge its exit status and printed text.
 */
#include "tools/devsim/devsim.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/child_process.h"
#include "base/descriptors.h"
#include "base/unique_fd.h"
#include "image/pack.h"
#include "serial_link/port_list.h"
#include "serial_link/pty.h"
#include "serial_link/tty.h"

namespace fwu {
// Found by GoogleTest for failure messages.
void PrintTo(const PortInfo& p, std::ostream* os) {
  *os << "{" << p.path << (p.usb ? " USB " + p.vid + ":" + p.pid : std::string(" not USB"))
      << " at '" << p.location << "' serial '" << p.serial << "'}";
}
}  // namespace fwu

namespace fwu::devsim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Whether `fd` has input within `ms`.
bool readable_within(int fd, int ms) {
  // wait_readable takes a point in time, so the span is turned into a deadline counted from this
  // call.
  return wait_readable(fd, Clock::now() + std::chrono::milliseconds(ms));
}

// Both prompts are 8 bytes long, which is the count the tests pass to read for one prompt and
// double for two.
const Bytes kMainPrompt = bytes_of("\r\ncmd :>");
const Bytes kUpdPrompt = bytes_of("\r\nupd :>");
const Bytes kCommand = bytes_of("fwupdater self\n");
// The line feed comes back as carriage return and line feed, so the 15 bytes of the command give
// an echo of 16.
const Bytes kEcho = bytes_of("fwupdater self\r\n");

// A plain host: the slave opened raw, with reads bounded by a time-out.
class Host {
 public:
  // A failed open leaves fd_ at -1, which ok() reports. O_NOCTTY keeps the port from becoming the
  // test's controlling terminal.
  explicit Host(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Without raw mode the terminal layer could echo, translate or hold back bytes, and the
    // comparisons byte for byte would fail.
    if (fd_ >= 0) (void)set_raw_mode(fd_);
  }
  ~Host() { close(); }
  bool ok() const { return fd_ >= 0; }
  // May be called again, as the destructor does after an explicit close: fd_ is reset, so a number
  // the system has since given to another file is not closed by mistake.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // The write must take all bytes at once. A failed ASSERT leaves send alone and not the test that
  // called it, though the test is marked as failed.
  void send(const Bytes& b) { ASSERT_EQ(::write(fd_, b.data(), b.size()), ssize_t(b.size())); }
  void send(std::initializer_list<uint8_t> b) { send(Bytes(b)); }
  // Reads until `n` bytes came or nothing more arrived for `quiet`; `ended` is set when the
  // device closed its side.
  Bytes read(size_t n, std::chrono::milliseconds quiet = 2000ms) {
    // The quiet time starts anew with each piece that arrives, so a slow answer can take longer
    // than `quiet` in all. What came before a pause or the end is still returned.
    Bytes out;
    while (out.size() < n) {
      if (!readable_within(fd_, static_cast<int>(quiet.count()))) break;
      uint8_t buf[1024];
      // Asks for no more than is still wanted, so surplus bytes stay in the port for the next read
      // to find.
      const ssize_t got = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
      // End of input and a read error both count as the device having closed. A time-out leaves
      // the loop above without setting `ended`, which is how a test tells silence from a closed
      // port.
      if (got <= 0) {
        ended = true;
        break;
      }
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
  // Stays set for the life of the Host once a read has met the end.
  bool ended = false;

 private:
  int fd_ = -1;
};

// mkdtemp replaces the X's in tmpl and creates the directory, so each test works in its own.
std::string temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "devsim_test.XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

// The call's result is not looked at: pollers may ask before the file exists and simply ask again.
std::vector<PortInfo> listed(const std::string& file) {
  std::vector<PortInfo> ports;
  list_ports_from_file(file, ports);
  return ports;
}

// Gives each test a directory of its own, holding the port list and the records, and keeps one
// simulator at a time. The helpers play the host's side of a session and report failures through
// fatal assertions, so callers wrap them in ASSERT_NO_FATAL_FAILURE to stop as well.
class DevsimTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temp_dir(); }
  void TearDown() override {
    // The simulator goes first because it keeps its port list and records in the directory removed
    // next.
    sim_.reset();
    std::filesystem::remove_all(dir_);
  }
  Devsim& start(DeviceConfig dev = {}, size_t copies = 1) {
    Config c;
    // The copies share one configuration; where it names no location or serial number, the
    // simulator tells them apart by their position, as in 1-1 and 1-2.
    c.devices.assign(copies, dev);
    c.ports_file = ports_file();
    c.record_dir = dir_ + "/rec";
    // The assignment destroys an earlier simulator before the new one starts, so the two do not
    // write the same port list at once. A reference from an earlier start() is invalid from here
    // on.
    sim_ = std::make_unique<Devsim>(c);
    Error e = sim_->start();
    // EXPECT and not ASSERT, as the function has to return a reference.
    EXPECT_TRUE(e.ok()) << e.text();
    return *sim_;
  }
  std::string ports_file() const { return dir_ + "/ports"; }
  // Sends the main-application command and the start code, as the host opens a session.
  void open_session(Host& h) {
    h.send(kCommand);
    // Waiting for the whole echo before the start code keeps the two answers apart.
    ASSERT_EQ(h.read(16), kEcho);
    h.send({0x01});
    ASSERT_EQ(h.read(1), Bytes{0x02});
  }
  // Sends `payload` in frames as the host cuts it: 512-byte blocks, the last one shorter.
  void send_blocks(Host& h, const Bytes& payload) {
    for (size_t pos = 0; pos < payload.size(); pos += 512) {
      const size_t n = std::min<size_t>(512, payload.size() - pos);
      h.send({0x1D});
      // The count is in whole words and rounds down: 512 bytes give 128, 6 give 1, and anything
      // under 4 gives 0.
      h.send({static_cast<uint8_t>(n / 4)});
      h.send(Bytes(payload.begin() + pos, payload.begin() + pos + n));
      // The next block waits for this answer, so the device has to settle where a block ends
      // without seeing what follows it.
      ASSERT_EQ(h.read(1), Bytes{0x1E}) << "block at " << pos;
    }
  }

  std::string dir_;
  // Replaced by each start() and emptied by TearDown, or earlier by a test that must stop the
  // device itself.
  std::unique_ptr<Devsim> sim_;
};

// Byte i is seed + 7i modulo 256, so pattern(3, 3) is 3, 10, 17. As 7 is odd, the values repeat
// only after 256 bytes, and a lost or shifted byte shows up in a comparison.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

TEST_F(DevsimTest, EachLineFeedIsAnsweredWithTheProgramsPrompt) {
  // Each round replaces the simulator; the round's Host is closed by then, as it goes out of scope
  // at the end of the loop body.
  for (auto [program, prompt] :
       {std::pair{Program::kMainApp, kMainPrompt}, std::pair{Program::kUpdater, kUpdPrompt}}) {
    Devsim& sim = start({.start = program});
    Host h(sim.slave_path());
    ASSERT_TRUE(h.ok());
    h.send({'\n', '\n'});
    // Two line feeds sent together must give two complete prompts, one after the other.
    Bytes two = prompt;
    two.insert(two.end(), prompt.begin(), prompt.end());
    EXPECT_EQ(h.read(16), two);
    EXPECT_EQ(h.read(1, 200ms), Bytes{}) << "nothing beyond the prompts";
  }
}

TEST_F(DevsimTest, CommandIsEchoedWithoutAPromptAndSurvivesTheHostReopening) {
  Devsim& sim = start();
  {
    Host h(sim.slave_path());
    // Half a command without its line feed, after which the host closes the port.
    h.send(bytes_of("fwupdater "));
  }
  // The device keeps its input across the host's close and reopen: the line goes on.
  Host h(sim.slave_path());
  h.send(bytes_of("self\n"));
  // The echo must hold the whole command, including the part sent through the earlier opening.
  EXPECT_EQ(h.read(16), kEcho);
  EXPECT_EQ(h.read(1, 300ms), Bytes{}) << "the command's line feed asks for no prompt";
}

TEST_F(DevsimTest, BlocksTakeTheBytesBeyondTheirWordCount) {
  struct Case {
    size_t length;
    uint8_t tag_seed;
  };
  // The lengths cover a remainder beyond one word (6), blocks under a word with count 0 (1 and 3),
  // a full block followed by a single byte (513), two full blocks and a remainder (1030), and a
  // section that is a tag alone (0).
  for (Case c : {Case{6, 1}, Case{1, 2}, Case{3, 3}, Case{513, 4}, Case{1030, 5}, Case{0, 6}}) {
    SCOPED_TRACE(c.length);
    Devsim& sim = start({.restart_delay = 0.05});
    Host h(sim.slave_path());
    ASSERT_NO_FATAL_FAILURE(open_session(h));
    // The cast keeps the low byte of the length as seed: 513 gives 1 and 1030 gives 6.
    const Bytes payload = pattern(c.length, static_cast<uint8_t>(c.length));
    ASSERT_NO_FATAL_FAILURE(send_blocks(h, payload));
    const Bytes tag = pattern(16, c.tag_seed);
    h.send({0x11});
    h.send(tag);
    // The answer to the tag is awaited before the record is read, because until then the device
    // may still be taking the section in.
    EXPECT_EQ(h.read(1), Bytes{0x12});
    const SectionRecord rec = sim.section(Section::kFwupdater);
    EXPECT_TRUE(rec.complete);
    EXPECT_EQ(rec.data, payload);
    EXPECT_EQ(rec.tag, tag);
  }
}

TEST_F(DevsimTest, EndCodeRestartsOnANewPortInTheUpdater) {
  // Half a second between the ports leaves the polls below time to see the list empty.
  Devsim& sim = start({.restart_delay = 0.5});
  const std::string first = sim.slave_path();
  ASSERT_EQ(listed(ports_file()),
            (std::vector<PortInfo>{{first, true, "0483", "5740", "1-1", "DEVSIM0001"}}));
  Host h(first);
  ASSERT_NO_FATAL_FAILURE(open_session(h));
  // A tag with no blocks before it is enough to complete the section, which keeps the session
  // short.
  h.send({0x11});
  h.send(pattern(16, 9));
  ASSERT_EQ(h.read(1), Bytes{0x12});
  h.send({0x0F});
  // No answer follows the end code; the read ends because the device closes its side, which
  // `ended` confirms.
  EXPECT_EQ(h.read(1), Bytes{});
  EXPECT_TRUE(h.ended) << "the host reads the end of input";
  ASSERT_TRUE(sim.wait_for([&] { return sim.restarts() == 1; }, 5));
  EXPECT_TRUE(sim.wait_for([&] { return listed(ports_file()).empty(); }, 5));
  ASSERT_TRUE(sim.wait_for([&] { return !listed(ports_file()).empty(); }, 5));
  const std::vector<PortInfo> now = listed(ports_file());
  ASSERT_EQ(now.size(), 1u);
  // Holds because h still has the old port open, so the system cannot give its name to the new
  // one. That is why h is closed only further down.
  EXPECT_NE(now[0].path, first);
  // The device lists its port before it names it in slave_path.
  EXPECT_TRUE(sim.wait_for([&] { return sim.slave_path() == now[0].path; }, 5));
  EXPECT_EQ(now[0], (PortInfo{now[0].path, true, "0483", "5740", "1-1", "DEVSIM0001"}))
      << "the same place and serial after a restart";
  h.close();
  Host again(now[0].path);
  again.send({'\n'});
  EXPECT_EQ(again.read(8), kUpdPrompt);
  // The switch frame, which the updater takes without blocks or tags before it.
  again.send({0xAA, 0x55, 0x5A});
  EXPECT_TRUE(sim.wait_for([&] { return sim.done(); }, 5));
  // One connection for each program so far; the next restart is still half a second away. The
  // second holds exactly what `again` sent.
  EXPECT_EQ(sim.connections().size(), 2u);
  EXPECT_EQ(sim.connections()[1], (Bytes{'\n', 0xAA, 0x55, 0x5A}));
}

TEST_F(DevsimTest, FaultsFireWhereAsked) {
  struct Case {
    const char* fault;
    Bytes second_ack;  // the answer to the second block
  };
  // The second case counts blocks within fwupdater. The third names a section this session does
  // not send, so it must not fire. The last has no number and delays every block.
  for (const Case& c :
       {Case{"block-ack:2=none", {}}, Case{"block-ack:fwupdater:2=wrong:07", {7}},
        Case{"block-ack:maincode:2=none", {0x1E}}, Case{"block=delay:0.3", {0x1E}}}) {
    SCOPED_TRACE(c.fault);
    DeviceConfig dev;
    dev.faults.resize(1);
    ASSERT_TRUE(parse_fault(c.fault, dev.faults[0]).ok());
    Devsim& sim = start(dev);
    Host h(sim.slave_path());
    ASSERT_NO_FATAL_FAILURE(open_session(h));
    // A block of one word: marker, count 1, four bytes.
    const Bytes frame = {0x1D, 0x01, 1, 2, 3, 4};
    const auto t0 = Clock::now();
    h.send(frame);
    EXPECT_EQ(h.read(1), Bytes{0x1E});
    h.send(frame);
    EXPECT_EQ(h.read(1, 1000ms), c.second_ack);
    // A case whose second answer is still 0x1E has a fault that did not fire or merely delayed,
    // and the report must not call either one fired.
    const bool fatal = c.second_ack != Bytes{0x1E};
    EXPECT_EQ(sim.fault_report().fired, fatal);
    if (std::string(c.fault).find("delay") != std::string::npos) {
      // Two blocks, each delayed by 0.3 s, add up to at least 0.6 s.
      EXPECT_GE(Clock::now() - t0, 600ms);
    }
    // One more byte after the fault. Where no fault broke the session off, it is just the start of
    // a tag that the test does not finish.
    h.send({0x11});
    if (fatal) {
      EXPECT_TRUE(sim.wait_for([&] { return sim.fault_report().bytes_after == 1; }, 5))
          << "a byte after the fault is counted";
    }
  }
}

TEST_F(DevsimTest, VanishingHalfwayThroughABlockClosesForGood) {
  DeviceConfig dev{.restart_delay = 0.05};
  dev.faults.resize(1);
  ASSERT_TRUE(parse_vanish("block:2:half", dev.faults[0]).ok());
  Devsim& sim = start(dev);
  Host h(sim.slave_path());
  ASSERT_NO_FATAL_FAILURE(open_session(h));
  ASSERT_NO_FATAL_FAILURE(send_blocks(h, pattern(512, 1)));
  // 0x80 is 128 words, a full block of 512 bytes.
  h.send({0x1D, 0x80});
  // The whole block is sent, but the device must stop after 256 of its bytes; the section's size
  // below shows that the rest was not taken.
  h.send(pattern(512, 2));
  EXPECT_EQ(h.read(1), Bytes{});
  EXPECT_TRUE(h.ended);
  EXPECT_TRUE(sim.wait_for([&] { return listed(ports_file()).empty(); }, 5));
  EXPECT_EQ(sim.slave_path(), "");
  EXPECT_EQ(sim.section(Section::kFwupdater).data.size(), 512u + 256u);
  // The short form given to parse_vanish is reported in the full fault syntax.
  EXPECT_EQ(sim.fault_report().fault, "block-ack:2=vanish-half");
  // Six times the restart delay, so a device that wrongly came back would be listed by now.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(listed(ports_file()).empty()) << "it never comes back";
  EXPECT_EQ(sim.restarts(), 0);
}

TEST_F(DevsimTest, PromptStylesShapeTheAnswer) {
  struct Case {
    const char* style;
    Bytes answer;
  };
  // The first five bytes of the prompt: carriage return, line feed and "cmd".
  const Bytes partial(kMainPrompt.begin(), kMainPrompt.begin() + 5);
  for (const Case& c :
       {Case{"upper", bytes_of("\r\nCMD :>")}, Case{"echo-lf", bytes_of("\n\r\ncmd :>")},
        Case{"partial:5", partial}, Case{"extra", bytes_of("\r\ncmd :> extra\r\n")},
        Case{"slow:0.05", kMainPrompt}}) {
    SCOPED_TRACE(c.style);
    DeviceConfig dev;
    ASSERT_TRUE(parse_prompt(c.style, dev.prompt).ok());
    Devsim& sim = start(dev);
    Host h(sim.slave_path());
    const auto t0 = Clock::now();
    h.send({'\n'});
    // Asks for more than any of these answers holds, so surplus bytes would show; the read ends
    // after 300 ms of quiet.
    EXPECT_EQ(h.read(32, 300ms), c.answer);
    if (c.style == std::string("slow:0.05")) {
      // The gap lies between bytes: 8 bytes have 7 gaps, and 7 times 50 ms is 350 ms. Each gap is
      // shorter than the quiet time, so the read does not break off midway.
      EXPECT_GE(Clock::now() - t0, 350ms);
    }
  }
}

// The first line feed waits; one sent behind it is answered right after it, as a busy program
// catches up; later ones at once.
TEST_F(DevsimTest, ALatePromptHoldsUpWhatCameBehindItsLineFeed) {
  DeviceConfig dev;
  ASSERT_TRUE(parse_prompt("late:0.4", dev.prompt).ok());
  Devsim& sim = start(dev);
  Host h(sim.slave_path());
  h.send({'\n', '\n'});
  // 200 ms is half the delay. A second, undelayed prompt for the line feed behind the first would
  // show up here.
  EXPECT_EQ(h.read(16, 200ms), Bytes{}) << "answered before its time";
  Bytes two = kMainPrompt;
  two.insert(two.end(), kMainPrompt.begin(), kMainPrompt.end());
  EXPECT_EQ(h.read(16), two);
  const auto t0 = Clock::now();
  h.send({'\n'});
  EXPECT_EQ(h.read(8), kMainPrompt);
  // Less than the 400 ms a late prompt would take.
  EXPECT_LT(Clock::now() - t0, 350ms) << "only the connection's first prompt is late";
}

TEST_F(DevsimTest, AnswersWhileTheHostsPortIsClosedAreLost) {
  DeviceConfig dev;
  dev.faults.resize(1);
  // The delay puts the echo after the host's close, which follows the send at once.
  ASSERT_TRUE(parse_fault("echo=delay:0.2", dev.faults[0]).ok());
  Devsim& sim = start(dev);
  {
    Host h(sim.slave_path());
    h.send(kCommand);
  }
  // The echo was due at about 0.2 s; by 0.5 s it has been given to a closed port. The new opening
  // must not find it waiting.
  std::this_thread::sleep_for(500ms);
  Host h(sim.slave_path());
  EXPECT_EQ(h.read(16, 300ms), Bytes{});
}

TEST_F(DevsimTest, SilentReadsButNeverAnswersAndFloodNeverPauses) {
  {
    // The inner scope closes this host before the next start() takes its simulator away.
    Devsim& sim = start({.silent = true});
    Host h(sim.slave_path());
    h.send({'\n'});
    EXPECT_EQ(h.read(1, 300ms), Bytes{});
    // Shows that the silent device did read the line feed, since a device that ignored its input
    // would look the same to the host.
    EXPECT_TRUE(sim.wait_for([&] { return sim.connections()[0] == Bytes{'\n'}; }, 2));
  }
  Devsim& sim = start({.flood = true});
  Host h(sim.slave_path());
  const auto t0 = Clock::now();
  size_t total = 0;
  while (Clock::now() - t0 < 500ms) {
    // May return less than 4096 bytes when a pause cuts it short; nothing at all means 300 ms
    // without a byte, or a closed port.
    const Bytes got = h.read(4096, 300ms);
    ASSERT_FALSE(got.empty()) << "a pause of 300 ms after " << total << " bytes";
    total += got.size();
  }
}

// As many devices as --devices gives, each answering its host, and again once the host closed
// the port and came back (its return is noticed without any input to wait for).
TEST_F(DevsimTest, TwoHundredFiftySixDevicesServeTheirHostsAcrossReopens) {
  // The largest number that --devices accepts.
  constexpr size_t kDevices = 256;
  Devsim& sim = start({}, kDevices);
  ASSERT_EQ(sim.device_count(), kDevices);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    std::vector<std::unique_ptr<Host>> hosts;
    // Every host sends before any answer is read, so the devices have to serve their ports side by
    // side and not in turn.
    for (size_t d = 0; d < kDevices; ++d) {
      hosts.push_back(std::make_unique<Host>(sim.slave_path(d)));
      ASSERT_TRUE(hosts.back()->ok()) << "device " << d + 1;
      hosts.back()->send({'\n'});
    }
    for (size_t d = 0; d < kDevices; ++d) {
      ASSERT_EQ(hosts[d]->read(kMainPrompt.size(), 5000ms), kMainPrompt) << "device " << d + 1;
    }
    hosts.clear();
    // Gives the devices time to notice that their hosts are gone before the second round opens the
    // ports again.
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_TRUE(sim.problems().empty());
}

TEST_F(DevsimTest, SeveralDevicesShareThePortList) {
  Config c;
  // Two different devices, which the fixture's start() cannot give, so the test builds its own
  // simulator. The silent first device must not hold up the second.
  c.devices = {DeviceConfig{.silent = true}, DeviceConfig{.vid = "0483", .pid = "5741"}};
  c.extra_ports = {{"/dev/ttyS0", false, "", ""}};
  c.ports_file = ports_file();
  Devsim sim(c);
  ASSERT_TRUE(sim.start().ok());
  // Extra ports come first, then the devices in their order. Location and serial number follow
  // from the position: the second device gets 1-2 and DEVSIM0002.
  EXPECT_EQ(
      listed(ports_file()),
      (std::vector<PortInfo>{{"/dev/ttyS0", false, "", ""},
                             {sim.slave_path(0), true, "0483", "5740", "1-1", "DEVSIM0001"},
                             {sim.slave_path(1), true, "0483", "5741", "1-2", "DEVSIM0002"}}));
  Host h(sim.slave_path(1));
  h.send({'\n'});
  EXPECT_EQ(h.read(8), kMainPrompt);
  sim.stop();
  // Stopping takes the devices off the list but leaves the extra port on it.
  EXPECT_EQ(listed(ports_file()), (std::vector<PortInfo>{{"/dev/ttyS0", false, "", ""}}));
}

TEST_F(DevsimTest, DevicesAreListedWithTheirLocationAndSerial) {
  const std::string odd = "\x1b[31m\xff\xfe ok\r";  // an escape sequence and invalid UTF-8
  Config c;
  // An empty serial or location is kept as empty and not replaced by the default. The fourth
  // device still gets DEVSIM0004, as positions are counted and not names handed out.
  c.devices = {DeviceConfig{}, DeviceConfig{.serial = ""},
               DeviceConfig{.location = "", .serial = odd}, DeviceConfig{.location = "3-1.4"}};
  c.ports_file = ports_file();
  Devsim sim(c);
  ASSERT_TRUE(sim.start().ok());
  EXPECT_EQ(
      listed(ports_file()),
      (std::vector<PortInfo>{{sim.slave_path(0), true, "0483", "5740", "1-1", "DEVSIM0001"},
                             {sim.slave_path(1), true, "0483", "5740", "1-2", ""},
                             {sim.slave_path(2), true, "0483", "5740", "", odd},
                             {sim.slave_path(3), true, "0483", "5740", "3-1.4", "DEVSIM0004"}}));
  // The serial number passes through the port list and this call unchanged. The summary below
  // writes its unprintable bytes as \x and two hex digits, so they do not reach a terminal as they
  // are.
  EXPECT_EQ(sim.serial(2), odd);
  sim.stop();
  // No image is given, so the summary has nothing to compare the sections with.
  const std::string summary = sim.summary(nullptr);
  for (const char* header : {"device 1 (USB 0483:5740 at 1-1, serial DEVSIM0001), started as",
                             "device 2 (USB 0483:5740 at 1-2, no serial), started as",
                             "device 3 (USB 0483:5740 at an unknown location, serial "
                             "\\x1b[31m\\xff\\xfe ok\\x0d), started as",
                             "device 4 (USB 0483:5740 at 3-1.4, serial DEVSIM0004), started as"}) {
    EXPECT_NE(summary.find(header), std::string::npos) << header << "\n" << summary;
  }
}

TEST_F(DevsimTest, AfterTheSwitchFrameItRestartsOnceMoreOrVanishesForGood) {
  for (AfterDone after : {AfterDone::kRestart, AfterDone::kVanish}) {
    SCOPED_TRACE(after == AfterDone::kRestart ? "restart" : "vanish");
    DeviceConfig dev{.start = Program::kUpdater, .restart_delay = 0.1};
    dev.after_done = after;
    // The second device gets no input; its entry must stay the same whatever the first one does.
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
      // Two entries again means that the first device is back beside the untouched one.
      ASSERT_TRUE(sim.wait_for([&] { return listed(ports_file()).size() == 2; }, 5));
      EXPECT_EQ(sim.connections(0).size(), 2u);
      const std::vector<PortInfo> now = listed(ports_file());
      // The path may be the old one again: the host closed it, and the system reuses numbers.
      EXPECT_EQ(now[0], (PortInfo{now[0].path, true, "0483", "5740", "1-1", "DEVSIM0001"}))
          << "the same place and serial after a restart";
      EXPECT_EQ(now[1], other);
      Host h(now[0].path);
      h.send({'\n'});
      // The main application's prompt shows that the switch frame changed the program and did not
      // just reopen the port.
      EXPECT_EQ(h.read(8), kMainPrompt);
      EXPECT_FALSE(sim.vanished(0));
    } else {
      ASSERT_TRUE(sim.wait_for([&] { return sim.vanished(0); }, 5));
      // Four times the restart delay, long enough for a wrong return to show.
      std::this_thread::sleep_for(400ms);
      EXPECT_EQ(sim.restarts(0), 0);
      EXPECT_EQ(listed(ports_file()), std::vector<PortInfo>{other}) << "it never comes back";
      EXPECT_EQ(sim.slave_path(0), "");
    }
  }
}

// The serial number's trailing number grows by (unit - 1) * step: DEVSIM0016 at unit 32 and step
// 16 becomes 16 + 31 * 16 = 512. Leading zeros keep the width, and 99 may grow to 100. Without
// digits, later units get a suffix such as -3, and an empty serial number stays empty.
TEST(UnitSerial, TheNextUnitsNumberIsTheDeviceCountOn) {
  const struct {
    const char* first;
    int unit;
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
  DeviceConfig dev{.start = Program::kUpdater, .restart_delay = 0.05};
  dev.units = 3;
  dev.unit_gap = kGap;
  dev.after_done = AfterDone::kVanish;  // for the last unit; the others vanish anyway
  Devsim& sim = start(dev, 2);
  // With two devices the numbers move on by two: this place gets 1, 3 and 5, and the other one
  // starts at 2.
  const char* serials[] = {"DEVSIM0001", "DEVSIM0003", "DEVSIM0005"};
  // Looks a unit up by its place, since path and serial number change with each unit. Empty during
  // the gap between two units.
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
    // Units are counted from 1.
    EXPECT_EQ(sim.unit(0), k + 1);
    EXPECT_EQ(sim.serial(0), serials[k]);
    EXPECT_FALSE(sim.through(0));
    {
      Host h(at_first_place()->path);
      h.send({'\n'});
      EXPECT_EQ(h.read(8), kUpdPrompt) << "a new unit starts in its first program";
      h.send({0xAA, 0x55, 0x5A});
      // Waits for the unit's departure with the host still open, so gone_at is taken soon after
      // it.
      ASSERT_TRUE(sim.wait_for([&] { return !at_first_place(); }, 5));
      gone_at = Clock::now();
    }
    // Read in the gap, while the records still belong to the unit that has just left.
    EXPECT_EQ(sim.connections(0).size(), 1u) << "the records are the unit's own";
  }
  ASSERT_TRUE(sim.wait_for([&] { return sim.vanished(0); }, 5));
  // A place is through when its last unit has gone. The second device was given no update, so it
  // still has its first unit.
  EXPECT_TRUE(sim.through(0));
  EXPECT_FALSE(sim.through(1));
  // Longer than the gap by 0.3 s, so a fourth unit would have been listed by now.
  std::this_thread::sleep_for(std::chrono::duration<double>(kGap + 0.3));
  EXPECT_FALSE(at_first_place()) << "the last unit never comes back";
  ASSERT_EQ(listed(ports_file()).size(), 1u);
  EXPECT_EQ(listed(ports_file())[0].serial, "DEVSIM0002") << "the other place is left alone";
  // Holds the units before the current one; the third is still the device's own record, which the
  // summary's header line describes.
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
  c.devices[0].faults.resize(1);
  // A vanish point without a number: the device leaves when it would give its first prompt.
  ASSERT_TRUE(parse_vanish("prompt", c.devices[0].faults[0]).ok());
  c.ports_file = ports_file();
  Devsim sim(c);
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
  // The second entry can only be the late device, as the first one stays listed until it gets a
  // line feed.
  ASSERT_TRUE(sim.wait_for([&] { return listed(ports_file()).size() == 2; }, kLater + 5));
  EXPECT_GE(Clock::now() - t0, std::chrono::duration<double>(kLater));
  const PortInfo appeared = listed(ports_file())[1];
  // Place and serial number come from the device's position in the configuration and not from the
  // time it appeared.
  EXPECT_EQ(appeared, (PortInfo{appeared.path, true, "0483", "5740", "1-2", "DEVSIM0002"}));
  {
    Host late(appeared.path);
    late.send({'\n'});
    EXPECT_EQ(late.read(8), kMainPrompt);
  }
  Host h(sim.slave_path(0));
  h.send({'\n'});
  // Nothing comes back: the device goes away in place of answering.
  EXPECT_EQ(h.read(1), Bytes{});
  ASSERT_TRUE(sim.wait_for([&] { return sim.vanished(0); }, 5));
  std::this_thread::sleep_for(300ms);
  const std::vector<PortInfo> after = listed(ports_file());
  ASSERT_EQ(after.size(), 1u) << "the vanished device never comes back";
  EXPECT_EQ(after[0].location, "1-2");
}

// The prompt style written back in the syntax parse_prompt takes.
std::string described(const PromptStyle& s) {
  switch (s.kind) {
    case PromptStyle::Kind::kNormal:
      return "normal";
    case PromptStyle::Kind::kUpper:
      return "upper";
    case PromptStyle::Kind::kEchoLf:
      return "echo-lf";
    case PromptStyle::Kind::kPartial:
      return "partial:" + std::to_string(s.partial);
    case PromptStyle::Kind::kSlow:
      return "slow:" + std::to_string(static_cast<int>(s.gap * 1000)) + "ms";
    case PromptStyle::Kind::kExtra:
      return "extra";
    case PromptStyle::Kind::kLate:
      return "late:" + std::to_string(static_cast<int>(s.late * 1000)) + "ms";
  }
  // Reached only when kind holds a value that has no case above.
  return "?";
}

TEST(FaultSyntax, ParsesWhatTheHelpShowsAndRejectsTheRest) {
  // Chooses the parser for a case; the first two fill a Fault, the third a PromptStyle.
  enum Grammar { kFault, kVanish, kPrompt };
  struct Case {
    Grammar grammar;
    const char* text;
    const char* described;  // empty: rejected
  };
  // An accepted text is compared in its normal form: "block" becomes "block-ack", 2.0 becomes 2,
  // and hex loses its spaces and capitals. Among the rejected are a section on an echo, half of
  // something that is not a block, block number 0, an odd count of hex digits, and partial:8,
  // which would be the whole prompt.
  for (const Case& c : {
           Case{kFault, "block-ack:3=none", "block-ack:3=none"},
           Case{kFault, "start-ack:maincode=wrong:07", "start-ack:maincode=wrong:07"},
           Case{kFault, "echo=delay:2.0", "echo=delay:2"},
           Case{kFault, "block:fpgacore:2=vanish-half", "block-ack:fpgacore:2=vanish-half"},
           Case{kFault, "reply=wrong:AA 55 ff", "reply=wrong:aa55ff"},
           Case{kFault, "prompt:2=wrong:0d0a", "prompt:2=wrong:0d0a"},
           Case{kFault, "tag-ack:fwupdater=vanish", "tag-ack:fwupdater=vanish"},
           Case{kFault, "echo=vanish-half", ""},
           Case{kFault, "echo:maincode=none", ""},
           Case{kFault, "block-ack:3", ""},
           Case{kFault, "tag-ack=wrong:", ""},
           Case{kFault, "tag-ack=wrong", ""},
           Case{kFault, "tag-ack=wrong:ABC", ""},
           Case{kFault, "end-ack=delay:-1", ""},
           Case{kFault, "end-ack=none:1", ""},
           Case{kFault, "block-ack:1:2=none", ""},
           Case{kFault, "ack=none", ""},
           Case{kVanish, "block:3:half", "block-ack:3=vanish-half"},
           Case{kVanish, "tag-ack:maincode", "tag-ack:maincode=vanish"},
           Case{kVanish, "prompt:1", "prompt:1=vanish"},
           Case{kVanish, "echo:half", ""},
           Case{kVanish, "block:0:half", ""},
           Case{kVanish, "block:2:half:half", ""},
           Case{kVanish, ":half", ""},
           Case{kVanish, "block=none", ""},
           Case{kPrompt, "upper", "upper"},
           Case{kPrompt, "partial", "partial:7"},
           Case{kPrompt, "partial:3", "partial:3"},
           Case{kPrompt, "slow:0.25", "slow:250ms"},
           Case{kPrompt, "late:0.9", "late:900ms"},
           Case{kPrompt, "late", ""},
           Case{kPrompt, "late:-1", ""},
           Case{kPrompt, "partial:8", ""},
           Case{kPrompt, "partial:", ""},
           Case{kPrompt, "slow", ""},
           Case{kPrompt, "upper:1", ""},
           Case{kPrompt, "lower", ""},
       }) {
    // Fresh for each case, so nothing parsed earlier can make a later case pass.
    Fault f;
    PromptStyle style;
    const Error e = c.grammar == kFault    ? parse_fault(c.text, f)
                    : c.grammar == kVanish ? parse_vanish(c.text, f)
                                           : parse_prompt(c.text, style);
    // A first character of 0 means an empty text, the mark for a case that must be rejected.
    EXPECT_EQ(e.ok(), *c.described != 0) << c.text << ": " << e.text();
    if (e.ok()) {
      EXPECT_EQ(c.grammar == kPrompt ? described(style) : describe(f), c.described) << c.text;
    } else {
      // A rejection has to come with a reason.
      EXPECT_FALSE(e.text().empty()) << c.text;
    }
  }
}

TEST_F(DevsimTest, OnAnExistingTtyARestartRunsTheHookAndReopensIt) {
  // The test's own pty stands in for a USB gadget: the device serves on its slave, the test
  // plays the host on the master.
  UniqueFd master_fd;
  std::string name;
  ASSERT_TRUE(open_pty(master_fd, name).ok());
  // Borrowed from master_fd, which keeps ownership.
  const int master = master_fd.get();
  DeviceConfig dev;
  dev.tty = name;
  dev.restart_delay = 0.25;
  // The variable and the redirection rely on a shell running the hook; the file it writes shows
  // that it ran and which delay it was given.
  dev.restart_hook = "echo $DEVSIM_RESTART_DELAY > " + dir_ + "/hooked";
  Devsim& sim = start(dev);
  EXPECT_EQ(sim.slave_path(), name);
  // Writes `out`, then reads until n bytes came, two seconds pass without input, or the read
  // fails. With n at 0 it just writes.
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
  // Marker and 16-byte tag go in one write; the device must not depend on getting them separately.
  EXPECT_EQ(exchange({0x11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 1),
            Bytes{0x12});
  EXPECT_EQ(exchange({0x0F}, 0), Bytes{});
  // The path is the same before and after the restart, so the count is needed to tell the new
  // opening from the old.
  ASSERT_TRUE(sim.wait_for([&] { return sim.slave_path() == name && sim.restarts() == 1; }, 5));
  EXPECT_EQ(exchange({'\n'}, 8), kUpdPrompt);
  // The new prompt has been read by now, so the device has been through its restart and the hook's
  // file can be checked.
  std::ifstream hooked(dir_ + "/hooked");
  std::string delay;
  hooked >> delay;
  EXPECT_EQ(delay, "0.25");
  // Stops the device while the test still holds the master. master_fd closes when the test
  // returns, before TearDown, and the device would otherwise lose its line while serving.
  sim_.reset();
}

// How one run of the program ended. If it could not be started, status stays at -1 and out holds
// the reason.
struct CliRun {
  int status = -1;
  std::string out;
};

// Starts the devsim program with `args`, its output and errors into `out_file`.
Error start_cli(ChildProcess& cli, const std::vector<std::string>& args,
                const std::string& out_file) {
  ChildSpec spec;
  spec.argv = {DEVSIM_BINARY};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // Output and errors share one file, so a case can look for a report or a complaint in the same
  // text.
  spec.files = {"", out_file, out_file};
  spec.dies_with_starter = true;
  return cli.start(spec);
}

CliRun wait_cli(ChildProcess& cli, const std::string& out_file) {
  // The file is read after the program has ended, when its output is complete.
  const int status = cli.wait();
  std::ifstream in(out_file);
  return {status, std::string(std::istreambuf_iterator<char>(in), {})};
}

// Runs the devsim program with `args`; with `ports` given, sends it SIGTERM once that port-list
// file lists a port.
CliRun run_cli(const std::vector<std::string>& args, const std::string& out_file,
               const std::string& ports = "") {
  ChildProcess cli;
  if (Error e = start_cli(cli, args, out_file); !e.ok()) return {-1, e.text()};
  if (!ports.empty()) {
    // After ten seconds without a port the signal is sent anyway, so the run ends and the checks
    // on its output report the failure.
    const auto limit = Clock::now() + 10s;
    while (listed(ports).empty() && Clock::now() < limit) std::this_thread::sleep_for(5ms);
    cli.signal(SIGTERM);
  }
  return wait_cli(cli, out_file);
}

TEST_F(DevsimTest, CliExitStatusTellsHowTheRunEnded) {
  const std::string out = dir_ + "/out", ports = ports_file();
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;
  };
  // Status 2 is a refused command line or image, 3 a run whose --until condition was not met in
  // time, and 0 any other end, by time limit or by signal.
  for (const Case& c : {
           Case{{"--image", dir_ + "/missing.bin"}, 2, "usage: devsim"},
           Case{{"--ports", ports, "--max-seconds", "0.2"}, 0, "fwupdater  not received"},
           Case{{"--ports", ports, "--until-done", "--max-seconds", "0.2"}, 3, "not finished"},
           Case{{"--ports", ports, "--until-all-done", "--max-seconds", "0.2"}, 3, "not finished"},
           Case{{"--ports", ports, "--usb-id", "1234:abcd"},
                0,
                "device 1 (USB 1234:abcd at 1-1, serial DEVSIM0001), started as main application: "
                "0 restarts, not finished\n"},
       }) {
    SCOPED_TRACE(c.args[0]);
    // A list left by the case before would make run_cli send its signal too early.
    std::filesystem::remove(ports);
    // This case sets no time limit, so it is the one that SIGTERM has to end.
    const bool until_signal = c.args.back() == "1234:abcd";
    const CliRun r = run_cli(c.args, out, until_signal ? ports : "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
  }
}

// A switch frame alone finishes no device: one that lacks a section is not waited out as done.
// (A whole update ending the run by itself is an end-to-end case.)
TEST_F(DevsimTest, CliUntilAllDoneWaitsForWholeUpdatesOrVanishedDevices) {
  const std::string out = dir_ + "/out", ports = ports_file();
  ChildProcess cli;
  // The options before --next-device describe two updaters, which share the location 2-1 as 2-1.1
  // and 2-1.2. Those after it shape a third device, which starts from the defaults again: main
  // application, place 1-3.
  ASSERT_TRUE(start_cli(cli,
                        {"--ports", ports, "--until-all-done", "--max-seconds", "3", "--start",
                         "updater", "--location", "2-1", "--devices", "2", "--next-device",
                         "--serial", "", "--fault", "prompt=vanish"},
                        out)
                  .ok());
  const auto limit = Clock::now() + 10s;
  while (listed(ports).size() < 3 && Clock::now() < limit) std::this_thread::sleep_for(5ms);
  const std::vector<PortInfo> at_start = listed(ports);
  ASSERT_EQ(at_start.size(), 3u);
  EXPECT_EQ(at_start[0], (PortInfo{at_start[0].path, true, "0483", "5740", "2-1.1", "DEVSIM0001"}));
  EXPECT_EQ(at_start[1], (PortInfo{at_start[1].path, true, "0483", "5740", "2-1.2", "DEVSIM0002"}));
  EXPECT_EQ(at_start[2], (PortInfo{at_start[2].path, true, "0483", "5740", "1-3", ""}));
  // Tells both updaters to start their main application although they have received no section.
  for (size_t k = 0; k < 2; ++k) {
    Host h(at_start[k].path);
    h.send({0xAA, 0x55, 0x5A});
  }
  {
    Host h(at_start[2].path);
    // The line feed sets off the third device's fault, so it vanishes; a vanished device does not
    // hold the run up.
    h.send({'\n'});
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(cli.running()) << "the switch frames finished no device";
  const CliRun r = wait_cli(cli, out);
  EXPECT_EQ(r.status, 3) << r.out;  // --max-seconds ended it
  // The restart counts are left out: the run may end between a device's switch frame and its
  // restart.
  struct Line {
    const char* head;
    const char* tail;
  };
  for (const Line& l : {
           Line{"device 1 (USB 0483:5740 at 2-1.1, serial DEVSIM0001), started as updater: ",
                "not finished (told to start its main application without all three sections)"},
           Line{"device 2 (USB 0483:5740 at 2-1.2, serial DEVSIM0002), started as updater: ",
                "not finished (told to start its main application without all three sections)"},
           Line{"device 3 (USB 0483:5740 at 1-3, no serial), started as main application: ",
                "0 restarts, vanished for good"},
       }) {
    const size_t at = r.out.find(l.head);
    ASSERT_NE(at, std::string::npos) << l.head << "\n" << r.out;
    // Cuts the report from the head to the end of its line, so that the tail is checked against
    // the same device's line.
    const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_TRUE(line.ends_with(l.tail)) << line;
  }
}

// The command line as such: what it refuses (a reason and the usage line, status 2), and that
// values may follow '=', -h asks for help, and device options apply to the device that
// --next-device added.
TEST_F(DevsimTest, CliCommandLine) {
  const std::string out = dir_ + "/out";
  const std::string over = dir_ + "/over.bin";
  // Creates an empty file, as resize_file needs an existing one. It is then stretched to 67108865
  // bytes, one more than the limit, without writing any data.
  std::ofstream(over).close();
  std::filesystem::resize_file(over, (uintmax_t{64} << 20) + 1);
  // A refused command line must end with exactly this line, after the reason.
  const std::string kUsage = "usage: devsim [options]; see devsim --help\n";
  const std::string kSeconds = "not a number from 0 to 1000000 seconds";
  // Each case gives the arguments, the exit status and a text the output must contain. Numbers are
  // plain decimals: signs, exponents, hex, a leading point and spaces are refused. A repeated
  // option takes its last value. /dev/zero has no end, so the size limit has to work while
  // reading. One --usb-id is split into two literals because \x01 would otherwise take in the
  // digits after it.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string text;
  } cases[] = {
      {{"-h"}, 0, "--restart-hook CMD"},
      {{"--help"}, 0, "--restart-hook CMD"},
      {{"--max-seconds=0.2", "--restart-delay=0.5", "--serial=A", "--next-device", "--serial", "B",
        "--usb-id=none", "--next-device"},
       0,
       "device 1 (USB 0483:5740 at 1-1, serial A), started as main application: 0 restarts, not "
       "finished\n"
       "  fwupdater  not received\n"
       "  main code  not received\n"
       "  fpga core  not received\n"
       "  connections: 1 (host sent 0 bytes)\n"
       "device 2 (not USB), started as main application: 0 restarts, not finished\n"},
      {{"--max-seconds", "0.2", "--serial", "A", "--serial", "B"}, 0, "serial B)"},
      {{"--bogus"}, 2, "devsim: The following argument was not expected: --bogus\n"},
      {{"-x"}, 2, "devsim: The following argument was not expected: -x\n"},
      {{"main"}, 2, "devsim: The following argument was not expected: main\n"},
      {{"--silent=1"}, 2, "devsim: "},
      {{"--restart-delay"}, 2, "devsim: --restart-delay: 1 required S missing\n"},
      {{"--restart-delay", "-1"}, 2, "bad --restart-delay '-1': " + kSeconds},
      {{"--restart-delay=-1"}, 2, "bad --restart-delay '-1': " + kSeconds},
      {{"--restart-delay", "nan"}, 2, "bad --restart-delay 'nan': " + kSeconds},
      {{"--restart-delay", "inf"}, 2, "bad --restart-delay 'inf': " + kSeconds},
      {{"--restart-delay", "1e3"}, 2, "bad --restart-delay '1e3': " + kSeconds},
      {{"--restart-delay", "1000000.5"}, 2, "bad --restart-delay '1000000.5': " + kSeconds},
      {{"--restart-delay", ".5"}, 2, "bad --restart-delay '.5': " + kSeconds},
      {{"--restart-delay", " 1"}, 2, "bad --restart-delay ' 1': " + kSeconds},
      {{"--restart-delay", ""}, 2, "bad --restart-delay '': " + kSeconds},
      {{"--appear-after", "-1"}, 2, "bad --appear-after '-1': " + kSeconds},
      {{"--unit-gap", "+1"}, 2, "bad --unit-gap '+1': " + kSeconds},
      {{"--max-seconds", "0"}, 2, "bad --max-seconds '0': not a number above 0, up to 1000000"},
      {{"--max-seconds", "0x"}, 2, "bad --max-seconds '0x': not a number above 0, up to 1000000"},
      {{"--devices", "0"}, 2, "bad --devices '0': not a whole number from 1 to 256"},
      {{"--devices", "-3"}, 2, "bad --devices '-3': not a whole number from 1 to 256"},
      {{"--devices", "256", "--max-seconds", "0.5"},
       0,
       "device 256 (USB 0483:5740 at 1-256, serial DEVSIM0256)"},
      {{"--devices", "257"}, 2, "bad --devices '257': not a whole number from 1 to 256"},
      {{"--devices=99999999999999999999"}, 2, "bad --devices '99999999999999999999': not a"},
      {{"--devices", "0x10"}, 2, "bad --devices '0x10': not a whole number from 1 to 256"},
      {{"--units", "10000"}, 2, "bad --units '10000': not a whole number from 1 to 9999"},
      {{"--fault", "block-ack:0=none"}, 2, "--fault block-ack:0=none: '0' is neither"},
      {{"--fault", "block-ack:99999999999=none"}, 2, "--fault block-ack:99999999999=none: "},
      {{"--fault", "echo=delay:1e300"}, 2, "bad delay '1e300' (0 to 1e6 seconds)"},
      {{"--fault=echo=delay:nan"}, 2, "bad delay 'nan' (0 to 1e6 seconds)"},
      {{"--prompt", "slow:1000001"}, 2, "--prompt: bad gap '1000001' (0 to 1e6 seconds)"},
      {{"--prompt", "partial:-1"}, 2, "--prompt: partial:N needs N from 1 to 7"},
      {{"--start", "both"}, 2, "--start takes main or updater"},
      {{"--after-done", "stay"}, 2, "--after-done takes restart or vanish"},
      {{"--location", "1-1\t2"}, 2, "--location: no tabs"},
      {{"--serial", "A\nB"}, 2, "--serial: no tabs or line feeds"},
      {{"--usb-id",
        "04\x01"
        "83:5740"},
       2,
       "--usb-id takes VID:PID or none"},
      {{"--usb-id", ""}, 2, "--usb-id takes VID:PID or none"},
      {{"--list-extra", "/dev/ttyS9\x7f"}, 2, "--list-extra: no tabs"},
      {{"--publish", "/dev/ttyACM0\r"}, 2, "--publish: no tabs"},
      {{"--ports", ""}, 2, "--ports needs a name"},
      {{"--record="}, 2, "--record: 1 required NAME missing"},
      {{"--restart-hook", "true"}, 2, "--restart-hook and --vanish-hook need --tty"},
      {{"--image", ""}, 2, "--image needs a name"},
      {{"--image", dir_}, 2, "cannot read " + dir_ + ": Is a directory"},
      {{"--image", "/dev/zero"}, 2, "/dev/zero: larger than the limit of 67108864 bytes (64 MiB)"},
      {{"--image", over}, 2, over + ": larger than the limit of 67108864 bytes (64 MiB)"},
  };
  for (const auto& c : cases) {
    // Prints all the arguments, since many cases share their first one.
    SCOPED_TRACE(testing::PrintToString(c.args));
    const CliRun r = run_cli(c.args, out);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    // The reason is checked by the search above; this makes sure that the usage line closes the
    // output.
    if (c.status == 2) {
      EXPECT_TRUE(r.out.ends_with(kUsage)) << r.out;
    }
  }
}

}  // namespace
}  // namespace fwu::devsim
