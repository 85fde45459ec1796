#pragma once

#include <string_view>

namespace fwu {

/// Writes `text` to standard output at once, unbuffered (one write(2) loop), so that it
/// interleaves with standard error in call order.
void print_out(std::string_view text);
/// Writes `text` to standard error at once, unbuffered.
void print_err(std::string_view text);

/// printf-style formatting to standard output, written at once.
void printf_out(const char* format, ...) __attribute__((format(printf, 1, 2)));
/// printf-style formatting to standard error, written at once.
void printf_err(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace fwu
