// The tunnel when its stream ends at an awkward moment: while a request is still
// being handled (its script is then stopped), or without the status a gRPC
// response ends with.
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "controller/apiclient/tunnel.hpp"
#include "controller/apiclient/tunnel_machine.hpp"
#include "proto/codec.hpp"
#include "support/bare_http2_server.hpp"
#include "support/endless_scripts.hpp"
#include "support/failing_allocations.hpp"

namespace brenvo_agent::controller::apiclient {

namespace v1 = ::brenvo::agent::v1;
namespace {

constexpr std::string_view kNotSent = "Failed sending response: SendError { .. }";
const std::string kReturned = "A lambda left running after its tunnel stream ended has returned; ";
const std::string kStoppedAndNoneLeft = kReturned + "0 left running (runtime error: stopped: the tunnel stream ended)";

// Far above what a stop takes; only a stop that does not come runs into it.
constexpr std::chrono::seconds kStopBound{2};

// A handler that loops without yielding until its gate file exists, then leaves a
// mark and returns. To the tunnel it is a script that never returns, which an
// ended stream stops; the gate is opened once the test is over, so that no Lua
// state outlives the test even where nothing stops it (one still running at exit
// counts as a leak under LeakSanitizer).
constexpr const char* kGatedScript =
    "{ handler = function(e, c)\n"
    "  while not io.open(e.gate) do end\n"
    "  io.open(e.passed, 'w'):close()\n"
    "  return { ok = true }\n"
    "end }";

// As kGatedScript, but the loop is a finalizer's, run by the collection the handler
// asks for: to the tunnel, a script held in its finalizer.
constexpr const char* kGatedFinalizerScript =
    "{ handler = function(e, c)\n"
    "  do local p = newproxy(true) getmetatable(p).__gc = function() while not io.open(e.gate) do end end end\n"
    "  collectgarbage()\n"
    "  io.open(e.passed, 'w'):close()\n"
    "  return { ok = true }\n"
    "end }";

// The gate of runs of the gated script; opened when it goes.
class Gate {
 public:
  explicit Gate(const std::filesystem::path& dir) : gate_(dir / "gate"), passed_(dir / "passed") {
    std::filesystem::create_directories(dir);
  }
  ~Gate() { std::ofstream{gate_}; }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  nlohmann::json event() const { return {{"gate", gate_.string()}, {"passed", passed_.string()}}; }
  bool passed() const { return std::filesystem::exists(passed_); }

 private:
  const std::filesystem::path gate_;
  const std::filesystem::path passed_;
};

// A handler that makes a transfer on the I2C device its event names, if any, fills
// its state with as many tables as its event says, and leaves a mark where its event
// says.
constexpr const char* kDeviceScript =
    "{ handler = function(e, c)\n"
    "  if e.device then require('periphery.I2C')(e.device):transfer(0x20, {{1}}) end\n"
    "  if e.fill then fill = {} for i = 1, e.fill do fill[i] = { i } end end\n"
    "  if e.mark then io.open(e.mark, 'w'):close() end\n"
    "  return { ok = true }\n"
    "end }";

// Holds every open of the fake bus until released: to the tunnel, a script blocked
// in a device call, which a stop cannot reach. Set before the tunnel starts; the
// hold lives as long as the bus.
class HeldOpens {
  struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    size_t held = 0;
    bool released = false;
  };

 public:
  explicit HeldOpens(test_support::FakeI2cBus& bus) {
    bus.on_request = [hold = hold_](int, const std::string& entry) {
      if (!entry.starts_with("open ")) return;
      std::unique_lock lock(hold->mutex);
      ++hold->held;
      hold->changed.notify_all();
      hold->changed.wait(lock, [&] { return hold->released; });
    };
  }
  ~HeldOpens() { release(); }
  HeldOpens(const HeldOpens&) = delete;
  HeldOpens& operator=(const HeldOpens&) = delete;

  // Waits (bounded) until `count` opens in all are held.
  bool wait_for(size_t count) {
    std::unique_lock lock(hold_->mutex);
    return hold_->changed.wait_for(lock, std::chrono::seconds(60), [&] { return hold_->held >= count; });
  }
  void release() {
    std::lock_guard lock(hold_->mutex);
    hold_->released = true;
    hold_->changed.notify_all();
  }

 private:
  const std::shared_ptr<Hold> hold_ = std::make_shared<Hold>();
};

class TunnelEnd : public TunnelMachine {
 protected:
  // Makes a configuration current whose one lambda runs `script`.
  void make_current_with_lambda(const std::string& script) {
    lambda_.set_id("lambda-1");
    lambda_.set_script_file_id("script");
    lambda_.set_script_content_type("text/x-lua");
    v1::FileInfo info;
    info.set_id("script");
    info.set_size(static_cast<uint32_t>(script.size()));
    ASSERT_TRUE(store_.db().store_file_info(info));
    std::filesystem::create_directories(env_.paths.download_dir);
    std::ofstream(env_.paths.download_dir / "script") << script;
    make_current("agent-7");
  }
  // The agent started with the gated lambda configured, and its tunnel.
  std::shared_ptr<test_support::TunnelStream> gated_tunnel() {
    make_current_with_lambda(kGatedScript);
    start();
    return tunnel();
  }
  static v1::TunnelServerToAgent lambda_message(uint64_t id, const nlohmann::json& event) {
    return lambda_message_of_text(id, event.dump());
  }
  // A request to run the lambda with `event` and a text "pad" of `pad` bytes in it;
  // with a `size`, one of `size` bytes in all.
  static v1::TunnelServerToAgent padded_lambda_message(uint64_t id, nlohmann::json event, size_t size,
                                                       size_t pad = 0) {
    for (;;) {
      event["pad"] = std::string(pad, 'x');
      auto message = lambda_message(id, event);
      const size_t length = proto::encoded_len(message);
      if (size == 0 || length == size) return message;
      pad = pad + size - length;  // the length prefixes grow with the pad
    }
  }
  static v1::TunnelServerToAgent lambda_message_of_text(uint64_t id, std::string event) {
    v1::TunnelServerToAgent message;
    message.set_id(id);
    message.mutable_run_lambda_request()->set_lambda_id("lambda-1");
    message.mutable_run_lambda_request()->set_event_json(std::move(event));
    return message;
  }
  // Sends a request to run the lambda and waits until the agent has taken it up.
  void run_lambda(test_support::TunnelStream& stream, uint64_t id, const nlohmann::json& event) {
    const std::string taken = "Got: TunnelServerToAgent { id: " + std::to_string(id) + ",";
    const size_t before = count_logs(log::Level::Debug, taken);
    stream.send(lambda_message(id, event));
    ASSERT_TRUE(wait_for_log(log::Level::Debug, taken, before + 1));
  }
  // Leaves `count` runs of the lambda blocked on the bus behind `held`, each on a
  // stream of its own that then ends, so that they count as left running.
  void leave_running(size_t count, HeldOpens& held) {
    const nlohmann::json blocked = {{"device", (root_.path() / "dev/i2c-1").string()}};
    for (size_t i = 1; i <= count; ++i) {
      auto stream = tunnel(i);
      ASSERT_TRUE(stream);
      run_lambda(*stream, 1, blocked);
      ASSERT_TRUE(held.wait_for(i));
      stream->finish();
      ASSERT_TRUE(wait_for_log(
          log::Level::Warn, fmt::format("Left a lambda running after the tunnel stream ended; {} left running", i)));
      pass_pause();
    }
  }
  // As wait_for_log, within `bound`.
  bool wait_for_log_within(log::Level level, const std::string& prefix, std::chrono::milliseconds bound) {
    test_support::LoopBound rounds(bound.count() + 1, bound);
    while (count_logs(level, prefix) < 1) {
      if (!rounds.next()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  bool logged_a_lambda_reply() const {
    for (const auto& r : logs_.records()) {
      if (r.message.starts_with("Responded with") && r.message.find("RunLambdaResponse") != std::string::npos) {
        return true;
      }
    }
    return false;
  }
};

// The end is seen even behind many requests queued after the script (a server's
// periodic no-ops, more scripts); once it is seen, none of them is run: they are
// dropped with one line that counts them, and the script is stopped.
TEST_F(TunnelEnd, ALambdaThatNeverReturnsIsStoppedWhenTheServerEndsTheStream) {
  auto stream = gated_tunnel();
  ASSERT_TRUE(stream);
  const Gate gate(root_.path() / "stuck");
  run_lambda(*stream, 1, gate.event());
  const auto open_gate = root_.path() / "open";
  std::ofstream{open_gate};
  constexpr uint64_t kQueued = 100;
  std::vector<std::filesystem::path> marks;
  for (uint64_t id = 2; id < 2 + kQueued; ++id) {
    if (id % 20 != 0) {
      stream->send(noop(id));
      continue;
    }
    marks.push_back(root_.path() / ("ran-" + std::to_string(id)));
    stream->send(lambda_message(id, {{"gate", open_gate.string()}, {"passed", marks.back().string()}}));
  }
  stream->finish();
  ASSERT_TRUE(wait_for_log(log::Level::Warn, "Tunnel stream ended; dropped 100 requests not yet handled"));
  EXPECT_EQ(count_logs(log::Level::Error, std::string(kNotSent)), 1u);
  EXPECT_TRUE(logs_.contains(log::Level::Warn, "Left a lambda running after the tunnel stream ended; 1 left running"));
  EXPECT_EQ(stream->received().size(), 1u);
  ASSERT_TRUE(wait_for_log(log::Level::Info, kStoppedAndNoneLeft));
  EXPECT_FALSE(gate.passed());
  pass_pause();
  auto next = tunnel(2);
  ASSERT_TRUE(next);
  EXPECT_EQ(exchange(*next, noop(200), 1).response_to_id(), 200u);
  EXPECT_EQ(count_logs(log::Level::Debug, "Got: "), 2u);  // the script and the new stream's no-op
  for (const auto& mark : marks) EXPECT_FALSE(std::filesystem::exists(mark)) << mark;
}

// Requests that would take what is read ahead past 4 MiB are refused at once
// rather than kept, so reading goes on behind a script that never returns and
// the end of the stream is still seen.
TEST_F(TunnelEnd, RequestsPastTheReadAheadBoundAreRefusedAndTheEndIsStillSeen) {
  auto stream = gated_tunnel();
  ASSERT_TRUE(stream);
  const Gate gate(root_.path() / "stuck");  // opened only once the test is over
  run_lambda(*stream, 1, gate.event());
  // Four of these fit in 4 MiB with room to spare; the fifth does not.
  const std::string pad(1'000'000, 'x');
  std::vector<std::filesystem::path> marks;
  for (uint64_t id = 2; id <= 6; ++id) {
    marks.push_back(root_.path() / ("ran-" + std::to_string(id)));
    const nlohmann::json event{{"gate", root_.path().string()}, {"passed", marks.back().string()}, {"pad", pad}};
    stream->send(lambda_message(id, event));
  }
  ASSERT_TRUE(stream->wait_for_messages(2));
  const auto refused = stream->received_as<v1::TunnelAgentToServer>().at(1);
  ASSERT_EQ(refused.message_type_case(), v1::TunnelAgentToServer::kError);
  EXPECT_EQ(refused.response_to_id(), 6u);
  EXPECT_EQ(refused.id(), 1u);
  EXPECT_EQ(refused.error().code(), 8);  // ResourceExhausted
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("at most 4194304 bytes"));

  stream->finish();
  ASSERT_TRUE(wait_for_log(log::Level::Warn, "Tunnel stream ended; dropped 4 requests not yet handled"));
  EXPECT_TRUE(logs_.contains(log::Level::Warn, "Left a lambda running after the tunnel stream ended; 1 left running"));
  EXPECT_EQ(stream->received().size(), 2u);
  pass_pause();
  auto next = tunnel(2);
  ASSERT_TRUE(next);
  EXPECT_EQ(exchange(*next, noop(7), 1).response_to_id(), 7u);
  for (const auto& mark : marks) EXPECT_FALSE(std::filesystem::exists(mark)) << mark;
  // The stopped script's task logs its return; it must be over before the log it
  // writes to and the environment it uses go with the test.
  EXPECT_TRUE(wait_for_log(log::Level::Info, kStoppedAndNoneLeft));
}

// A request past the bound that does not decode cannot be answered: it is
// dropped with a warning, and the stream goes on.
TEST_F(TunnelEnd, ARefusedRequestThatDoesNotDecodeIsDroppedWithAWarning) {
  auto stream = gated_tunnel();
  ASSERT_TRUE(stream);
  const Gate gate(root_.path() / "stuck");
  run_lambda(*stream, 1, gate.event());
  const nlohmann::json event{{"gate", root_.path().string()}, {"pad", std::string(1'500'000, 'x')}};
  stream->send(lambda_message(2, event));
  stream->send(lambda_message(3, event));
  stream->send_raw(std::string(1'500'000, '\xff'));
  ASSERT_TRUE(wait_for_log(log::Level::Warn, "Dropped a refused request that does not decode: "));
  stream->send(noop(4));  // fits: kept
  stream->finish();
  ASSERT_TRUE(wait_for_log(log::Level::Warn, "Tunnel stream ended; dropped 3 requests not yet handled"));
  EXPECT_EQ(stream->received().size(), 1u);
}

// Whatever sizes a server sends behind a script that never returns, each request
// is either kept, within 4 MiB in all, or refused at once; one that comes when
// nothing waits is kept whatever its size. The end is always seen, and the kept
// ones are dropped with it.
TEST_F(TunnelEnd, GeneratedRequestSizesAreKeptWithinTheBoundOrRefused) {
  make_current_with_lambda(kGatedScript);
  start();
  std::mt19937 random(34);
  std::uniform_int_distribution<size_t> pad_size(0, 1'600'000);
  // Sizes in all, up to gRPC's receive limit.
  std::uniform_int_distribution<size_t> near_limit(4'194'304 - 200, 4'194'304);
  std::bernoulli_distribution large(0.5);
  for (size_t round = 1; round <= 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto stream = tunnel(round);
    ASSERT_TRUE(stream);
    {
      const Gate gate(root_.path() / ("stuck-" + std::to_string(round)));
      run_lambda(*stream, 1, gate.event());
      size_t held = 0, kept = 0;
      std::vector<uint64_t> refused;
      for (uint64_t id = 2; id <= 9; ++id) {
        const nlohmann::json event{{"gate", root_.path().string()}};
        const auto message = large(random) ? padded_lambda_message(id, event, near_limit(random))
                                           : padded_lambda_message(id, event, 0, pad_size(random));
        const size_t size = proto::encoded_len(message) + kTunnelKeepingBytes;
        if (kept == 0 || held + size <= kTunnelReadAheadBytes) {
          held += size;
          ++kept;
        } else {
          refused.push_back(id);
        }
        stream->send(message);
      }
      ASSERT_TRUE(stream->wait_for_messages(1 + refused.size()));
      const auto replies = stream->received_as<v1::TunnelAgentToServer>();
      std::vector<uint64_t> answered;
      for (size_t i = 1; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i].error().code(), 8);
        answered.push_back(replies[i].response_to_id());
      }
      EXPECT_EQ(answered, refused);
      const std::string dropped = fmt::format("Tunnel stream ended; dropped {} requests not yet handled", kept);
      const size_t dropped_before = count_logs(log::Level::Warn, dropped);
      stream->finish();
      ASSERT_TRUE(wait_for_log(log::Level::Warn, dropped, dropped_before + 1));
      EXPECT_EQ(count_logs(log::Level::Warn, "Left a lambda running after the tunnel stream ended; 1 left running"),
                round);
    }
    ASSERT_TRUE(wait_for_log(log::Level::Info,
                             "A lambda left running after its tunnel stream ended has returned; 0 left running", round));
    pass_pause();
  }
}

// gRPC refuses a message over its 4 MiB receive limit by ending the call: the
// stream ends at once, with a warning that says why, and the requests read ahead
// of it are dropped with it.
TEST_F(TunnelEnd, ARequestOverTheReceiveLimitEndsTheStreamWithAWarning) {
  auto stream = gated_tunnel();
  ASSERT_TRUE(stream);
  const Gate gate(root_.path() / "stuck");
  run_lambda(*stream, 1, gate.event());
  for (uint64_t id = 2; id <= 4; ++id) stream->send(noop(id));
  stream->send_raw(std::string(4194305, 'x'));
  ASSERT_TRUE(stream->wait_until_agent_done());
  ASSERT_TRUE(wait_for_log(log::Level::Warn, "Tunnel stream ended; dropped 3 requests not yet handled"));
  EXPECT_TRUE(logs_.contains(log::Level::Warn,
                             "Failed receiving tunnel message: status: OutOfRange, message: \"Error, message length too "
                             "large: found 4194305 bytes, the limit is: 4194304 bytes\""));
  EXPECT_TRUE(logs_.contains(log::Level::Warn, "Left a lambda running after the tunnel stream ended; 1 left running"));
  EXPECT_EQ(stream->received().size(), 1u);
  pass_pause();
  auto next = tunnel(2);
  ASSERT_TRUE(next);
  EXPECT_EQ(exchange(*next, noop(5), 1).response_to_id(), 5u);
}

// An event whose parse asks for 16 MiB at once: the list of 1.5 million zeros (3 MB
// of text) grows past 2^20 entries of 16 bytes.
std::string huge_array_event() {
  constexpr size_t kZeros = 1'500'000;
  std::string event;
  event.reserve(2 * kZeros + 1);
  event += '[';
  for (size_t i = 0; i < kZeros; ++i) event += "0,";
  event.back() = ']';
  return event;
}
constexpr size_t kAllocationsThatFail = size_t{8} << 20;

// A handler that fails unexpectedly (here the parse of its event runs out of
// memory) is answered with what failed, and the stream stays up.
TEST_F(TunnelEnd, ALambdaThatThrowsIsAnsweredWithWhatFailed) {
  auto stream = gated_tunnel();
  ASSERT_TRUE(stream);
  const std::string event = huge_array_event();
  test_support::FailingAllocations out_of_memory(kAllocationsThatFail);
  out_of_memory.release();
  stream->send(lambda_message_of_text(1, event));
  ASSERT_TRUE(stream->wait_for_messages(2));
  const auto reply = stream->received_as<v1::TunnelAgentToServer>().at(1);
  EXPECT_EQ(reply.response_to_id(), 1u);
  ASSERT_EQ(reply.message_type_case(), v1::TunnelAgentToServer::kError);
  EXPECT_EQ(reply.error().code(), 13);  // Internal
  EXPECT_EQ(reply.error().message(), "The lambda failed: std::bad_alloc");
  EXPECT_EQ(exchange(*stream, noop(2), 2).response_to_id(), 2u);
}

// The same failure in a lambda left running by its ended stream is logged with it
// when the lambda returns.
TEST_F(TunnelEnd, ALeftLambdaThatThrowsIsLoggedWithWhatFailed) {
  auto stream = gated_tunnel();
  ASSERT_TRUE(stream);
  const std::string event = huge_array_event();
  test_support::FailingAllocations out_of_memory(kAllocationsThatFail);
  stream->send(lambda_message_of_text(1, event));
  ASSERT_TRUE(out_of_memory.wait_for_held(1));
  stream->finish();
  ASSERT_TRUE(wait_for_log(log::Level::Warn, "Left a lambda running after the tunnel stream ended; 1 left running"));
  out_of_memory.release();
  ASSERT_TRUE(wait_for_log(log::Level::Info, kReturned + "0 left running"));
  EXPECT_TRUE(logs_.contains(log::Level::Info, kReturned + "0 left running (The lambda failed: std::bad_alloc)"));
  EXPECT_FALSE(logged_a_lambda_reply());
}

// A failure of the tunnel's own work (here running out of memory for the debug
// line of a 2 MB reply, its bytes written out as decimals) ends only that stream,
// logged, and the tunnel opens again after its usual pause.
TEST_F(TunnelEnd, AFailureOfTheTunnelTaskEndsOnlyItsStream) {
  make_current_with_lambda("{ handler = function(e, c) return string.rep('x', e.size) end }");
  start();
  auto stream = tunnel();
  ASSERT_TRUE(stream);
  {
    test_support::FailingAllocations out_of_memory(kAllocationsThatFail);
    out_of_memory.release();
    stream->send(lambda_message(1, {{"size", 2'000'000}}));
    ASSERT_TRUE(stream->wait_for_messages(2));
    ASSERT_TRUE(stream->wait_until_agent_done());
  }
  const auto reply = stream->received_as<v1::TunnelAgentToServer>().at(1);
  EXPECT_EQ(reply.run_lambda_response().json().size(), 2'000'002u);
  EXPECT_TRUE(logs_.contains(log::Level::Error, "Tunnel stream ended by an unexpected error: std::bad_alloc"));
  pass_pause();
  auto next = tunnel(2);
  ASSERT_TRUE(next);
  EXPECT_EQ(exchange(*next, noop(2), 1).response_to_id(), 2u);
}

// A failure in the call's own taking of a request, on gRPC's thread (here running
// out of memory for the agent's copy of a 2 MB request), ends the stream as any
// failed receive does: logged at WARN, this side closed, and the tunnel opens again
// after its usual pause; a stop still ends the task. It runs in a process of its
// own: where the failure is lost, the task waits for ever.
// Exit codes: 0 recovered; 2 no tunnel; 3 the agent's copy was never asked for; 4
// the agent never ended its side; 5 the failure was not logged; 6 no pause before a
// new tunnel; 7 the new tunnel did not answer; 8 a stop did not end the task.
TEST_F(TunnelEnd, AFailureTakingARequestOffTheCallEndsTheStreamAndTheTunnelReopens) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        make_current("agent-7");
        start();
        auto stream = tunnel();
        if (!stream) std::_Exit(2);
        {
          // Encoded before and handed over whole, the request is copied once by the
          // server as it is sent (spared), then by the agent's call as it takes it
          // off on gRPC's thread: held, then failed.
          std::string request = proto::encode(lambda_message_of_text(1, std::string(2'000'000, ' ')));
          test_support::FailingAllocations out_of_memory(size_t{1} << 20, 1);
          stream->send_raw(std::move(request));
          if (!out_of_memory.wait_for_held(1, std::chrono::seconds(10))) std::_Exit(3);
        }
        stream->send(noop(2));
        if (!stream->wait_until_agent_done(std::chrono::seconds(10))) std::_Exit(4);
        if (!wait_for_log(log::Level::Warn, "Failed receiving tunnel message: status: Internal, message: \"Failed taking a tunnel message: std::bad_alloc\"")) {
          std::_Exit(5);
        }
        if (!clock_.wait_for_sleepers(1, std::chrono::seconds(10))) std::_Exit(6);
        clock_.advance(env_.periods.tunnel_reopen);
        auto next = server_->wait_for_tunnel(2);
        if (!next || !next->wait_for_messages(1)) std::_Exit(7);
        next->send(noop(3));
        if (!next->wait_for_messages(2) || next->received_as<v1::TunnelAgentToServer>().at(1).response_to_id() != 3) {
          std::_Exit(7);
        }
        std::atomic<bool> stopped{false};
        std::thread([&] {
          stop();
          stopped = true;
        }).detach();
        for (test_support::LoopBound bound(1000, std::chrono::seconds(10)); !stopped;) {
          if (!bound.next()) std::_Exit(8);
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// A script blocked in a device call runs on after its stream ended, holding a
// thread and a Lua state, until the call returns: past a few, a further request is
// refused until they have ended.
TEST_F(TunnelEnd, ScriptsAStopCannotReachAreCappedAndCountedDown) {
  make_current_with_lambda(kDeviceScript);
  HeldOpens held(*bus_);
  start();
  ASSERT_NO_FATAL_FAILURE(leave_running(kLambdasLeftRunningLimit, held));
  auto stream = tunnel(kLambdasLeftRunningLimit + 1);
  ASSERT_TRUE(stream);
  const auto mark = root_.path() / "ran";
  const auto refused = exchange(*stream, lambda_message(5, {{"mark", mark.string()}}), 1);
  ASSERT_EQ(refused.message_type_case(), v1::TunnelAgentToServer::kError);
  EXPECT_EQ(refused.error().code(), 8);  // ResourceExhausted
  EXPECT_EQ(refused.error().message(), fmt::format("{} lambdas are still running from ended tunnel streams; the limit is {}",
                                                   kLambdasLeftRunningLimit, kLambdasLeftRunningLimit));
  EXPECT_FALSE(std::filesystem::exists(mark));

  held.release();
  ASSERT_TRUE(wait_for_log(log::Level::Info, kReturned, kLambdasLeftRunningLimit));
  EXPECT_TRUE(logs_.contains(log::Level::Info, kReturned + "0 left running"));
  const auto ran = exchange(*stream, lambda_message(6, {{"mark", mark.string()}}), 2);
  ASSERT_EQ(ran.message_type_case(), v1::TunnelAgentToServer::kRunLambdaResponse);
  EXPECT_EQ(ran.response_to_id(), 6u);
  EXPECT_TRUE(std::filesystem::exists(mark));
}

// Below the limit, requests sent back to back all run: an ordinary run's state,
// still closing when the next request comes, is not counted as left running, however
// much its script left in it to free (generated, up to a few tens of MB).
TEST_F(TunnelEnd, BelowTheLimitRequestsSentBackToBackAllRun) {
  make_current_with_lambda(kDeviceScript);
  HeldOpens held(*bus_);
  start();
  constexpr size_t kLeft = kLambdasLeftRunningLimit - 1;
  ASSERT_NO_FATAL_FAILURE(leave_running(kLeft, held));
  auto stream = tunnel(kLeft + 1);
  ASSERT_TRUE(stream);
  constexpr size_t kRequests = BRENVO_TESTS_EMULATED ? 10 : 40;
  const auto seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> fill(0, 300'000);
  for (uint64_t id = 1; id <= kRequests; ++id) stream->send(lambda_message(id, {{"fill", fill(random)}}));
  ASSERT_TRUE(stream->wait_for_messages(kRequests + 1));
  for (const auto& reply : stream->received_as<v1::TunnelAgentToServer>()) {
    EXPECT_NE(reply.message_type_case(), v1::TunnelAgentToServer::kError)
        << reply.response_to_id() << ": " << reply.error().message();
  }
  held.release();
  ASSERT_TRUE(wait_for_log(log::Level::Info, kReturned, kLeft));
}

// Every script an ended stream leaves running is stopped, also one held in its
// finalizer, so stream after stream can run one: none is refused for scripts still
// running, and at the end none is.
class LeftScripts : public TunnelEnd, public testing::WithParamInterface<const char*> {};

TEST_P(LeftScripts, AreStopped) {
  make_current_with_lambda(GetParam());
  const Gate gate(root_.path() / "stuck");
  start();
  constexpr size_t kStreams = kLambdasLeftRunningLimit + 2;
  for (size_t i = 1; i <= kStreams; ++i) {
    SCOPED_TRACE("stream " + std::to_string(i));
    auto stream = tunnel(i);
    ASSERT_TRUE(stream);
    stream->send(lambda_message(1, gate.event()));
    // Taken up, or answered at once.
    test_support::LoopBound bound(100000, std::chrono::seconds(60));
    while (count_logs(log::Level::Debug, "Got: TunnelServerToAgent { id: 1,") < i && stream->received().size() < 2) {
      ASSERT_TRUE(bound.next());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto replies = stream->received_as<v1::TunnelAgentToServer>();
    ASSERT_EQ(replies.size(), 1u) << replies.back().error().message();
    stream->finish();
    ASSERT_TRUE(wait_for_log(log::Level::Warn, "Left a lambda running after the tunnel stream ended; ", i));
    pass_pause();
  }
  ASSERT_TRUE(wait_for_log(log::Level::Info, kReturned, kStreams));
  EXPECT_TRUE(logs_.contains(log::Level::Info, kStoppedAndNoneLeft));
  EXPECT_FALSE(gate.passed());
}

INSTANTIATE_TEST_SUITE_P(Scripts, LeftScripts, testing::Values(kGatedScript, kGatedFinalizerScript),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return info.param == kGatedScript ? "Looping" : "LoopingInAFinalizer";
                         });

// A child left running in a global, which the state's close waits for: it ends
// once its event's gate is opened, or its folder gone.
constexpr const char* kChildLeftInAGlobal =
    "keep_me = io.popen('g=' .. e.gate .. '; while [ -d \"${g%/*}\" ] && [ ! -e \"$g\" ]; do sleep 0.01; done')";

// Far above what a reply takes; below what the scripts below would hold it for
// where their state's close came first (a minute, or until the test is over).
constexpr std::chrono::seconds kReplyBound{10};

// A script that returns at once gets its reply, and the stream answers what comes
// after, whatever its state's close will do: run a finalizer that loops, left in a
// global, or wait for a child the script left running (until the test is over and
// its folder gone). The reply is written before the state closes, and the close runs
// no script finalizer.
class LeftForTheClose : public TunnelEnd, public testing::WithParamInterface<const char*> {};

TEST_P(LeftForTheClose, HoldsNoReply) {
  make_current_with_lambda(std::string("{ handler = function(e, c) ") + GetParam() + " return { ok = true } end }");
  const Gate gate(root_.path() / "child");
  start();
  auto stream = tunnel();
  ASSERT_TRUE(stream);
  stream->send(lambda_message(1, gate.event()));
  ASSERT_TRUE(stream->wait_for_messages(2, kReplyBound));
  const auto reply = stream->received_as<v1::TunnelAgentToServer>()[1];
  ASSERT_EQ(reply.message_type_case(), v1::TunnelAgentToServer::kRunLambdaResponse) << reply.error().message();
  EXPECT_EQ(reply.run_lambda_response().json(), R"({"ok":true})");
  stream->send(noop(2));
  EXPECT_TRUE(stream->wait_for_messages(3, kReplyBound));
}

INSTANTIATE_TEST_SUITE_P(Leavings, LeftForTheClose,
                         testing::Values("keep_me = newproxy(true) getmetatable(keep_me).__gc = function() "
                                         "local t = os.time() + 60 while os.time() < t do end end",
                                         kChildLeftInAGlobal),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return info.index == 0 ? "LoopingFinalizer" : "RunningChild";
                         });

// A run whose reply went out while its state's close still waits for a child the
// script left running holds a thread and a Lua state as a script left by its
// stream does: it counts against the same limit until its task returns.
TEST_F(TunnelEnd, RunsHeldByTheirCloseAreCountedUntilTheyReturn) {
  make_current_with_lambda(std::string("{ handler = function(e, c) ") + kChildLeftInAGlobal +
                           " return { ok = true } end }");
  auto gate = std::make_optional<Gate>(root_.path() / "child");
  const auto event = gate->event();
  start();
  auto stream = tunnel();
  ASSERT_TRUE(stream);
  for (uint64_t id = 1; id <= kLambdasLeftRunningLimit; ++id) {
    const auto reply = exchange(*stream, lambda_message(id, event), id);
    ASSERT_EQ(reply.message_type_case(), v1::TunnelAgentToServer::kRunLambdaResponse) << reply.error().message();
  }
  const auto refused = exchange(*stream, lambda_message(5, event), 5);
  ASSERT_EQ(refused.message_type_case(), v1::TunnelAgentToServer::kError);
  EXPECT_EQ(refused.error().code(), 8);  // ResourceExhausted
  EXPECT_EQ(refused.error().message(),
            "4 lambdas are still running (0 from ended tunnel streams, 4 closing after their reply); the limit is 4");

  gate.reset();  // the children end, and the closes with them
  size_t index = 6;
  for (test_support::LoopBound bound(100000, std::chrono::seconds(60));; ++index) {
    const auto reply = exchange(*stream, lambda_message(index, event), index);
    if (reply.message_type_case() == v1::TunnelAgentToServer::kRunLambdaResponse) break;
    ASSERT_EQ(reply.error().code(), 8) << reply.error().message();
    ASSERT_TRUE(bound.next()) << "the runs were never counted down";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST_F(TunnelEnd, AReplyLostToTheEndOfTheStreamIsLoggedAsNotSent) {
  auto stream = gated_tunnel();
  ASSERT_TRUE(stream);
  const Gate gate(root_.path() / "stuck");
  run_lambda(*stream, 1, gate.event());
  stream->finish();
  ASSERT_TRUE(wait_for_log(log::Level::Error, std::string(kNotSent)));
  ASSERT_TRUE(wait_for_log(log::Level::Info, kStoppedAndNoneLeft));  // its reply comes only now
  pass_pause();
  auto next = tunnel(2);
  ASSERT_TRUE(next);
  EXPECT_EQ(exchange(*next, noop(2), 1).response_to_id(), 2u);
  EXPECT_EQ(count_logs(log::Level::Error, std::string(kNotSent)), 1u);
  EXPECT_FALSE(logged_a_lambda_reply());
}

// Whatever a script does to go on, the end of its stream stops it, and no script
// is left running.
class EndlessLambda : public TunnelEnd, public testing::WithParamInterface<test_support::Endless> {};

TEST_P(EndlessLambda, IsStoppedWhenItsStreamEnds) {
  make_current_with_lambda(std::string("{ handler = function(e, c) "
                                       "local function entered() io.open(e.mark, 'w'):close() end ") +
                           GetParam().body + " end }");
  start();
  auto stream = tunnel();
  ASSERT_TRUE(stream);
  const auto mark = root_.path() / "entered";
  run_lambda(*stream, 1, {{"mark", mark.string()}});
  for (test_support::LoopBound bound(100000); !std::filesystem::exists(mark);) {
    ASSERT_TRUE(bound.next()) << "the script did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stream->finish();
  ASSERT_TRUE(wait_for_log(log::Level::Warn, "Left a lambda running after the tunnel stream ended; 1 left running"));
  EXPECT_TRUE(wait_for_log_within(log::Level::Info, kStoppedAndNoneLeft, kStopBound));
}

INSTANTIATE_TEST_SUITE_P(Scripts, EndlessLambda, testing::ValuesIn(test_support::kEndlessScripts),
                         test_support::endless_name);

// Without trailers the call's status comes only once the agent's side is closed
// too; the agent's first message may still be going out, or never leave at all.
TEST_F(TunnelEnd, AResponseEndedWithoutTrailersIsFinishedAndReopened) {
  make_current("agent-7");
  size_t cycles = 0;
  for (const bool grant_window : {true, false}) {
    SCOPED_TRACE(grant_window ? "first message taken" : "first message held back");
    test_support::BareHttp2Server bare(grant_window);
    settings_.set_url(bare.url());
    auto channel = api::new_channel(settings_.source(), true);
    ASSERT_TRUE(channel);
    parts_.emplace(TunnelParts{api::new_agent_client(*channel, settings_.source(), platform::Periods{}.api_call), store_.shared(), bitscope_, registry_});
    start();
    ASSERT_TRUE(bare.wait_for_streams(1));
    ASSERT_TRUE(wait_for_log(log::Level::Debug, "Failed receiving tunnel message: ", ++cycles));
    pass_pause();
    EXPECT_TRUE(bare.wait_for_streams(2));
    ASSERT_TRUE(wait_for_log(log::Level::Debug, "Failed receiving tunnel message: ", ++cycles));
    stop();
  }
}

}  // namespace
}  // namespace brenvo_agent::controller::apiclient
