// A device that answers at random: right, wrong, short, long, slow, late, not at all, or gone.
// Each run is reproducible from its seed; FWU_PROTOCOL_SEED=N runs seed N alone.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/numbers.h"
#include "protocol/sequences.h"
#include "protocol/transfer.h"
#include "serial_link/serial_port.h"
#include "tests/kit/scripted_device.h"

namespace fwu {
namespace {

constexpr int kSeeds = 200;      // per exchange
constexpr double kReadto = 0.5;  // the port's time-out when the exchange begins
// Scheduling and the reopen after a time-out, on a loaded machine under sanitizers.
constexpr double kSlack = 2.0;

const std::string kNoAnswer(kNoAnswerText);
const std::string kWrongAnswer(kWrongAnswerText);
const std::string kClosed = "Port has been closed";

enum class Kind { kRight, kSlow, kPieces, kWrong, kShort, kLong, kNone, kLate, kVanish };

// What the host must make of the device's answers.
struct Plan {
  std::vector<Answer> answers;
  std::string error;     // empty: success
  size_t last_sent = 0;  // the last step whose bytes reach the device
  double delays = 0;     // seconds of answers that came slowly but in time
  double timeout = 0;    // the time-out that ended the exchange; 0: none did
  std::string story;
};

class Dice {
 public:
  explicit Dice(uint32_t seed) : rng_(seed) {}
  uint32_t below(uint32_t n) { return rng_() % n; }
  double between(double lo, double hi) { return lo + (hi - lo) * (rng_() % 10001) / 10000.0; }
  uint8_t byte() { return static_cast<uint8_t>(rng_()); }
  uint8_t nonzero() { return static_cast<uint8_t>(1 + below(255)); }

 private:
  std::mt19937 rng_;
};

// A long wait at a 5 s start acknowledgement costs 5 s: such faults are made rare there.
Kind pick_kind(Dice& dice, const Step& step) {
  struct Weight {
    Kind kind;
    uint32_t normal;
    uint32_t at_start;
  };
  static constexpr Weight kWeights[] = {
      {Kind::kRight, 800, 900}, {Kind::kSlow, 40, 10}, {Kind::kPieces, 40, 0},
      {Kind::kWrong, 30, 40},   {Kind::kShort, 20, 1}, {Kind::kLong, 20, 20},
      {Kind::kNone, 20, 1},     {Kind::kLate, 10, 1},  {Kind::kVanish, 20, 20}};
  const bool at_start = step.timeout > 1.0;
  uint32_t total = 0;
  for (const Weight& w : kWeights) total += at_start ? w.at_start : w.normal;
  uint32_t roll = dice.below(total);
  for (const Weight& w : kWeights) {
    uint32_t weight = at_start ? w.at_start : w.normal;
    if (roll < weight) return w.kind;
    roll -= weight;
  }
  return Kind::kRight;
}

size_t next_answered(const std::vector<Step>& steps, size_t after) {
  for (size_t j = after + 1; j < steps.size(); ++j) {
    if (!steps[j].answer.empty()) return j;
  }
  return steps.size();
}

Plan make_plan(const std::vector<Step>& steps, Dice& dice) {
  Plan plan;
  plan.answers.resize(steps.size());
  plan.last_sent = steps.size() - 1;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (s.answer.empty()) continue;
    const bool command = s.answer.size() > 1;
    const std::string missing = command ? kWrongAnswer : kNoAnswer;
    Answer& a = plan.answers[i];
    Kind kind = pick_kind(dice, s);
    if (kind == Kind::kPieces && !command) kind = Kind::kRight;
    auto end_with = [&](std::string error, double timeout, const std::string& what) {
      plan.error = std::move(error);
      plan.timeout = timeout;
      plan.last_sent = i;
      plan.story += s.label + ": " + what;
    };
    switch (kind) {
      case Kind::kRight:
        a = answer_with(s.answer);
        plan.story += s.label + ": right; ";
        continue;
      case Kind::kSlow: {
        const double d = s.timeout * dice.between(0.05, 0.2);
        a = answer_with(s.answer, d);
        plan.delays += d;
        plan.story += s.label + ": slow " + std::to_string(d) + " s; ";
        continue;
      }
      case Kind::kPieces: {
        const size_t cut = 1 + dice.below(static_cast<uint32_t>(s.answer.size() - 1));
        const double gap = dice.between(0.01, 0.05);
        a.chunks = {{0, Bytes(s.answer.begin(), s.answer.begin() + cut)},
                    {gap, Bytes(s.answer.begin() + cut, s.answer.end())}};
        plan.delays += gap;
        plan.story += s.label + ": in two pieces; ";
        continue;
      }
      case Kind::kWrong: {
        Bytes b = s.answer;
        b[dice.below(static_cast<uint32_t>(b.size()))] ^= dice.nonzero();
        a = answer_with(b);
        end_with(kWrongAnswer, 0, "wrong");
        break;
      }
      case Kind::kShort:
        a = answer_with(Bytes(s.answer.begin(), s.answer.begin() + dice.below(static_cast<uint32_t>(
                                                                       s.answer.size()))));
        end_with(missing, s.timeout, "short");
        break;
      case Kind::kNone:
        a = no_answer();
        end_with(missing, s.timeout, "none");
        break;
      case Kind::kLate: {
        const double d = s.timeout + dice.between(0.3, 0.6);
        a = answer_with(s.answer, d);
        end_with(missing, s.timeout, "late " + std::to_string(d) + " s");
        break;
      }
      case Kind::kVanish:
        a = vanish_after(
            Bytes(s.answer.begin(),
                  s.answer.begin() + dice.below(static_cast<uint32_t>(s.answer.size()))));
        end_with(kClosed, 0, "vanished");
        break;
      case Kind::kLong: {
        // The extra bytes are read as the next answer; the first of them is never right there.
        const size_t next = next_answered(steps, i);
        Bytes b = s.answer;
        const uint8_t first = next < steps.size() ? steps[next].answer[0] : dice.byte();
        b.push_back(first ^ dice.nonzero());
        for (uint32_t k = dice.below(3); k > 0; --k) b.push_back(dice.byte());
        a = answer_with(b);
        if (next == steps.size()) {
          // The host cannot see bytes after the last answer it reads.
          plan.story += s.label + ": long, last; ";
          continue;
        }
        plan.story += s.label + ": long; ";
        i = next;
        plan.answers[i] = no_answer();
        end_with(kWrongAnswer, 0, "(the extra bytes)");
        break;
      }
    }
    break;
  }
  return plan;
}

Bytes random_bytes(Dice& dice, size_t n) {
  Bytes b(n);
  for (uint8_t& x : b) x = dice.byte();
  return b;
}

size_t random_size(Dice& dice) {
  static constexpr size_t kEdges[] = {0, 1, 3, 4, 6, 511, 512, 513, 1024, 1030};
  if (dice.below(2) == 0) return kEdges[dice.below(std::size(kEdges))];
  return dice.below(1100);
}

FirmWare random_firmware(Dice& dice) {
  ImageParts p;
  p.fwupdater_data = random_bytes(dice, random_size(dice));
  p.maincode_data = random_bytes(dice, random_size(dice));
  p.fpgacore_data = random_bytes(dice, random_size(dice));
  for (uint8_t& x : p.fwupdater_hmac) x = dice.byte();
  for (uint8_t& x : p.maincode_hmac) x = dice.byte();
  for (uint8_t& x : p.fpgacore_hmac) x = dice.byte();
  return make_firmware(p);
}

enum class Exchange { kMainApp, kUpdater };

// Whether `received` is all that the host sends up to some step, and nothing more.
bool ends_at_a_step(const std::vector<Step>& steps, const Bytes& received, size_t last) {
  for (size_t j = 0; j <= last; ++j) {
    if (received == sent_through(steps, j)) return true;
  }
  return false;
}

// Returns whether the run could be judged by its timing.
bool run_seed(Exchange exchange, uint32_t seed) {
  Dice dice(seed * 2 + (exchange == Exchange::kUpdater ? 1 : 0));
  const FirmWare fw = random_firmware(dice);
  const std::vector<Step> steps =
      exchange == Exchange::kMainApp ? main_app_steps(fw, kReadto) : updater_steps(fw, kReadto);
  const Plan plan = make_plan(steps, dice);
  SCOPED_TRACE("seed " + std::to_string(seed) + ": " + plan.story);

  Outcome o = run_scripted(
      kReadto, steps, plan.answers,
      [&](SerialPort& sp) {
        return exchange == Exchange::kMainApp ? full_cycle_main_app(sp, fw)
                                              : full_cycle_fwupdater(sp, fw);
      },
      nullptr, 0.05);
  SCOPED_TRACE(o.trace + "host: " + std::to_string(o.seconds) + " s, held up " +
               std::to_string(o.stall) + " s at worst");

  if (o.stall > kMaxStall) {
    // Held up every time: a right answer may have come too late for the host. Only what no
    // hold-up can change is judged: success only where every answer was right, otherwise the
    // planned end or a time-out before it, and never a byte after the host's last step.
    if (o.error.ok()) {
      EXPECT_EQ(plan.error, "");
      EXPECT_EQ(o.received, sent_through(steps, steps.size() - 1));
    } else if (o.error.text() != plan.error) {
      EXPECT_TRUE(o.error.text() == kNoAnswer || o.error.text() == kWrongAnswer) << o.error.text();
    }
    EXPECT_TRUE(ends_at_a_step(steps, o.received, plan.last_sent));
    return false;
  }
  EXPECT_EQ(o.error.text(), plan.error);
  EXPECT_EQ(o.received, sent_through(steps, plan.last_sent))
      << "stopped at " << steps[plan.last_sent].label;
  EXPECT_LE(o.seconds, plan.delays + plan.timeout + kSlack);
  if (plan.timeout > 0) {
    EXPECT_GE(o.seconds, plan.timeout);
  }
  return true;
}

void run_seeds(Exchange exchange) {
  if (const char* one = std::getenv("FWU_PROTOCOL_SEED")) {
    uint64_t seed = 0;
    const Error e = parse_whole(one, 0, UINT32_MAX, seed);
    ASSERT_TRUE(e.ok()) << "FWU_PROTOCOL_SEED=" << one << ": " << e.text();
    run_seed(exchange, static_cast<uint32_t>(seed));
    return;
  }
  int loose = 0;
  for (uint32_t seed = 1; seed <= kSeeds && !testing::Test::HasFailure(); ++seed) {
    if (!run_seed(exchange, seed)) ++loose;
  }
  if (loose > 0)
    std::printf("%d of %d seeds held up by the machine, judged loosely\n", loose, kSeeds);
}

TEST(RandomDevice, MainAppExchangeEndsInSuccessOrAProtocolError) { run_seeds(Exchange::kMainApp); }

TEST(RandomDevice, UpdaterExchangeEndsInSuccessOrAProtocolError) { run_seeds(Exchange::kUpdater); }

}  // namespace
}  // namespace fwu
