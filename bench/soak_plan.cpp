#include "bench/soak_plan.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "image/pack.h"
#include "protocol/sections.h"
#include "protocol/transfer.h"

namespace fwu::bench {
namespace {

// A port that closed under a read, as the harness prints it; like the verdicts, written out
// here on purpose (the tty keeps its text to itself).
constexpr const char* kClosed = "Port has been closed";
constexpr size_t kProbe = 2;  // the two line feeds of every probe

// The exchanges' frames below (sizes, codes, acknowledgements) are the soak's own reading of the
// wire, on purpose not taken from the protocol: the simulator's record of each run is checked
// against them. The block size alone is the protocol's kMaxBlock.

// Draws below `n` the same way everywhere (the standard distributions are not portable).
size_t below(std::mt19937_64& rng, size_t n) { return static_cast<size_t>(rng() % n); }

template <typename T, size_t N>
const T& one_of(std::mt19937_64& rng, const std::array<T, N>& items) {
  return items[below(rng, N)];
}

enum class Xchg { kMain, kUpdater };

// One frame that the host sends in an exchange, and the answer point that follows it.
struct WireFrame {
  std::string point;  // the fault selector of its answer; empty when nothing is answered
  std::string section;
  int nth = 0;  // blocks: the block's number within its section
  size_t size = 0;
  size_t data = 0;  // blocks: the data length
};

void add_section(std::vector<WireFrame>& frames, const char* name, size_t len, size_t tag) {
  frames.push_back({"start-ack", name, 0, 1, 0});
  int n = 0;
  for (size_t pos = 0; pos < len; pos += kMaxBlock) {
    const size_t block = std::min(kMaxBlock, len - pos);
    frames.push_back({"block-ack", name, ++n, 2 + block, block});
  }
  frames.push_back({"tag-ack", name, 0, 1 + tag, 0});
}

std::vector<WireFrame> wire(Xchg x, const Sections& s) {
  std::vector<WireFrame> f;
  if (x == Xchg::kMain) {
    f.push_back({"echo", "", 0, 15, 0});
    add_section(f, "fwupdater", s.fwupdater, 16);
    f.push_back({"", "", 0, 1, 0});  // the end code, unanswered
  } else {
    f.push_back({"reply", "", 0, 4, 0});
    add_section(f, "maincode", s.maincode, 16);
    add_section(f, "fpgacore", s.fpgacore, 4);
    f.push_back({"end-ack", "", 0, 1, 0});
    f.push_back({"", "", 0, 3, 0});  // the switch frame, unanswered
  }
  return f;
}

size_t total(const std::vector<WireFrame>& frames) {
  size_t n = 0;
  for (const WireFrame& f : frames) n += f.size;
  return n;
}

Span exactly(size_t n) { return {n, n}; }

// Where a fault hits: its exchange, its frame and the selector that names it.
struct Hit {
  Xchg xchg = Xchg::kMain;
  size_t frame = 0;
  std::string selector;
  bool command = false;  // the echo or the updater reply: answers of several bytes
  bool start_ack = false;
  bool block = false;
};

Hit draw_hit(std::mt19937_64& rng, const Sections& s, bool allow_start_ack) {
  struct Kind {
    Xchg xchg;
    const char* point;
    const char* section;
  };
  static constexpr std::array<Kind, 12> kKinds = {{
      {Xchg::kMain, "echo", ""},
      {Xchg::kMain, "start-ack", "fwupdater"},
      {Xchg::kMain, "block-ack", "fwupdater"},
      {Xchg::kMain, "tag-ack", "fwupdater"},
      {Xchg::kUpdater, "reply", ""},
      {Xchg::kUpdater, "start-ack", "maincode"},
      {Xchg::kUpdater, "block-ack", "maincode"},
      {Xchg::kUpdater, "tag-ack", "maincode"},
      {Xchg::kUpdater, "start-ack", "fpgacore"},
      {Xchg::kUpdater, "block-ack", "fpgacore"},
      {Xchg::kUpdater, "tag-ack", "fpgacore"},
      {Xchg::kUpdater, "end-ack", ""},
  }};
  Kind k = one_of(rng, kKinds);
  while (!allow_start_ack && std::string(k.point) == "start-ack") k = one_of(rng, kKinds);
  const std::vector<WireFrame> frames = wire(k.xchg, s);
  std::vector<size_t> fit;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].point == k.point && frames[i].section == k.section) fit.push_back(i);
  }
  // An empty payload has no blocks: its tag takes the fault instead.
  if (fit.empty()) {
    for (size_t i = 0; i < frames.size(); ++i) {
      if (frames[i].point == "tag-ack" && frames[i].section == k.section) fit.push_back(i);
    }
  }
  Hit h;
  h.xchg = k.xchg;
  h.frame = fit[below(rng, fit.size())];
  const WireFrame& f = frames[h.frame];
  h.selector = f.point;
  if (!f.section.empty()) h.selector.append(":").append(f.section);
  if (f.nth > 0) h.selector.append(":").append(std::to_string(f.nth));
  h.command = f.point == "echo" || f.point == "reply";
  h.start_ack = f.point == "start-ack";
  h.block = f.point == "block-ack";
  return h;
}

// The connections of a run in which exchange `hit.xchg` stopped after frame `hit.frame`, the
// last one spanning `last` (relative to the exchange's first byte).
std::vector<Span> stopped(bool start_updater, const Hit& hit, const Sections& s, Span last) {
  std::vector<Span> c;
  const bool first_pass = (hit.xchg == Xchg::kUpdater) == start_updater;
  if (!first_pass) {
    const Xchg earlier = start_updater ? Xchg::kUpdater : Xchg::kMain;
    c.push_back(exactly(kProbe + total(wire(earlier, s))));
  }
  c.push_back({kProbe + last.min, kProbe + last.max});
  return c;
}

std::vector<Span> complete(bool start_updater, const Sections& s) {
  const size_t main = kProbe + total(wire(Xchg::kMain, s));
  const size_t upd = kProbe + total(wire(Xchg::kUpdater, s));
  if (!start_updater) return {exactly(main), exactly(upd)};
  return {exactly(upd), exactly(main), exactly(kProbe + 3)};
}

std::string hex(uint8_t b) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02X", b);
  return buf;
}

// The right acknowledgement of a frame, for making a wrong one.
uint8_t right_ack(const Hit& h) {
  if (h.block) return 0x1E;
  if (h.selector == "end-ack") return 0x10;
  const bool fw = h.selector.find("fwupdater") != std::string::npos;
  const bool mc = h.selector.find("maincode") != std::string::npos;
  const uint8_t start = fw ? 0x02 : mc ? 0x04 : 0x06;
  return h.start_ack ? start : static_cast<uint8_t>(start + 0x10);
}

size_t draw_length(std::mt19937_64& rng) {
  static constexpr std::array<size_t, 10> kEdges = {
      0, 1, 3, 4, 6, kMaxBlock - 1, kMaxBlock, kMaxBlock + 1, 1030, 2048};
  return below(rng, 2) ? one_of(rng, kEdges) : below(rng, 3000);
}

std::string sizes_label(const Sections& s) {
  return std::to_string(s.fwupdater) + "/" + std::to_string(s.maincode) + "/" +
         std::to_string(s.fpgacore);
}

void draw_image(std::mt19937_64& rng, const Sections& sample, Plan& p) {
  if (below(rng, 8) == 0) {
    p.sample_image = true;
    p.sections = sample;
    return;
  }
  ImageParts parts;
  auto fill = [&](Bytes& b, size_t n) {
    b.resize(n);
    for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
  };
  fill(parts.fwupdater_data, draw_length(rng));
  fill(parts.maincode_data, draw_length(rng));
  fill(parts.fpgacore_data, draw_length(rng));
  for (uint8_t& x : parts.fwupdater_hmac) x = static_cast<uint8_t>(rng());
  for (uint8_t& x : parts.maincode_hmac) x = static_cast<uint8_t>(rng());
  for (uint8_t& x : parts.fpgacore_hmac) x = static_cast<uint8_t>(rng());
  p.sections = {parts.fwupdater_data.size(), parts.maincode_data.size(),
                parts.fpgacore_data.size()};
  (void)pack_image(parts, p.image);
}

Plan draw_faults(std::mt19937_64& rng, const Sections& sample) {
  Plan p;
  draw_image(rng, sample, p);
  const Sections& s = p.sections;
  const bool start_updater = below(rng, 2) == 1;
  const std::string start = start_updater ? "updater" : "main";
  if (start_updater) p.devsim_args = {"--start", "updater"};
  const std::string where = ", starts in " + start + ", image " +
                            (p.sample_image ? std::string("sample") : sizes_label(s));

  enum Kind { kClean, kDelayWithin, kDelayBeyond, kNone, kWrong, kVanish, kNoDevice, kVerdict };
  // Clean runs twice as often as each kind of fault.
  static constexpr std::array<Kind, 9> kKinds = {kClean, kClean,  kDelayWithin, kDelayBeyond, kNone,
                                                 kWrong, kVanish, kNoDevice,    kVerdict};
  const Kind kind = one_of(rng, kKinds);

  if (kind == kClean) {
    p.label = "no fault" + where;
    // --until-done ends the simulator at the first switch frame, which a device that starts in
    // its updater gets in the first pass; such runs end with a signal after the harness.
    p.until_done = !start_updater;
    p.connections = complete(start_updater, s);
    return p;
  }

  if (kind == kNoDevice) {
    struct Variant {
      const char* label;
      bool devsim;
      std::vector<std::string> args;
      std::vector<Span> conns;
    };
    const std::array<Variant, 9> kVariants = {{
        {"prompt in upper case", true, {"--prompt", "upper"}, {exactly(kProbe)}},
        {"partial prompt", true, {"--prompt", "partial"}, {exactly(kProbe)}},
        {"line feed echoed before the prompt", true, {"--prompt", "echo-lf"}, {exactly(kProbe)}},
        {"silent device", true, {"--silent"}, {exactly(kProbe)}},
        {"device that floods", true, {"--flood"}, {exactly(kProbe)}},
        {"other product ID", true, {"--usb-id", "0483:5741"}, {}},
        {"port that is not USB", true, {"--usb-id", "none"}, {}},
        {"device that vanishes at the first line feed",
         true,
         {"--fault", "prompt:1=vanish"},
         {exactly(1)}},
        {"no port at all", false, {}, {}},
    }};
    const Variant& v = one_of(rng, kVariants);
    p.label = std::string("no device: ") + v.label + where;
    p.run_devsim = v.devsim;
    p.devsim_args.insert(p.devsim_args.end(), v.args.begin(), v.args.end());
    p.outcome = Outcome::kNoPort;
    p.last_line = kNoPortLine;
    p.connections = v.conns;
    return p;
  }

  if (kind == kVerdict) {
    p.outcome = Outcome::kVerdict;
    if (!start_updater) {
      // The main application takes its new updater but comes back as itself: one pass only.
      p.devsim_args.insert(p.devsim_args.end(), {"--return", "main"});
      p.harness_args = {"--max-passes", "1"};
      p.label = "verdict: the main application comes back as itself, --max-passes 1" + where;
      p.last_line = kNoMaincode;
      p.connections = {exactly(kProbe + total(wire(Xchg::kMain, s)))};
    } else {
      // The updater takes its sections and its restart never ends within the run.
      p.devsim_args.insert(p.devsim_args.end(), {"--restart-delay", "1000"});
      p.harness_args = {"--max-passes", "3"};
      p.label = "verdict: the updater never comes back, --max-passes 3" + where;
      p.last_line = kNoFwupdater;
      p.connections = {exactly(kProbe + total(wire(Xchg::kUpdater, s)))};
    }
    return p;
  }

  // A delay beyond its time-out at a start acknowledgement would cost more than 5 s a run.
  const Hit h = draw_hit(rng, s, kind != kDelayBeyond);
  const std::vector<WireFrame> frames = wire(h.xchg, s);
  size_t before = 0;
  for (size_t i = 0; i < h.frame; ++i) before += frames[i].size;
  const size_t incl = before + frames[h.frame].size;
  std::string action;
  Span last = exactly(incl);
  switch (kind) {
    case kDelayWithin:
      // Well inside the read time-out that awaits it: 1 s, 5 s or 0.5 s.
      action = h.command ? "delay:0.3" : h.start_ack ? "delay:1.0" : "delay:0.1";
      p.outcome = Outcome::kComplete;
      p.connections = complete(start_updater, s);
      break;
    case kDelayBeyond:
      action = h.command ? "delay:2.0" : "delay:1.5";
      p.outcome = Outcome::kFatal;
      p.last_line = h.command ? kWrongAnswerText : kNoAnswerText;
      break;
    case kNone:
      action = "none";
      p.outcome = Outcome::kFatal;
      p.last_line = h.command ? kWrongAnswerText : kNoAnswerText;
      p.fault_marked = true;
      break;
    case kWrong:
      if (h.selector == "echo") {
        // "fwupdater self\n": short by the carriage return; "fwupdater self\r\r": one byte off.
        action = below(rng, 2) ? "wrong:6677757064617465722073656C660A"
                               : "wrong:6677757064617465722073656C660D0D";
      } else if (h.selector == "reply") {
        action = below(rng, 2) ? "wrong:AA55FF03" : "wrong:AA55FF";
      } else {
        action = "wrong:" + hex(static_cast<uint8_t>(right_ack(h) + 1));
      }
      p.outcome = Outcome::kFatal;
      p.last_line = kWrongAnswerText;
      p.fault_marked = true;
      break;
    case kVanish:
      action = h.block && below(rng, 2) ? "vanish-half" : "vanish";
      if (action == "vanish-half") {
        const size_t data = frames[h.frame].data;
        last = {before + 2 + (data / 4 * 4) / 2, incl};
      }
      p.outcome = Outcome::kFatal;
      p.last_line = kClosed;
      p.fault_marked = true;
      break;
    default:
      break;
  }
  const std::string fault = h.selector + "=" + action;
  p.devsim_args.insert(p.devsim_args.end(), {"--fault", fault});
  p.label = fault + where;
  p.until_done = kind == kDelayWithin && !start_updater;
  if (p.outcome == Outcome::kFatal) p.connections = stopped(start_updater, h, s, last);
  return p;
}

// A device that answers late in one run of four, by up to 0.9 s (under the probe's 1 s read),
// whatever else the run's fault does: nothing of what must come of the run changes.
void draw_late_prompt(std::mt19937_64& rng, Plan& p) {
  static constexpr std::array<const char*, 4> kLate = {"0.2", "0.4", "0.6", "0.9"};
  if (below(rng, 4) != 0) return;
  const std::string late = one_of(rng, kLate);
  p.devsim_args.insert(p.devsim_args.end(), {"--prompt", "late:" + late});
  p.late_prompt = std::stod(late);
  p.label += ", first prompts " + late + " s late";
}

}  // namespace

Plan draw_plan(std::mt19937_64& rng, const Sections& sample) {
  Plan p = draw_faults(rng, sample);
  // The runs without a device that answers take no late prompt: some of them shape it already.
  if (p.run_devsim && p.outcome != Outcome::kNoPort) draw_late_prompt(rng, p);
  return p;
}

}  // namespace fwu::bench
