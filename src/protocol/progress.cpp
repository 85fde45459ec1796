/*
 * Turns update events into the updater's console text. Events that name a port, a section or a tag
 * become whole lines on one sink, while block progress goes to the other as dots without line
 * ends, so the two can be directed apart.
 */
#include "protocol/progress.h"

#include <string>

#include "base/console.h"

namespace fwu {

std::string port_found_line(std::string_view path, DeviceMode mode) {
  return "port: " + printable(std::string(path)) +
         (mode == kMainApp ? " - main app\n" : " - updater\n");
}

std::string section_data_line(const Section& s) {
  return "Sending " + std::string(s.name) + " data\n";
}

std::string section_tag_line(const Section& s) {
  return "Sending " + std::string(s.name) + " hmac\n";
}

ConsolePrinter::ConsolePrinter() : ConsolePrinter(print_out, print_err) {}

// Both sinks must be callable, as the events call them unchecked.
ConsolePrinter::ConsolePrinter(Sink out, Sink dots)
    : out_(std::move(out)), dots_(std::move(dots)) {}

void ConsolePrinter::port_tried(const PortInfo& port) { out_(found_port_line(port)); }

void ConsolePrinter::port_found(const PortInfo& port, DeviceMode mode) {
  out_(port_found_line(port.path, mode));
}

void ConsolePrinter::section_started(const Section& s, size_t) { out_(section_data_line(s)); }

// A dot before each block and a line end after the last.
void ConsolePrinter::block_sending(const Section&, size_t) { dots_("."); }
// This adds a dot of its own, so three blocks show as four dots.
void ConsolePrinter::payload_sent(const Section&) { dots_(".\n"); }

void ConsolePrinter::tag_sending(const Section& s) { out_(section_tag_line(s)); }

void ConsolePrinter::gave_up(std::string_view lines) { out_(std::string(lines) + "\n"); }

// Built on the first call and shared by every later caller; the reference stays good until the
// program exits.
UpdateObserver& console_printer() {
  static ConsolePrinter printer;
  return printer;
}

}  // namespace fwu
