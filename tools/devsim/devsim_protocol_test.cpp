// The host's update exchanges over a real SerialPort against the in-process simulator.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "image/firmware.h"
#include "protocol/sequences.h"
#include "protocol/transfer.h"
#include "serial_link/discovery.h"
#include "serial_link/port_list.h"
#include "serial_link/serial_port.h"
#include "tests/kit/image_kit.h"
#include "tools/devsim/devsim.h"

namespace fwu::devsim {
namespace {

constexpr int64_t kBaud = 115200;
// The sections a finished run compares with the image: fwupdater goes over in the main
// application's session, the other two in the updater's.
constexpr Section kSections[] = {Section::kFwupdater, Section::kMaincode, Section::kFpgacore};

// The arguments are section lengths in bytes; they need not be multiples of four, and 0 gives a
// section without blocks.
FirmWare make_image(size_t fwupdater, size_t maincode, size_t fpgacore) {
  return make_firmware(sample_parts(fwupdater, maincode, fpgacore));
}

// A load failure is recorded with EXPECT, as a function that returns a value cannot use ASSERT.
// The caller then goes on with an image of empty sections, and the test fails all the same.
FirmWare sample_image() {
  std::ifstream in(SAMPLE_IMAGE, std::ios::binary);
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::optional<FirmWare> fw = load_firmware(std::move(data));
  EXPECT_TRUE(fw.has_value());
  return fw ? *fw : make_image(0, 0, 0);
}

void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

// A section's payload as the host frames it: marker, word count, then the block's full length.
Bytes frames(ByteView payload) {
  // For 1030 bytes the blocks are 512, 512 and 6 long with word counts 128, 128 and 1: the
  // division drops the last two bytes from the count, yet they are sent. An empty payload gives no
  // frames at all.
  Bytes out;
  for (size_t pos = 0; pos < payload.size(); pos += 512) {
    const size_t n = std::min<size_t>(512, payload.size() - pos);
    out.push_back(0x1D);
    out.push_back(static_cast<uint8_t>(n / 4));
    append(out, payload.subspan(pos, n));
  }
  return out;
}

// One main-application session in sending order: command line, start code, fwupdater blocks, 0x11
// with the tag, end code. An empty section still sends its tag.
Bytes main_app_wire(const FirmWare& fw) {
  Bytes w = bytes_of("fwupdater self\n");
  w.push_back(0x01);
  append(w, frames(fw.fwupdater_data));
  w.push_back(0x11);
  append(w, fw.fwupdater_hmac);
  w.push_back(0x0F);
  return w;
}

// Both remaining sections go in one updater session, so the end code 0x0F comes once, after the
// second tag, and the switch frame AA 55 5A follows it directly.
Bytes updater_wire(const FirmWare& fw) {
  Bytes w = {0xAA, 0x55, 0xFF, 0x01, 0x03};
  append(w, frames(fw.maincode_data));
  w.push_back(0x13);
  append(w, fw.maincode_hmac);
  w.push_back(0x05);
  append(w, frames(fw.fpgacore_data));
  w.push_back(0x15);
  append(w, fw.fpgacore_hmac);
  append(w, Bytes{0x0F, 0xAA, 0x55, 0x5A});
  return w;
}

std::string temp_file() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "devsim_ports.XXXXXX").string();
  // mkstemp writes the chosen name into tmpl and creates the file. The descriptor is not needed,
  // since the simulator and the host work by name; the caller removes the file.
  const int fd = ::mkstemp(tmpl.data());
  ::close(fd);
  return tmpl;
}

Config one_device(const std::string& ports_file, DeviceConfig dev = {}) {
  // Set here whatever dev carries, so that a restart takes little of the waits' ten seconds.
  dev.restart_delay = 0.1;
  Config c;
  c.devices = {dev};
  c.ports_file = ports_file;
  return c;
}

// The device as discovery finds it: listed, probed with two line feeds, left open at 115200
// baud with 1 s per read.
FoundPort find_device(const std::string& ports_file) {
  return serial_findport(
      [&](std::vector<PortInfo>& ports) { return list_ports_from_file(ports_file, ports); });
}

// Plays both halves of an update: the main application takes fwupdater, the device restarts, then
// discovery must find the updater, which takes the rest. An ASSERT that fails ends this function
// alone, so a caller's loop goes on to its next image.
void run_whole_update(const FirmWare& fw) {
  const std::string ports = temp_file();
  Devsim sim(one_device(ports));
  ASSERT_TRUE(sim.start().ok());
  FoundPort found = find_device(ports);
  ASSERT_EQ(found.mode, kMainApp);
  const Error main_result = full_cycle_main_app(*found.sp, fw);
  found.sp->Close();
  ASSERT_TRUE(main_result.ok()) << main_result.text();
  // The restart count alone is too early, as the new port may not exist yet. A named slave_path
  // means the port is already listed, so discovery can find it.
  ASSERT_TRUE(sim.wait_for([&] { return sim.restarts() == 1 && !sim.slave_path().empty(); }, 10));
  found = find_device(ports);
  ASSERT_EQ(found.mode, kUpdater);
  const Error upd_result = full_cycle_fwupdater(*found.sp, fw);
  found.sp->Close();
  ASSERT_TRUE(upd_result.ok()) << upd_result.text();
  ASSERT_TRUE(sim.wait_for([&] { return sim.done(); }, 10));
  sim.stop();
  std::filesystem::remove(ports);

  const std::vector<Bytes> conns = sim.connections();
  // The device may have restarted again after the switch frame and opened a third connection, so
  // the count is a lower bound.
  ASSERT_GE(conns.size(), 2u);
  Bytes probe = {'\n', '\n'};
  Bytes main_wire = probe, upd_wire = probe;
  append(main_wire, main_app_wire(fw));
  append(upd_wire, updater_wire(fw));
  EXPECT_EQ(conns[0], main_wire);
  EXPECT_EQ(conns[1], upd_wire);
  for (Section s : kSections) {
    const SectionRecord rec = sim.section(s);
    EXPECT_TRUE(section_matches(rec, fw, s)) << section_key(s) << ": " << rec.data.size();
  }
  EXPECT_EQ(sim.summary(&fw).find("DIFFERS"), std::string::npos);
}

TEST(DevsimProtocol, WholeUpdateReachesTheDeviceByteForByte) {
  struct Case {
    size_t fwupdater, maincode, fpgacore;
  };
  // 1030 and 513 end in a short block, 513 with a word count of 0 for its last byte. 512 fills one
  // block exactly, and 0 sends a tag without blocks.
  for (Case c : {Case{1030, 513, 6}, Case{0, 1, 512}}) {
    SCOPED_TRACE(std::to_string(c.fwupdater) + "/" + std::to_string(c.maincode) + "/" +
                 std::to_string(c.fpgacore));
    run_whole_update(make_image(c.fwupdater, c.maincode, c.fpgacore));
  }
}

TEST(DevsimProtocol, SampleImageReachesTheDeviceByteForByte) { run_whole_update(sample_image()); }

TEST(DevsimProtocol, AfterAFaultTheHostSendsNothingMore) {
  struct Case {
    const char* fault;
    std::string error;  // empty: the port's own error, whatever its text
  };
  // With 1030 bytes there are three blocks, so a fault at the second leaves the host something it
  // could wrongly send.
  for (const Case& c : {Case{"block-ack:2=none", std::string(kNoAnswerText)},
                        Case{"echo=wrong:66777570", std::string(kWrongAnswerText)},
                        Case{"tag-ack=wrong:13", std::string(kWrongAnswerText)},
                        Case{"block-ack:2=vanish-half", ""}}) {
    SCOPED_TRACE(c.fault);
    DeviceConfig dev;
    dev.faults.resize(1);
    ASSERT_TRUE(parse_fault(c.fault, dev.faults[0]).ok());
    Devsim sim(one_device("", dev));
    ASSERT_TRUE(sim.start().ok());
    SerialPort sp;
    ASSERT_TRUE(sp.Open(sim.slave_path(), kBaud, 1.0).ok());
    const Error e = full_cycle_main_app(sp, make_image(1030, 0, 0));
    sp.Close();
    ASSERT_FALSE(e.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(e.text(), c.error);
    } else {
      EXPECT_NE(e.text(), kNoAnswerText);
      EXPECT_NE(e.text(), kWrongAnswerText);
    }
    EXPECT_TRUE(sim.fault_report().fired);
    // The wait is meant to run out: a host that sent anything within 0.3 s after the fault would
    // end it early with true.
    EXPECT_FALSE(sim.wait_for([&] { return sim.fault_report().bytes_after > 0; }, 0.3));
  }
}

}  // namespace
}  // namespace fwu::devsim
