#pragma once

// What devsim's test files share: a plain host on a device's port, the fixture that runs the
// simulator in a scratch folder, and the bytes a host sends and reads.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "serial_link/port_list.h"
#include "tools/devsim/devsim.h"

namespace fwu {
/// Found by GoogleTest for failure messages.
void PrintTo(const PortInfo& p, std::ostream* os);
}  // namespace fwu

namespace fwu::devsim::test {

using Clock = std::chrono::steady_clock;

/// Whether `fd` has input within `ms`.
bool readable_within(int fd, int ms);

inline const Bytes kMainPrompt = bytes_of("\r\ncmd :>");
inline const Bytes kUpdPrompt = bytes_of("\r\nupd :>");
inline const Bytes kCommand = bytes_of("fwupdater self\n");
inline const Bytes kEcho = bytes_of("fwupdater self\r\n");

/// A plain host: the slave opened raw, with reads bounded by a time-out.
class Host {
 public:
  /// Opens `path`; ok() tells whether that worked.
  explicit Host(const std::string& path);
  ~Host();
  bool ok() const;
  void close();
  /// Writes `b` whole, or fails the test.
  void send(const Bytes& b);
  void send(std::initializer_list<uint8_t> b);
  /// Reads until `n` bytes came or nothing more arrived for `quiet`; `ended` is set when the
  /// device closed its side.
  Bytes read(size_t n, std::chrono::milliseconds quiet = std::chrono::milliseconds(2000));
  bool ended = false;

 private:
  int fd_ = -1;
};

/// The ports that the port-list `file` lists now.
std::vector<PortInfo> listed(const std::string& file);

/// `n` bytes that differ from one `seed` to another.
Bytes pattern(size_t n, uint8_t seed);

/// Runs the simulator with its port list and records in a scratch folder, removed afterwards.
class DevsimTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  /// Starts `copies` devices as `dev`, replacing the simulator that ran before.
  Devsim& start(DeviceConfig dev = {}, size_t copies = 1, bool keep_connections = true);
  std::string ports_file() const;
  /// Sends the main-application command and the start code, as the host opens a session.
  void open_session(Host& h);
  /// Sends `payload` in frames as the host cuts it: 512-byte blocks, the last one shorter.
  void send_blocks(Host& h, const Bytes& payload);

  std::string dir_;
  std::unique_ptr<Devsim> sim_;
};

}  // namespace fwu::devsim::test
