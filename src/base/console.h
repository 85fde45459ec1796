#pragma once

#include <string>
#include <string_view>

namespace fwu {

/// Writes `text` to standard output at once, unbuffered (one write(2) loop), so that it
/// interleaves with standard error in call order.
void print_out(std::string_view text);
/// Writes `text` to standard error at once, unbuffered.
void print_err(std::string_view text);

/// Writes `text` to file descriptor `fd` whole (EINTR resumed); false when a write failed.
bool write_fully(int fd, std::string_view text);

/// A closed pipe on standard output or error must not end the process in the middle of an
/// exchange with the device: writes to it fail instead, and the work goes on.
void ignore_broken_pipes();

/// A closed terminal (SIGHUP) must not end the process in the middle of an exchange either: its
/// console writes then fail harmlessly.
void ignore_hangups();

/// `text` for a terminal: control characters (C0, DEL, C1), the bidirectional format characters
/// (U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) and bytes that are not UTF-8 are shown as
/// \xHH, so that a device's text can neither steer the terminal nor reorder what is shown.
std::string printable(std::string_view text);

/// printf-style formatting to standard output, written at once.
void printf_out(const char* format, ...) __attribute__((format(printf, 1, 2)));
/// printf-style formatting to standard error, written at once.
void printf_err(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace fwu
