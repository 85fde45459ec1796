#include "serial_link/port_location.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fwu {
namespace {

TEST(LocationId, IsTheWholeUnsignedIdInEightHexDigits) {
  const struct {
    uint32_t id;
    const char* text;
  } cases[] = {{0x14100000u, "0x14100000"},
               {0x80000000u, "0x80000000"},
               {0xfa120000u, "0xfa120000"},
               {0xffffffffu, "0xffffffff"},
               {0x00000001u, "0x00000001"}};
  for (const auto& c : cases) EXPECT_EQ(location_id_text(c.id), c.text) << c.id;
}

#if defined(__linux__)
namespace fs = std::filesystem;

// A small sysfs: a CDC-ACM port on 1-1 (link to the interface), a usb-serial port on 2-1.4
// (link below the interface), a port of no USB device, and a device on the root hub itself.
class FakeSysfs : public testing::Test {
 protected:
  void SetUp() override {
    root = fs::path(testing::TempDir()) / ("sysfs_" + std::to_string(getpid()));
    fs::remove_all(root);
    add("ttyACM0", "devices/pci0/usb1/1-1/1-1:1.0", "");
    add("ttyUSB0", "devices/pci0/usb2/2-1/2-1.4/2-1.4:1.0", "ttyUSB0");
    add("ttyS0", "devices/platform/serial8250", "");
    add("ttyHUB", "devices/pci0/usb3/3-0:1.0", "");
    fs::create_directories(root / "class/tty/ttyNODEV");
  }
  void TearDown() override { fs::remove_all(root); }

  // A tty whose device link leads to `iface` (plus `below`), with devnum files on each USB device
  // folder and the root hubs.
  void add(const std::string& tty, const std::string& iface, const std::string& below) {
    fs::path target = root / iface;
    if (!below.empty()) target /= below;
    fs::create_directories(target);
    for (fs::path p = root / iface; p != root; p = p.parent_path()) {
      const std::string name = p.filename();
      if (name.find(':') == std::string::npos &&
          (name.find('-') != std::string::npos || name.rfind("usb", 0) == 0)) {
        std::ofstream(p / "devnum") << "1\n";
      }
    }
    fs::create_directories(root / "class/tty" / tty);
    fs::create_directory_symlink(target, root / "class/tty" / tty / "device");
  }

  fs::path root;
};

TEST_F(FakeSysfs, LocationIsTheUsbDeviceNameAboveThePort) {
  const struct {
    const char* path;
    const char* location;
  } cases[] = {
      {"/dev/ttyACM0", "1-1"}, {"/dev/ttyUSB0", "2-1.4"}, {"/dev/ttyS0", ""}, {"/dev/ttyHUB", ""},
      {"/dev/ttyNODEV", ""},   {"/dev/missing", ""},      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usb_location_in_sysfs(root, c.path), c.location) << c.path;
  }
}

#endif

}  // namespace
}  // namespace fwu
