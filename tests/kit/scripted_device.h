#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "image/firmware.h"
#include "serial_link/serial_port.h"
#include "tests/kit/image_kit.h"
#include "tests/kit/pty_peer.h"

namespace fwu {

/// Test support: one point of an exchange, as the device sees it. The host sends `sent`, then
/// waits up to `timeout` seconds for `answer`; an empty `answer` means the host reads nothing.
struct Step {
  std::string label;
  Bytes sent;
  Bytes answer;
  double timeout = 0;
};

/// Test support: part of a device's answer, written `delay` seconds after the part before it
/// (after the host's bytes for the first part).
struct Chunk {
  double delay = 0;
  Bytes bytes;
};

/// Test support: how the device answers one step: its chunks in order, then, with `vanish`, it
/// closes the pty master for good.
struct Answer {
  std::vector<Chunk> chunks;
  bool vanish = false;
};

/// `bytes` in one write, `delay` seconds after the host's bytes.
Answer answer_with(Bytes bytes, double delay = 0);
/// Silence: the device reads on but does not answer this step.
Answer no_answer();
/// `partial` (possibly nothing), then the device is gone: the master closes for good.
Answer vanish_after(Bytes partial = {});

/// The block frames of `payload` (0x1D, word count, up to 512 bytes), each answered by 0x1E
/// within 0.5 s; labelled "block 1", "block 2", ...
std::vector<Step> blob_steps(ByteView payload, const std::string& prefix = "");
/// A whole section: start code (5 s), its block frames, tag code with the tag (0.5 s).
std::vector<Step> section_steps(const std::string& name, ByteView payload, ByteView tag,
                                uint8_t start_code, uint8_t tag_code);
/// The main-application exchange, the command answered under `readto`; ends with the end code.
std::vector<Step> main_app_steps(const FirmWare& fw, double readto);
/// The updater exchange, the command answered under `readto`; ends with the switch frame.
std::vector<Step> updater_steps(const FirmWare& fw, double readto);
/// The index of the step labelled `label`; ends the process when there is none.
size_t step_index(const std::vector<Step>& steps, const std::string& label);
/// All that the host sends in `steps[0]` to `steps[last]`.
Bytes sent_through(const std::vector<Step>& steps, size_t last);

/// Test support: a device on the master of `peer`, in a thread of its own. For each step it reads
/// exactly the step's bytes, then answers as `answers` says (the right answer where `answers`
/// has no entry or the entry is empty). It records every byte it receives, also beyond the steps.
class ScriptedDevice {
 public:
  ScriptedDevice(PtyPeer& peer, std::vector<Step> steps, std::vector<Answer> answers = {});
  /// Stops and joins the thread.
  ~ScriptedDevice();
  ScriptedDevice(const ScriptedDevice&) = delete;
  ScriptedDevice& operator=(const ScriptedDevice&) = delete;

  /// Listens `linger` seconds more, lets an answer under way go out (a late one included), stops
  /// the device and returns every byte it received.
  Bytes finish(double linger = 0.15);
  /// The longest time, in seconds, that the device thread was held up between two of its looks
  /// (at most about 10 ms on an idle machine). After finish().
  double stall() const { return stall_; }
  /// When each step's bytes had come and each answer went out, for failure messages. After
  /// finish().
  const std::string& trace() const { return trace_; }

 private:
  void run();
  bool receive(size_t n);
  bool perform(const Answer& answer);
  bool pause(double seconds);
  void tick();
  void note(const std::string& what);

  PtyPeer& peer_;
  std::vector<Step> steps_;
  std::vector<Answer> answers_;
  Bytes received_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_tick_;
  double stall_ = 0;
  std::string trace_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> abort_{false};
  std::thread thread_;
};

/// Test support: a fresh pty pair with the host's port open on the slave at 115200 baud, with
/// the per-read time-out `readto` seconds. Ends the process when the port cannot be opened.
struct Rig {
  explicit Rig(double readto);

  PtyPeer peer;
  SerialPort sp;
};

/// Test support: what a run of the host against a ScriptedDevice gave.
struct Outcome {
  Error error;
  Bytes received;      ///< every byte that reached the device
  double seconds = 0;  ///< how long the host took
  std::string out;     ///< the host's standard output
  std::string err;     ///< the host's standard error
  double stall = 0;    ///< the longest hold-up of the process or the device seen, seconds
  std::string trace;   ///< the device's trace, for failure messages
};

/// The hold-up beyond which a run's timing says nothing about the host: the device may have
/// answered later than its script says, or the host's watchdog may have fired late.
inline constexpr double kMaxStall = 0.1;

/// Test support: runs `host` on a fresh Rig while a ScriptedDevice plays `steps` with `answers`,
/// capturing the standard streams; the device listens `linger` seconds after the host returned.
/// A run held up for more than kMaxStall (a loaded machine) is repeated on a new Rig, up to
/// `attempts` runs in all. `rig`, when given, receives the Rig of the last run.
Outcome run_scripted(double readto, const std::vector<Step>& steps,
                     const std::vector<Answer>& answers,
                     const std::function<Error(SerialPort&)>& host,
                     std::unique_ptr<Rig>* rig = nullptr, double linger = 0.15, int attempts = 3);

}  // namespace fwu
