/*
 * Drives simulated devices through their serial ports from inside GoogleTest. The fixture starts a
 * simulator that writes its port list and records under a per-test folder, and a host then opens a
 * port by path. A session must be opened before blocks are sent, and each block waits for its
 * answer byte before the next goes out. A failed ASSERT leaves only the helper it stands in, so
 * the calling test runs on.
 */
#include "tools/devsim/devsim_test_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/descriptors.h"
#include "serial_link/tty.h"

namespace fwu {
void PrintTo(const PortInfo& p, std::ostream* os) {
  *os << "{" << p.path << (p.usb ? " USB " + p.vid + ":" + p.pid : std::string(" not USB"))
      << " at '" << p.location << "' serial '" << p.serial << "'}";
}
}  // namespace fwu

namespace fwu::devsim::test {
namespace {

std::string temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "devsim_test.XXXXXX").string();
  // mkdtemp fills in the X's in place, so it needs a writable buffer; the result is copied before
  // tmpl goes away.
  return ::mkdtemp(tmpl.data());
}

}  // namespace

bool readable_within(int fd, int ms) {
  return wait_readable(fd, Clock::now() + std::chrono::milliseconds(ms));
}

Host::Host(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd_ >= 0) (void)set_raw_mode(fd_);
}

Host::~Host() { close(); }

bool Host::ok() const { return fd_ >= 0; }

void Host::close() {
  if (fd_ >= 0) ::close(fd_);
  // Lets the destructor follow an explicit close() without closing the descriptor twice.
  fd_ = -1;
}

void Host::send(const Bytes& b) { ASSERT_EQ(::write(fd_, b.data(), b.size()), ssize_t(b.size())); }

void Host::send(std::initializer_list<uint8_t> b) { send(Bytes(b)); }

Bytes Host::read(size_t n, std::chrono::milliseconds quiet) {
  Bytes out;
  while (out.size() < n) {
    // The quiet time starts afresh for each chunk, so the whole read may last longer; a time-out
    // returns the bytes so far and leaves `ended` alone.
    if (!readable_within(fd_, static_cast<int>(quiet.count()))) break;
    uint8_t buf[1024];
    // Never takes more than asked, so later bytes stay for the next read.
    const ssize_t got = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) {
      ended = true;
      break;
    }
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

std::vector<PortInfo> listed(const std::string& file) {
  std::vector<PortInfo> ports;
  list_ports_from_file(file, ports);
  return ports;
}

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  // Wraps modulo 256: seed 250 gives 250, 1, 8.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

void DevsimTest::SetUp() { dir_ = temp_dir(); }

void DevsimTest::TearDown() {
  // The simulator goes first because its files lie in the folder removed next.
  sim_.reset();
  std::filesystem::remove_all(dir_);
}

Devsim& DevsimTest::start(DeviceConfig dev, size_t copies, bool keep_connections) {
  Config c;
  c.keep_connections = keep_connections;
  c.devices.assign(copies, dev);
  c.ports_file = ports_file();
  c.record_dir = dir_ + "/rec";
  // Destroys any earlier simulator after the new one is constructed but before it starts.
  sim_ = std::make_unique<Devsim>(c);
  Error e = sim_->start();
  EXPECT_TRUE(e.ok()) << e.text();
  return *sim_;
}

std::string DevsimTest::ports_file() const { return dir_ + "/ports"; }

void DevsimTest::open_session(Host& h) {
  h.send(kCommand);
  ASSERT_EQ(h.read(16), kEcho);
  h.send({0x01});
  ASSERT_EQ(h.read(1), Bytes{0x02});
}

void DevsimTest::send_blocks(Host& h, const Bytes& payload) {
  for (size_t pos = 0; pos < payload.size(); pos += 512) {
    const size_t n = std::min<size_t>(512, payload.size() - pos);
    h.send({0x1D});
    // The length counts 4-byte units: 600 bytes go as 512 and 88, sent as 128 and 22.
    h.send({static_cast<uint8_t>(n / 4)});
    h.send(Bytes(payload.begin() + pos, payload.begin() + pos + n));
    ASSERT_EQ(h.read(1), Bytes{0x1E}) << "block at " << pos;
  }
}

}  // namespace fwu::devsim::test
