#pragma once

#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "protocol/progress.h"
#include "protocol/sections.h"
#include "serial_link/serial_port.h"

namespace fwu {

/// The device sent nothing before the read time-out.
inline constexpr std::string_view kNoAnswerText =
    "Serial communcation error (received no answer) !!!";
/// The device sent another byte, or an answer that differs from the expected one.
inline constexpr std::string_view kWrongAnswerText =
    "Serial communcation error (received wrong answer) !!!";

/// Writes the one byte `send_data`; the outcome is not examined.
void send_byte(SerialPort& sp, uint8_t send_data);
/// Reads one byte under the port's read time-out: the no-answer error when none came, the
/// wrong-answer error when it is not `ack_code`, the port's own error unchanged.
Error expect_ack(SerialPort& sp, uint8_t ack_code);
/// Writes `blob_to_send` and reads as many bytes as `expected_ans` holds; any difference, a short
/// answer or none at all, is the wrong-answer error. One copy of `stray` in front of the answer
/// (the second prompt of a device that answered the probe late) is read past under the same
/// time-out; an answer that does not begin like it costs no further read.
Error send_and_expect_answer(SerialPort& sp, ByteView blob_to_send, ByteView expected_ans,
                             ByteView stray = {});
/// Sends `buff`, the payload of `s`, as block frames of at most 512 bytes, each acknowledged by
/// 0x1E, telling `obs` of each frame and of the end.
Error send_blob(SerialPort& sp, ByteView buff, const Section& s,
                UpdateObserver& obs = console_printer());
/// Announces section `s` with its start code (5 s for its answer), then sends `datablob` as its
/// payload under 0.5 s.
Error send_chunk(SerialPort& sp, const Section& s, ByteView datablob,
                 UpdateObserver& obs = console_printer());
/// Sends the tag code of `s` and the tag bytes `datablob`, then expects the tag's answer under
/// the read time-out in force.
Error send_hmac(SerialPort& sp, const Section& s, ByteView datablob,
                UpdateObserver& obs = console_printer());

}  // namespace fwu
