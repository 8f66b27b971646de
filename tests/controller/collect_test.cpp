/*
 * Tests the collect helpers and the controller's periodic scheduler. Addresses are checked in both
 * IPv6 and IPv4 text forms. Finished task keys must be reported without emptying the task map, and
 * lines split on '=' must keep their empty pieces. spawn_periodic's timing is checked against a
 * jump clock that moves only when advanced.
 */
#include "controller/collect.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "controller/controller.hpp"
#include "support/jump_clock.hpp"

using namespace brenvo_agent;
using namespace brenvo_agent::controller;

namespace {

// Packs eight 16-bit groups into 16 bytes, high byte first; 0xfe80 becomes 0xfe, 0x80.
std::array<uint8_t, 16> v6(std::array<uint16_t, 8> groups) {
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
    bytes[2 * i + 1] = static_cast<uint8_t>(groups[i] & 0xff);
  }
  return bytes;
}

}  // namespace

TEST(Collect, Ipv6TextForms) {
  const std::pair<std::array<uint16_t, 8>, std::string> cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
      {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{0xfe80, 0, 0, 0, 0, 0, 0, 1}, "fe80::1"},
      {{0x2001, 0x0db8, 0, 0, 0, 0, 0, 0}, "2001:db8::"},
      {{1, 0, 0, 1, 0, 0, 0, 1}, "1:0:0:1::1"},
      {{1, 0, 0, 1, 0, 0, 1, 1}, "1::1:0:0:1:1"},
      {{1, 0, 1, 0, 1, 0, 1, 0}, "1:0:1:0:1:0:1:0"},
      {{0, 0, 0, 0, 0, 0xffff, 0xc0a8, 0x10a}, "::ffff:192.168.1.10"},
      {{0, 0, 0, 0, 0, 0, 0, 2}, "::0.0.0.2"},
      {{0, 0, 0, 0, 0, 0, 0xc0a8, 0x10a}, "::192.168.1.10"},
      {{0x2001, 0xdb8, 0, 1, 0, 0, 0, 1}, "2001:db8:0:1::1"},
      {{0, 0, 1, 0, 0, 0, 0, 0}, "0:0:1::"},
      {{0xabcd, 0xffff, 1, 2, 3, 4, 5, 6}, "abcd:ffff:1:2:3:4:5:6"},
  };
  for (const auto& [groups, want] : cases) EXPECT_EQ(ipv6_text(v6(groups)), want);
  EXPECT_EQ(ipv4_text({192, 168, 1, 10}), "192.168.1.10");
}

TEST(Collect, FinishedTaskKeysLeaveTheMapAlone) {
  std::atomic<bool> release{false};
  std::map<std::string, runtime::TaskHandle> tasks;
  tasks["done-a"] = runtime::spawn([] {});
  tasks["running"] = runtime::spawn([&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  tasks["done-b"] = runtime::spawn([] {});
  // Waits at most 12000 × 5 ms = 60 s for both short tasks to finish.
  for (int i = 0; i < 12000 && !(tasks["done-a"].is_finished() && tasks["done-b"].is_finished()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(collect_finished_task_keys(tasks), (std::vector<std::string>{"done-a", "done-b"}));
  // All three entries remain, so collecting keys only reads the map.
  EXPECT_EQ(tasks.size(), 3u);
  release = true;
  EXPECT_TRUE(collect_finished_task_keys({}).empty());
  // The task reads `release`, which goes with this test.
  for (int i = 0; i < 12000 && !tasks["running"].is_finished(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(Collect, LinePiecesKeepEmptyOnes) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_line_pieces("WorkingDirectory=/opt/app"), (V{"WorkingDirectory", "/opt/app"}));
  // Two adjacent '=' give an empty middle piece, and a trailing '=' gives an empty last piece.
  EXPECT_EQ(split_line_pieces("a==b="), (V{"a", "", "b", ""}));
  EXPECT_EQ(split_line_pieces("plain"), (V{"plain"}));
}

TEST(Controller, PeriodicPassesFollowTheScheduleAndSurviveFailures) {
  // The task outlives the test, so everything it touches is owned by the task too.
  struct State {
    test_support::JumpClock clock;
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> starts;
    std::atomic<int> passes{0};
    std::atomic<bool> parked{false};
  };
  auto state = std::make_shared<State>();
  spawn_periodic(
      "brenvo_agent::controller::test", std::chrono::milliseconds(5000),
      [state] {
        while (state->parked) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        {
          std::lock_guard lock(state->mutex);
          state->starts.push_back(
              std::chrono::duration_cast<std::chrono::milliseconds>(state->clock.now().time_since_epoch()));
        }
        const int n = ++state->passes;
        // The first pass starts at 0 and moves the clock to 12 s.
        if (n == 1) state->clock.advance(std::chrono::milliseconds(12000));  // overruns two periods
        // The third start, again at 12 s, shows a throwing pass does not stop the schedule.
        if (n == 2) throw std::runtime_error("a failed pass");
        // Parking after the fifth pass stops further starts, so the vector holds exactly five when
        // read.
        if (n == 5) state->parked = true;
      },
      state->clock);
  // Waits at most 30000 × 2 ms = 60 s for five passes.
  for (int i = 0; i < 30000 && state->passes < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::lock_guard lock(state->mutex);
  using ms = std::chrono::milliseconds;
  // Ticks due at 5 s and 10 s run at once after the 12 s pass; the next waits for 15 s.
  EXPECT_EQ(state->starts, (std::vector<ms>{ms(0), ms(12000), ms(12000), ms(15000), ms(20000)}));
}
