// The device's port: opened and listed, closed and unlisted with the connection's records
// written, back after a restart or a hang-up, and the hooks that a tty's restarts run.

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tools/devsim/device.h"
#include "tools/devsim/hook.h"

namespace fwu::devsim {
namespace {

// A tty that hung up is reopened after this pause, for at most kReopenTries times.
constexpr auto kReopenPause = std::chrono::milliseconds(100);
constexpr int kReopenTries = 100;

}  // namespace

Error Device::open_endpoint() {
  std::unique_ptr<Endpoint> ep;
  Error e = config_.tty.empty() ? Endpoint::open_pty(ep) : Endpoint::open_tty(config_.tty, ep);
  if (!e.ok()) return e;
  ep_ = std::move(ep);
  return Error();
}

Task<bool> Device::come_back() {
  if (!config_.tty.empty()) {
    if (!config_.restart_hook.empty()) call_hook(config_.restart_hook, "restart hook");
  } else if (!co_await pause(config_.restart_delay)) {
    co_return false;
  }
  Error e = open_endpoint();
  for (int tries = 1; !e.ok() && !config_.tty.empty() && tries < kReopenTries; ++tries) {
    if (!co_await loop_->sleep(kReopenPause)) co_return false;
    e = open_endpoint();
  }
  if (!e.ok()) {
    problem("cannot come back: " + e.text());
    co_return false;
  }
  begin_connection();
  co_return true;
}

Task<bool> Device::reopen_tty() {
  // The tty hung up under us (a USB disconnect that the device did not make); it keeps its
  // connection record and comes back on the same path.
  ep_.reset();
  for (int tries = 0; tries < kReopenTries; ++tries) {
    if (!co_await loop_->sleep(kReopenPause)) co_return false;
    if (open_endpoint().ok()) co_return true;
  }
  problem("tty " + config_.tty + " did not come back");
  co_return false;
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
  state_.begin_connection();
  pending_.clear();
  pending_pos_ = 0;
  if (Error e = board_.set(index_, port); !e.ok()) problem("cannot publish the port: " + e.text());
  // Only now, so that whoever sees the path finds it listed too.
  state_.serving(path);
  log(std::string("serving on ") + ep_->path() + " as its " + program_name(state_.program()));
}

void Device::end_connection() {
  Bytes raw;
  const size_t number = state_.end_connection(records_.writes(), raw);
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

}  // namespace fwu::devsim
