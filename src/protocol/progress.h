#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/sections.h"
#include "serial_link/discovery.h"

namespace fwu {

/// Told of what an update does, from the thread that does it, in the order it happens. Each
/// event has a do-nothing default, so that an observer takes only what it needs.
class UpdateObserver : public DiscoveryObserver {
 public:
  /// A pass found the unit at `port`, answering in `mode`; its exchange follows.
  virtual void port_found(const PortInfo& /*port*/, DeviceMode /*mode*/) {}
  /// `s` is announced; its payload goes out in `blocks` block frames.
  virtual void section_started(const Section& /*s*/, size_t /*blocks*/) {}
  /// Block `index` (from 0) of `s` goes out now.
  virtual void block_sending(const Section& /*s*/, size_t /*index*/) {}
  /// Block `index` of `s` was acknowledged `seconds` after it began to go out.
  virtual void block_acked(const Section& /*s*/, size_t /*index*/, double /*seconds*/) {}
  /// Every block of `s` was acknowledged.
  virtual void payload_sent(const Section& /*s*/) {}
  /// The tag of `s` goes out now.
  virtual void tag_sending(const Section& /*s*/) {}
  /// The exchange with the unit in `mode` ended, with `err` when it failed; its port is closed.
  virtual void exchange_ended(DeviceMode /*mode*/, const Error& /*err*/) {}
  /// A pass after an exchange found no unit: it is restarting, or gone.
  virtual void unit_missing() {}
  /// The passes ended without the unit updated: `lines` (no final line feed) say why.
  virtual void gave_up(std::string_view /*lines*/) {}
};

/// The updater's lines for a unit found in `mode` at `path`, and for a section's payload and its
/// tag, each with its line feed: what ConsolePrinter prints, and the station's plain lines too.
std::string port_found_line(std::string_view path, DeviceMode mode);
std::string section_data_line(const Section& s);
std::string section_tag_line(const Section& s);

/// The updater's console: the pass, section and closing lines on one stream, the block dots on
/// the other, as the program has always printed them.
class ConsolePrinter : public UpdateObserver {
 public:
  using Sink = std::function<void(std::string_view)>;
  /// Lines to `out`, dots to `dots`; by default standard output and standard error.
  ConsolePrinter();
  ConsolePrinter(Sink out, Sink dots);

  void port_tried(const PortInfo& port) override;
  void port_found(const PortInfo& port, DeviceMode mode) override;
  void section_started(const Section& s, size_t blocks) override;
  void block_sending(const Section& s, size_t index) override;
  void payload_sent(const Section& s) override;
  void tag_sending(const Section& s) override;
  void gave_up(std::string_view lines) override;

 private:
  Sink out_, dots_;
};

/// The console printer on the process's own streams.
UpdateObserver& console_printer();

}  // namespace fwu
