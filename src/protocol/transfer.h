#pragma once

#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "serial_link/serial_port.h"

namespace fwu {

/// The device sent nothing before the read time-out.
inline constexpr std::string_view kNoAnswerText = "Serial communcation error (received no answer) !!!";
/// The device sent another byte, or an answer that differs from the expected one.
inline constexpr std::string_view kWrongAnswerText =
    "Serial communcation error (received wrong answer) !!!";

inline constexpr uint8_t kBlockMarker = 0x1D;
inline constexpr uint8_t kBlockAck = 0x1E;
inline constexpr size_t kMaxBlock = 512;

/// Writes the one byte `send_data`; the outcome is not examined.
void send_byte(SerialPort& sp, uint8_t send_data);
/// Reads one byte under the port's read time-out: the no-answer error when none came, the
/// wrong-answer error when it is not `ack_code`, the port's own error unchanged.
Error expect_ack(SerialPort& sp, uint8_t ack_code);
/// Writes `blob_to_send` and reads as many bytes as `expected_ans` holds; any difference, a short
/// answer or none at all, is the wrong-answer error.
Error send_and_expect_answer(SerialPort& sp, ByteView blob_to_send, ByteView expected_ans);
/// Sends `buff` as block frames of at most 512 bytes, each acknowledged by 0x1E, with a dot on
/// standard error before each frame and ".\n" after the last.
Error send_blob(SerialPort& sp, ByteView buff);
/// Announces a section with `start_code` (5 s for `ack_code`), then sends its payload under 0.5 s.
Error send_chunk(SerialPort& sp, std::string_view name, ByteView datablob, uint8_t start_code,
                 uint8_t ack_code);
/// Sends `start_code` and the tag bytes `datablob`, then expects `ack_code` under the read
/// time-out in force.
Error send_hmac(SerialPort& sp, std::string_view name, ByteView datablob, uint8_t start_code,
                uint8_t ack_code);

}  // namespace fwu
