#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "tools/devsim/device_state.h"
#include "tools/devsim/endpoint.h"
#include "tools/devsim/event_loop.h"
#include "tools/devsim/fault.h"
#include "tools/devsim/fault_book.h"
#include "tools/devsim/model.h"
#include "tools/devsim/port_board.h"
#include "tools/devsim/programs.h"
#include "tools/devsim/record.h"

namespace fwu::devsim {

/// One simulated device: its units and restarts as a task on an event loop (its own, or shared
/// with other devices), its port, the bytes it feeds its program and what it does on the
/// program's word (faults applied), and the records of what it received. Accessors are
/// thread-safe.
class Device {
 public:
  /// `index` is the device's place on `board`; `record_dir` empty: records stay in memory (a
  /// later unit's go into its sub-folder "unit-K"). The config's location and serial are
  /// published as they stand (none: unknown); a later unit's serial is `serial_step` numbers on.
  /// `keep_connections`: the host's raw bytes stay for connections(); otherwise they are only
  /// counted (connection_sizes()), and held while a connection is open only for its record.
  Device(size_t index, DeviceConfig config, PortBoard& board, std::string record_dir,
         std::function<void(const std::string&)> log, size_t serial_step = 1,
         bool keep_connections = true);
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  /// Opens the first port and publishes it (on the caller's thread).
  Error open_first();
  /// Gives `loop` the task that serves the port opened by open_first; without open_first, the
  /// task opens it once the config's appear_after has passed since `begun`. The loop outlives
  /// the task, and runs it until the loop's stop.
  void start(EventLoop& loop, Clock::time_point begun);
  /// Whether it must have a loop of its own: its hooks block while they run.
  bool blocks() const { return !config_.restart_hook.empty() || !config_.vanish_hook.empty(); }

  // Snapshots, as Devsim's accessors of the same names give them.
  std::string path() const;
  Program program() const;
  SectionRecord section(Section s) const;
  std::vector<Bytes> connections() const;
  std::vector<size_t> connection_sizes() const;
  int restarts() const;
  bool done() const;
  /// Whether it holds all three sections and was told to start its main application after the
  /// last of them: a whole update.
  bool finished() const;
  /// Whether it closed its port for good (a vanish fault).
  bool vanished() const;
  /// Whether its last unit finished or vanished for good.
  bool through() const;
  int unit() const;
  std::string serial() const;
  std::vector<UnitRecord> earlier_units() const;
  FaultReport fault_report() const;
  std::vector<std::string> problems() const;
  /// Bytes that fitted no step of the program and were dropped.
  size_t ignored() const;
  const DeviceConfig& config() const { return config_; }

 private:
  // How a step of a program ended: go on, restart into the next program, vanish, or stop.
  enum class Flow { kOn, kRestart, kVanish, kStop };

  // The place's life, its units and their restarts (device.cpp).
  Task<void> run(Clock::time_point begun);
  Task<const char*> serve_unit();
  Task<bool> appear(Clock::time_point begun);
  void vanish(const char* why, bool last);
  void next_unit();
  void problem(const std::string& text);
  void log(const std::string& text) const;

  // Serving one connection: the host's bytes fed to the program, its word carried out
  // (device_serve.cpp).
  Task<Flow> serve();
  Task<Flow> carry_out(Outcome o);
  void record(SectionChange& c);
  // Waits for more input in place of what was taken; `timed_out`: `deadline` passed first.
  Task<Flow> read_more(Clock::time_point deadline, bool& timed_out);

  // Answers, with the faults and the prompt's style applied (device_answer.cpp).
  Task<Flow> answer(Point p, std::optional<Section> s, int nth, ByteView normal);
  Task<Flow> send(ByteView bytes, double gap);
  // Sleeps for `seconds` on the loop; false: the run stopped first.
  Task<bool> pause(double seconds);

  // The port: opened, listed, closed with its records written, back after a restart or a
  // hang-up; the hooks (device_port.cpp).
  Error open_endpoint();
  // After a restart: the hook or the delay, then the port again; false: stopped or not back.
  Task<bool> come_back();
  Task<bool> reopen_tty();
  void begin_connection();
  void end_connection();
  void call_hook(const std::string& cmd, const char* what);
  void write_section_records(Section s);

  const size_t index_;
  const DeviceConfig config_;
  PortBoard& board_;
  const std::string record_dir_;
  const std::function<void(const std::string&)> log_;
  const Bytes flood_;
  const size_t serial_step_;

  // Used by the device's task only.
  EventLoop* loop_ = nullptr;
  Recorder records_;
  std::unique_ptr<Endpoint> ep_;
  Bytes pending_;
  size_t pending_pos_ = 0;
  int connection_prompts_ = 0;  // prompts answered on the connection being served

  FaultBook faults_;   // its counts the device task's, its report thread-safe
  DeviceState state_;  // written by the device task, read by any thread
};

}  // namespace fwu::devsim
