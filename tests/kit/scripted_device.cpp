/*
 * Builds the byte exchanges of an update as lists of steps, plays the device's side of them from a
 * thread on the pty master, and runs a host function against it. The device thread alternates
 * between receiving a step's bytes and performing its answer. It fills the received bytes, the
 * trace and the stall without a lock, so these may be read only after finish() has joined it. Of
 * the two flags, stop_ lets a pending answer go out and abort_ cuts it off. run_scripted() sets up
 * a new port pair, a stall watch and a device for each attempt.
 */
#include "tests/kit/scripted_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/fatal.h"

namespace fwu {
namespace {

using Clock = std::chrono::steady_clock;

Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

Answer answer_with(Bytes bytes, double delay) { return Answer{{Chunk{delay, std::move(bytes)}}}; }

// The one empty chunk matters: run() takes an entry without chunks as "give the right answer",
// while perform() writes nothing for a chunk without bytes.
Answer no_answer() { return Answer{{Chunk{0, {}}}}; }

// Even with no partial bytes there is one chunk, so run() does not replace this answer by the
// step's normal one and lose `vanish`.
Answer vanish_after(Bytes partial) { return Answer{{Chunk{0, std::move(partial)}}, true}; }

std::vector<Step> blob_steps(ByteView payload, const std::string& prefix) {
  std::vector<Step> steps;
  for (size_t pos = 0; pos < payload.size(); pos += 512) {
    ByteView block = payload.subspan(pos, std::min<size_t>(512, payload.size() - pos));
    // The second byte counts 4-byte words, so a full block gives 128. A payload of 1000 bytes
    // makes two frames, of 512 and 488 bytes, with counts 128 and 122.
    const uint8_t head[2] = {0x1D, static_cast<uint8_t>(block.size() / 4)};
    steps.push_back(
        {prefix + "block " + std::to_string(steps.size() + 1), concat({head, block}), {0x1E}, 0.5});
  }
  return steps;
}

std::vector<Step> section_steps(const std::string& name, ByteView payload, ByteView tag,
                                uint8_t start_code, uint8_t tag_code) {
  // The device answers every code with the code plus one.
  std::vector<Step> steps{
      {name + " start", {start_code}, {static_cast<uint8_t>(start_code + 1)}, 5.0}};
  // The returned vector lives until the loop ends, so its steps can be moved out instead of
  // copied.
  for (Step& s : blob_steps(payload, name + " ")) steps.push_back(std::move(s));
  const uint8_t code[1] = {tag_code};
  steps.push_back({name + " tag", concat({code, tag}), {static_cast<uint8_t>(tag_code + 1)}, 0.5});
  return steps;
}

std::vector<Step> main_app_steps(const FirmWare& fw, double readto) {
  // The command comes back as an echo in which the line feed has become carriage return and line
  // feed.
  std::vector<Step> steps{
      {"command", bytes_of("fwupdater self\n"), bytes_of("fwupdater self\r\n"), readto}};
  for (Step& s : section_steps("fwupdater", fw.fwupdater_data, fw.fwupdater_hmac, 0x01, 0x11)) {
    steps.push_back(std::move(s));
  }
  // The empty answer means that the host waits for nothing here, unlike the updater's end code,
  // which is answered by 0x10.
  steps.push_back({"end", {0x0F}, {}, 0});
  return steps;
}

std::vector<Step> updater_steps(const FirmWare& fw, double readto) {
  std::vector<Step> steps{{"command", {0xAA, 0x55, 0xFF, 0x01}, {0xAA, 0x55, 0xFF, 0x02}, readto}};
  for (Step& s : section_steps("main code", fw.maincode_data, fw.maincode_hmac, 0x03, 0x13)) {
    steps.push_back(std::move(s));
  }
  for (Step& s : section_steps("fpga core", fw.fpgacore_data, fw.fpgacore_hmac, 0x05, 0x15)) {
    steps.push_back(std::move(s));
  }
  steps.push_back({"end", {0x0F}, {0x10}, 0.5});
  steps.push_back({"switch", {0xAA, 0x55, 0x5A}, {}, 0});
  return steps;
}

size_t step_index(const std::vector<Step>& steps, const std::string& label) {
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].label == label) return i;
  }
  fatal("no step labelled " + label);
}

Bytes sent_through(const std::vector<Step>& steps, size_t last) {
  Bytes out;
  // `last` is included, and an index beyond the list simply gives the whole exchange.
  for (size_t i = 0; i <= last && i < steps.size(); ++i) {
    out.insert(out.end(), steps[i].sent.begin(), steps[i].sent.end());
  }
  return out;
}

// The thread starts inside the initialiser list. thread_ is declared last in the class, so the
// flags, buffers and scripts that run() uses are built before it; keep it last.
ScriptedDevice::ScriptedDevice(PtyPeer& peer, std::vector<Step> steps, std::vector<Answer> answers)
    : peer_(peer),
      steps_(std::move(steps)),
      answers_(std::move(answers)),
      thread_(&ScriptedDevice::run, this) {}

// Without abort_, a device dropped in the middle of a long scripted delay would hold up the join
// until that delay was over. After finish() the thread is already joined and nothing is left to
// do.
ScriptedDevice::~ScriptedDevice() {
  abort_ = true;
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

// The sleep leaves time for surplus bytes from the host to arrive and be recorded. The join comes
// before received_ is read because the thread appends to it unlocked.
Bytes ScriptedDevice::finish(double linger) {
  std::this_thread::sleep_for(std::chrono::duration<double>(linger));
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  return received_;
}

void ScriptedDevice::run() {
  // Taken on the device thread itself, so the time it needed to start does not count as a stall.
  start_ = last_tick_ = Clock::now();
  for (size_t i = 0; i < steps_.size(); ++i) {
    if (!receive(steps_[i].sent.size())) return;
    note("got " + steps_[i].label);
    // A step without an expected answer gets none, even when `answers_` has an entry for it.
    if (steps_[i].answer.empty()) continue;
    bool scripted = i < answers_.size() && !answers_[i].chunks.empty();
    if (!perform(scripted ? answers_[i] : answer_with(steps_[i].answer))) return;
  }
  // Whatever comes after the last step is recorded too: the host should send nothing more.
  while (receive(1)) {
  }
}

// Reads exactly `n` bytes, never into the next step's. Once stopped it only takes what is
// already there, and gives false when that runs out.
bool ScriptedDevice::receive(size_t n) {
  size_t got = 0;
  while (got < n) {
    tick();
    // Read once, before the read it governs: the last read then surely happens after the stop was
    // seen, so bytes that came just before the stop are still collected.
    const bool last = stop_;
    Bytes part = peer_.read_some(last ? 0 : 0.01, n - got);
    received_.insert(received_.end(), part.begin(), part.end());
    got += part.size();
    if (last && part.empty()) return false;
  }
  return true;
}

bool ScriptedDevice::perform(const Answer& answer) {
  for (const Chunk& c : answer.chunks) {
    if (!pause(c.delay)) return false;
    if (!c.bytes.empty()) {
      // A failed write only shows up in the trace; the script goes on with its next step.
      Error err = peer_.write(c.bytes);
      note("wrote " + std::to_string(c.bytes.size()) + " bytes" +
           (err.ok() ? "" : ": " + err.text()));
    }
  }
  if (answer.vanish) {
    note("gone");
    peer_.close_master();
    // Ends run() as well, so nothing reads from the closed master.
    return false;
  }
  return true;
}

// Sleeps `seconds` unless the device is being destroyed; a stop lets a pending answer go out.
bool ScriptedDevice::pause(double seconds) {
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds));
  // Napping in short steps keeps tick() going, so a scripted delay of 5 s is not mistaken for a
  // stall, and lets abort_ take effect within a few milliseconds.
  while (Clock::now() < until) {
    tick();
    if (abort_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return !abort_;
}

// Keeps the largest gap between two calls: calls at 0, 10 and 130 ms leave 0.12 s, which is above
// kMaxStall.
void ScriptedDevice::tick() {
  const auto now = Clock::now();
  stall_ = std::max(stall_, std::chrono::duration<double>(now - last_tick_).count());
  last_tick_ = now;
}

void ScriptedDevice::note(const std::string& what) {
  char when[32];
  std::snprintf(when, sizeof when,
                "%.3f s: ", std::chrono::duration<double>(Clock::now() - start_).count());
  trace_ += when + what + "\n";
}

Rig::Rig(double readto) {
  if (Error err = sp.Open(peer.slave_path(), 115200, readto); !err.ok()) {
    fatal("cannot open " + peer.slave_path() + ": " + err.text());
  }
}

namespace {

// How long this process was held up at worst: a thread that naps 2 ms at a time.
class StallWatch {
 public:
  // As in ScriptedDevice, thread_ is the last member, so stop_ and worst_ exist before run() uses
  // them.
  StallWatch() : thread_(&StallWatch::run, this) {}
  ~StallWatch() { stop(); }

  // worst_ is a plain double, readable only once the thread is joined. The destructor's second
  // call finds nothing to join.
  double stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return worst_;
  }

 private:
  void run() {
    auto last = Clock::now();
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const auto now = Clock::now();
      // The nap itself is included, so even an undisturbed process reports about 2 ms.
      worst_ = std::max(worst_, std::chrono::duration<double>(now - last).count());
      last = now;
    }
  }

  std::atomic<bool> stop_{false};
  double worst_ = 0;
  std::thread thread_;
};

}  // namespace

Outcome run_scripted(double readto, const std::vector<Step>& steps,
                     const std::vector<Answer>& answers,
                     const std::function<Error(SerialPort&)>& host, std::unique_ptr<Rig>* rig,
                     double linger, int attempts) {
  Outcome o;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    auto r = std::make_unique<Rig>(readto);
    // Drops what a held-up earlier attempt left behind.
    o = Outcome{};
    StallWatch watch;
    ScriptedDevice device(r->peer, steps, answers);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto start = Clock::now();
    o.error = host(r->sp);
    o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    o.err = testing::internal::GetCapturedStderr();
    o.out = testing::internal::GetCapturedStdout();
    o.received = device.finish(linger);
    o.stall = std::max(watch.stop(), device.stall());
    o.trace = device.trace();
    // Only ownership moves, the Rig stays where it is, so the device's reference to its peer holds
    // until the device is destroyed at the end of this pass. The Rig of an earlier attempt is
    // freed here, after its own device has gone.
    if (rig != nullptr) *rig = std::move(r);
    // A stall of 0.04 s is accepted, one of 0.25 s leads to another attempt. After the last
    // attempt the outcome is returned as it is, so a caller that judges timing has to look at
    // `stall`.
    if (o.stall <= kMaxStall) break;
  }
  return o;
}

}  // namespace fwu
