#include "tools/devsim/device.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/devsim/hook.h"

namespace fwu::devsim {
namespace {

constexpr std::string_view kFloodText = "flood\r\n";
// A tty that hung up is reopened after this pause, for at most kReopenTries times.
constexpr auto kReopenPause = std::chrono::milliseconds(100);
constexpr int kReopenTries = 100;
// A record grows a block at a time: room for a whole image's worth up front, so that it is not
// copied into fresh pages again and again (untouched room costs no memory).
constexpr size_t kRecordReserve = 256 * 1024;

const char* program_name(Program p) {
  return p == Program::kMainApp ? "main application" : "updater";
}

}  // namespace

Device::Device(size_t index, DeviceConfig config, PortBoard& board, std::string record_dir,
               int stop_fd, std::function<void(const std::string&)> log, size_t serial_step)
    : index_(index),
      config_(std::move(config)),
      board_(board),
      record_dir_(std::move(record_dir)),
      stop_fd_(stop_fd),
      log_(std::move(log)),
      flood_(config_.flood ? bytes_of(kFloodText) : Bytes{}),
      serial_step_(serial_step),
      records_(record_dir_, [this](const std::string& text) { problem(text); }),
      faults_(config_.faults),
      program_(config_.start),
      serial_(config_.serial.value_or("")) {}

Device::~Device() { join(); }

void Device::join() {
  if (thread_.joinable()) thread_.join();
}

Error Device::open_first() {
  if (Error e = open_endpoint(); !e.ok()) return e;
  begin_connection();
  return Error();
}

void Device::start(Clock::time_point begun) {
  thread_ = std::thread([this, begun] { run(begun); });
}

// ---- units and restarts ----

void Device::run(Clock::time_point begun) {
  if (!ep_ && !appear(begun)) return;
  for (;;) {
    const char* why = serve_unit();
    if (!why) return;
    const bool last = unit_ >= config_.units;
    vanish(why, last);
    if (last) return;
    if (!sleep_unless_stopped(std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(config_.unit_gap)),
                              stop_fd_)) {
      return;
    }
    next_unit();
    if (Error e = open_first(); !e.ok()) {
      problem("unit " + std::to_string(unit_) + " cannot appear: " + e.text());
      return;
    }
  }
}

// Serves the unit at its place through its restarts until it vanishes for good (why, for the
// log) or the run stops (nullptr).
const char* Device::serve_unit() {
  for (;;) {
    const Flow f = serve();
    end_connection();
    if (f == Flow::kStop) return nullptr;
    if (f == Flow::kVanish) return "vanished for good";
    if (done() && (config_.after_done == AfterDone::kVanish || unit_ < config_.units)) {
      return "finished, and vanished for good";
    }
    const Program next = program_ == Program::kUpdater || config_.comeback == Comeback::kMainApp
                             ? Program::kMainApp
                             : Program::kUpdater;
    {
      std::lock_guard<std::mutex> hold(mu_);
      ++restarts_;
      program_ = next;
    }
    log(std::string("restarting into its ") + program_name(next));
    if (!config_.tty.empty()) {
      if (!config_.restart_hook.empty()) call_hook(config_.restart_hook, "restart hook");
    } else if (!sleep_unless_stopped(std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(config_.restart_delay)),
                                     stop_fd_)) {
      return nullptr;
    }
    Error e = open_endpoint();
    for (int tries = 1; !e.ok() && !config_.tty.empty() && tries < kReopenTries; ++tries) {
      if (!sleep_unless_stopped(kReopenPause, stop_fd_)) return nullptr;
      e = open_endpoint();
    }
    if (!e.ok()) {
      problem("cannot come back: " + e.text());
      return nullptr;
    }
    begin_connection();
  }
}

bool Device::appear(Clock::time_point begun) {
  const auto at = begun + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(config_.appear_after));
  if (!sleep_unless_stopped(at - Clock::now(), stop_fd_)) return false;
  if (Error e = open_first(); !e.ok()) {
    problem("cannot appear: " + e.text());
    return false;
  }
  return true;
}

void Device::vanish(const char* why, bool last) {
  log(last ? std::string(why)
           : std::string(why) + "; the next unit comes in " + std::to_string(config_.unit_gap) +
                 " s");
  if (!config_.vanish_hook.empty()) call_hook(config_.vanish_hook, "vanish hook");
  if (!last) return;
  std::lock_guard<std::mutex> hold(mu_);
  vanished_ = true;
}

// The unit that vanished is kept in brief, and a new one takes its place: new records, a new
// serial number, the first program again, faults counted afresh.
void Device::next_unit() {
  UnitRecord brief;
  std::string dir;
  {
    std::lock_guard<std::mutex> hold(mu_);
    brief.unit = unit_;
    brief.serial = serial_;
    brief.restarts = restarts_;
    brief.finished = finished_;
    for (size_t k = 0; k < sections_.size(); ++k) brief.sections[k] = brief_of(sections_[k]);
    earlier_.push_back(std::move(brief));
    ++unit_;
    serial_ = unit_serial(config_.serial.value_or(""), unit_, serial_step_);
    sections_ = {};
    connections_.clear();
    restarts_ = 0;
    done_ = finished_ = false;
    program_ = config_.start;
  }
  faults_.reset();
  records_.next_unit(unit_);
  log("unit " + std::to_string(unit_) + " (serial " + escaped(serial_) + ") appears");
}

// ---- serving a connection ----

// The bytes that arrive are fed to the program in runs, each outcome done with before the bytes
// behind it, until it ends the connection or the run stops.
Device::Flow Device::serve() {
  DeviceProgram running(program_, config_.prompt, faults_);
  connection_prompts_ = 0;
  for (;;) {
    while (pending_pos_ < pending_.size()) {
      size_t used = 0;
      Outcome o = running.feed(ByteView(pending_).subspan(pending_pos_), used);
      pending_pos_ += used;
      if (Flow f = carry_out(std::move(o)); f != Flow::kOn) return f;
    }
    const std::optional<Clock::time_point> deadline = running.deadline();
    bool timed_out = false;
    if (Flow f = read_more(deadline.value_or(Clock::time_point::max()), timed_out);
        f != Flow::kOn) {
      return f;
    }
    if (!timed_out) continue;
    if (!deadline) return Flow::kStop;  // waiting for ever does not time out
    if (Flow f = carry_out(running.deadline_passed()); f != Flow::kOn) return f;
  }
}

Device::Flow Device::carry_out(Outcome o) {
  if (o.ignored > 0) {
    std::lock_guard<std::mutex> hold(mu_);
    ignored_ += o.ignored;
  }
  if (o.change) record(*o.change);
  if (o.answer) {
    if (Flow f = answer(o.answer->point, o.answer->section, o.answer->nth, o.answer->normal);
        f != Flow::kOn) {
      return f;
    }
  }
  switch (o.end) {
    case Outcome::End::kNone:
      return Flow::kOn;
    case Outcome::End::kRestart:
      return Flow::kRestart;
    case Outcome::End::kSwitch: {
      std::lock_guard<std::mutex> hold(mu_);
      done_ = true;
      // A switch frame ends a whole update only once every section is here: one that starts
      // in its updater gets its first after the main code and FPGA core alone.
      if (std::all_of(std::begin(sections_), std::end(sections_),
                      [](const SectionRecord& r) { return r.complete; })) {
        finished_ = true;
      }
      return Flow::kRestart;
    }
    case Outcome::End::kVanishHalf:
      faults_.fired(*o.fault);
      log("fault " + describe(*o.fault) + " fired");
      return Flow::kVanish;
  }
  return Flow::kOn;
}

void Device::record(SectionChange& c) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    SectionRecord& rec = sections_[static_cast<int>(c.section)];
    switch (c.kind) {
      case SectionChange::Kind::kStarted:
        rec = SectionRecord();
        rec.data.reserve(kRecordReserve);
        rec.started = true;
        break;
      case SectionChange::Kind::kData:
        rec.data.insert(rec.data.end(), c.bytes.begin(), c.bytes.end());
        break;
      case SectionChange::Kind::kTagged:
        rec.tag = std::move(c.bytes);
        rec.complete = true;
        break;
    }
  }
  if (c.kind != SectionChange::Kind::kTagged) return;
  write_section_records(c.section);
  log("received " + std::string(section_key(c.section)));
}

// ---- answers and faults ----

Device::Flow Device::answer(Point p, std::optional<Section> s, int nth, ByteView normal) {
  const double gap = p == Point::kPrompt && config_.prompt.kind == PromptStyle::Kind::kSlow
                         ? config_.prompt.gap
                         : 0.0;
  // A busy program: the first line feed of a connection waits, and whatever arrives meanwhile
  // waits behind it.
  if (p == Point::kPrompt && ++connection_prompts_ == 1 &&
      config_.prompt.kind == PromptStyle::Kind::kLate &&
      !sleep_unless_stopped(std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(config_.prompt.late)),
                            stop_fd_)) {
    return Flow::kStop;
  }
  const Fault* f = faults_.find(p, s, nth);
  if (!f) return send(normal, gap);
  log("fault " + describe(*f) + " fired");
  if (p != Point::kPrompt && f->stops_host()) faults_.fired(*f);
  switch (f->action) {
    case Action::kNone:
      return Flow::kOn;
    case Action::kWrong:
      return send(f->wrong, gap);
    case Action::kDelay:
      if (!sleep_unless_stopped(
              std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(f->delay)),
              stop_fd_)) {
        return Flow::kStop;
      }
      return send(normal, gap);
    case Action::kVanish:
    case Action::kVanishHalf:
      return Flow::kVanish;
  }
  return Flow::kOn;
}

Device::Flow Device::send(ByteView bytes, double gap) {
  if (config_.silent) return Flow::kOn;
  if (gap <= 0) return ep_->write_all(bytes, stop_fd_) == Io::kStop ? Flow::kStop : Flow::kOn;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && !sleep_unless_stopped(std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(gap)),
                                       stop_fd_)) {
      return Flow::kStop;
    }
    if (ep_->write_all(bytes.subspan(i, 1), stop_fd_) == Io::kStop) return Flow::kStop;
  }
  return Flow::kOn;
}

// ---- input ----

Device::Flow Device::read_more(Clock::time_point deadline, bool& timed_out) {
  timed_out = false;
  pending_.clear();
  pending_pos_ = 0;
  while (pending_.empty()) {
    switch (ep_->read_some(pending_, deadline, stop_fd_, flood_)) {
      case Io::kData:
        break;
      case Io::kTimeout:
        timed_out = true;
        return Flow::kOn;
      case Io::kStop:
        return Flow::kStop;
      case Io::kGone:
        if (!reopen_tty()) return Flow::kStop;
        continue;
    }
    faults_.received(pending_.size());
    std::lock_guard<std::mutex> hold(mu_);
    Bytes& raw = connections_.back();
    raw.insert(raw.end(), pending_.begin(), pending_.end());
  }
  return Flow::kOn;
}

// ---- ports, publishing, hooks ----

Error Device::open_endpoint() {
  std::unique_ptr<Endpoint> ep;
  Error e = config_.tty.empty() ? Endpoint::open_pty(ep) : Endpoint::open_tty(config_.tty, ep);
  if (!e.ok()) return e;
  ep_ = std::move(ep);
  return Error();
}

bool Device::reopen_tty() {
  // The tty hung up under us (a USB disconnect that the device did not make); it keeps its
  // connection record and comes back on the same path.
  ep_.reset();
  for (int tries = 0; tries < kReopenTries; ++tries) {
    if (!sleep_unless_stopped(kReopenPause, stop_fd_)) return false;
    if (open_endpoint().ok()) return true;
  }
  problem("tty " + config_.tty + " did not come back");
  return false;
}

void Device::begin_connection() {
  const std::string path = config_.publish_path.empty() ? ep_->path() : config_.publish_path;
  PortInfo port;
  port.path = path;
  if (config_.usb) {
    port.usb = true;
    port.vid = config_.vid;
    port.pid = config_.pid;
    port.location = config_.location.value_or("");
    port.serial = serial();
  }
  {
    std::lock_guard<std::mutex> hold(mu_);
    connections_.emplace_back().reserve(kRecordReserve);
  }
  pending_.clear();
  pending_pos_ = 0;
  if (Error e = board_.set(index_, port); !e.ok()) problem("cannot publish the port: " + e.text());
  // Only now, so that whoever sees the path finds it listed too.
  {
    std::lock_guard<std::mutex> hold(mu_);
    path_ = path;
  }
  log(std::string("serving on ") + ep_->path() + " as its " + program_name(program_));
}

void Device::end_connection() {
  Bytes raw;
  size_t number;
  {
    std::lock_guard<std::mutex> hold(mu_);
    path_.clear();
    if (records_.writes()) raw = connections_.back();
    number = connections_.size();
  }
  // Unlisted before it is closed: once closed, its path may go to another device's new pty at
  // once, and the list must never show that path at this device's place too (a host would open
  // the other device for this one).
  if (Error e = board_.set(index_, std::nullopt); !e.ok()) {
    problem("cannot unpublish the port: " + e.text());
  }
  // Closing the master is what the host sees as the device going away: its reads end.
  ep_.reset();
  if (!records_.writes()) return;
  records_.write_connection(number, raw);
  for (Section s : {Section::kFwupdater, Section::kMaincode, Section::kFpgacore}) {
    write_section_records(s);
  }
}

void Device::call_hook(const std::string& cmd, const char* what) {
  log(std::string("running the ") + what + ": " + cmd);
  char delay[64];
  std::snprintf(delay, sizeof delay, "DEVSIM_RESTART_DELAY=%g", config_.restart_delay);
  if (Error e = run_hook(cmd, {delay}); !e.ok()) {
    problem(std::string("the ") + what + " (" + cmd + ") " + e.text());
  }
}

void Device::write_section_records(Section s) {
  if (records_.writes()) records_.write_section(s, section(s));
}

void Device::problem(const std::string& text) {
  log("problem: " + text);
  std::lock_guard<std::mutex> hold(mu_);
  problems_.push_back(text);
}

void Device::log(const std::string& text) const {
  if (log_) log_("device " + std::to_string(index_ + 1) + ": " + text);
}

// ---- snapshots ----

std::string Device::path() const { return locked(path_); }
Program Device::program() const { return locked(program_); }
SectionRecord Device::section(Section s) const { return locked(sections_[static_cast<int>(s)]); }
std::vector<Bytes> Device::connections() const { return locked(connections_); }
int Device::restarts() const { return locked(restarts_); }
bool Device::done() const { return locked(done_); }
bool Device::finished() const { return locked(finished_); }
bool Device::vanished() const { return locked(vanished_); }
bool Device::through() const {
  std::lock_guard<std::mutex> hold(mu_);
  return unit_ >= config_.units && (finished_ || vanished_);
}
int Device::unit() const { return locked(unit_); }
std::string Device::serial() const { return locked(serial_); }
std::vector<UnitRecord> Device::earlier_units() const { return locked(earlier_); }
FaultReport Device::fault_report() const { return faults_.report(); }
std::vector<std::string> Device::problems() const { return locked(problems_); }
size_t Device::ignored() const { return locked(ignored_); }

}  // namespace fwu::devsim
