#include "protocol/transfer.h"

#include <algorithm>
#include <chrono>
#include <string>

namespace fwu {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kStartAckTimeout = 5.0;  // seconds
constexpr double kBlockAckTimeout = 0.5;

Error no_answer() { return Error(std::string(kNoAnswerText)); }
Error wrong_answer() { return Error(std::string(kWrongAnswerText)); }

}  // namespace

void send_byte(SerialPort& sp, uint8_t send_data) {
  const uint8_t one[1] = {send_data};
  // A failed write shows up as the missing answer that follows it.
  (void)sp.Write(one);
}

Error expect_ack(SerialPort& sp, uint8_t ack_code) {
  auto [got, err] = sp.Read(1);
  if (!err.ok()) return err;
  if (got.empty()) return no_answer();
  if (got[0] != ack_code) return wrong_answer();
  return Error();
}

Error send_and_expect_answer(SerialPort& sp, ByteView blob_to_send, ByteView expected_ans,
                             ByteView stray) {
  (void)sp.Write(blob_to_send);
  auto [got, err] = sp.Read(static_cast<int>(expected_ans.size()));
  if (!err.ok()) return err;
  if (std::ranges::equal(got, expected_ans)) return Error();
  // A short answer, none included, is a wrong one: a command has no no-answer case. A full one
  // may be the start of the stray prompt and the answer behind it, arrived in any pieces: the
  // rest is as long as the prompt.
  Bytes late(stray.begin(), stray.end());
  late.insert(late.end(), expected_ans.begin(), expected_ans.end());
  if (stray.empty() || got.size() != expected_ans.size() ||
      !std::equal(got.begin(), got.end(), late.begin())) {
    return wrong_answer();
  }
  auto [rest, rest_err] = sp.Read(static_cast<int>(stray.size()));
  if (!rest_err.ok()) return rest_err;
  got.insert(got.end(), rest.begin(), rest.end());
  if (!std::ranges::equal(got, late)) return wrong_answer();
  return Error();
}

Error send_blob(SerialPort& sp, ByteView buff, const Section& s, UpdateObserver& obs) {
  size_t pos = 0;
  // The marker, the word count and the data go out in one write: the same bytes, and one wake
  // of the device's reader instead of three.
  Bytes frame;
  frame.reserve(kMaxBlock + 2);
  for (size_t index = 0; pos < buff.size(); ++index) {
    obs.block_sending(s, index);
    const auto began = Clock::now();
    const size_t leng = std::min(buff.size() - pos, kMaxBlock);
    const ByteView data = buff.subspan(pos, leng);
    frame.assign({kBlockMarker, static_cast<uint8_t>(leng / 4)});
    frame.insert(frame.end(), data.begin(), data.end());
    (void)sp.Write(frame);
    if (Error err = expect_ack(sp, kBlockAck); !err.ok()) return err;
    obs.block_acked(s, index, std::chrono::duration<double>(Clock::now() - began).count());
    pos += leng;
  }
  obs.payload_sent(s);
  return Error();
}

Error send_chunk(SerialPort& sp, const Section& s, ByteView datablob, UpdateObserver& obs) {
  obs.section_started(s, blocks_of(datablob.size()));
  sp.SetTimeout(kStartAckTimeout);
  send_byte(sp, s.start_code);
  if (Error err = expect_ack(sp, s.start_ack); !err.ok()) return err;
  sp.SetTimeout(kBlockAckTimeout);
  return send_blob(sp, datablob, s, obs);
}

Error send_hmac(SerialPort& sp, const Section& s, ByteView datablob, UpdateObserver& obs) {
  obs.tag_sending(s);
  send_byte(sp, s.tag_code);
  (void)sp.Write(datablob);
  // Read under the 0.5 s that the section's send_chunk left in force.
  return expect_ack(sp, s.tag_ack);
}

}  // namespace fwu
