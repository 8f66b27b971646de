// One capture against the real test server and data database: upload, queue on
// refusal or outage, and a full queue.
#include "controller/metrics/capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "capture_machine.hpp"
#include "metrics/convert.hpp"
#include "proto/codec.hpp"
#include "support/read_file.hpp"

using namespace brenvo_agent;
using namespace brenvo_agent::controller::metrics;
using namespace brenvo_agent::controller::metrics::fixture;
using test_support::Reply;

namespace {

std::int64_t epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The capture times in a queue, one per run of families with the same time, in
// queue order.
std::vector<std::int64_t> capture_times(const std::vector<v1::MetricFamily>& families) {
  std::vector<std::int64_t> times;
  for (const auto& family : families) {
    if (family.metrics_size() == 0) continue;
    const auto time = family.metrics(0).timestamp_ms();
    if (times.empty() || times.back() != time) times.push_back(time);
  }
  return times;
}

void wait_for_uploads(CaptureMachine& machine, size_t n) {
  test_support::LoopBound bound(60000, 60s);
  while (machine.server->calls("StoreMetrics").size() < n && bound.next()) std::this_thread::sleep_for(1ms);
}

// Starts capture A on its own thread and waits until the server holds its call;
// then capture B, a few milliseconds later (another time), is refused and queued
// while A is still out.
std::thread capture_a_then_refused_b(CaptureMachine& machine, const MetricsController& controller,
                                     const api::AgentClient& client) {
  machine.server->hold_calls("StoreMetrics");
  std::thread a([&] { capture(controller, client, "a"); });
  wait_for_uploads(machine, 1);
  const auto a_sent = epoch_ms();
  while (epoch_ms() <= a_sent + 1) std::this_thread::sleep_for(1ms);
  machine.server->release_calls("StoreMetrics");
  machine.server->set_reply("StoreMetrics", Reply::failure(grpc::StatusCode::UNAVAILABLE, "busy"));
  capture(controller, client, "a");
  return a;
}

}  // namespace

TEST(Capture, UploadsEveryFamilyWithTheAgentId) {
  CaptureMachine machine;
  auto controller = machine.make_controller();
  const auto client = machine.client();
  for (const std::string agent_id : {"agent-7", ""}) {
    capture(*controller, client, agent_id);
  }
  ASSERT_TRUE(machine.server->wait_for_calls(2));
  auto calls = machine.server->calls("StoreMetrics");
  ASSERT_EQ(calls.size(), 2u);
  auto request = calls[0].message<v1::StoreMetricsRequest>();
  EXPECT_EQ(request.agent_id(), "agent-7");
  EXPECT_EQ(calls[1].message<v1::StoreMetricsRequest>().agent_id(), "");
  EXPECT_EQ(calls[0].metadata_value("authorization"), "Bearer k");

  auto expected = ::brenvo_agent::metrics::convert_metric_families(machine.registry->gather());
  ASSERT_EQ(request.metric_families_size(), 22);
  ASSERT_EQ(expected.size(), 22u);
  for (int i = 0; i < 22; ++i) {
    EXPECT_EQ(proto::encode(request.metric_families(i)), proto::encode(expected[i])) << expected[i].name();
    EXPECT_EQ(request.metric_families(i).help(), "");
  }
  EXPECT_EQ(machine.count_logs(log::Level::Debug, "Uploaded 22 metrics"), 2u);
  EXPECT_TRUE(machine.queued_after_restart().empty());
}

TEST(Capture, RefusedUploadQueuesEveryFamilyInOrder) {
  CaptureMachine machine;
  machine.server->set_reply("StoreMetrics", Reply::failure(grpc::StatusCode::UNAVAILABLE, "down for maintenance"));
  auto controller = machine.make_controller();
  capture(*controller, machine.client(), "agent-7");
  EXPECT_EQ(machine.count_logs(log::Level::Debug, "Stored 22 metrics"), 1u);
  EXPECT_EQ(machine.count_logs(log::Level::Error, ""), 0u) << "the call's status is not logged";
  auto queued = machine.data_db->find_metrics(0);
  ASSERT_TRUE(queued);
  auto sent = machine.server->calls("StoreMetrics").at(0).message<v1::StoreMetricsRequest>();
  ASSERT_EQ(queued->families.size(), 22u);
  for (int i = 0; i < 22; ++i) {
    auto family = queued->families[i];
    for (auto& metric : *family.mutable_metrics()) metric.clear_timestamp_ms();  // the capture time, below
    EXPECT_EQ(proto::encode(family), proto::encode(sent.metric_families(i)));
  }
}

// A queued family goes out later, maybe after fresher captures: its metrics keep
// the time of their capture. A direct upload is the present and carries none.
TEST(Capture, QueuedMetricsCarryTheCaptureTimeAndUploadedOnesNone) {
  CaptureMachine machine;
  machine.server->set_reply("StoreMetrics", Reply::failure(grpc::StatusCode::UNAVAILABLE, "down"));
  auto controller = machine.make_controller();
  const auto client = machine.client();
  const std::int64_t before = epoch_ms();
  capture(*controller, client, "a");
  const std::int64_t after = epoch_ms();
  machine.accept_uploads();
  capture(*controller, client, "a");

  auto queued = machine.data_db->find_metrics(0);
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->families.size(), 22u);
  std::set<std::int64_t> stamps;
  for (const auto& family : queued->families) {
    for (const auto& metric : family.metrics()) stamps.insert(metric.timestamp_ms());
  }
  ASSERT_EQ(stamps.size(), 1u) << "one capture, one time";
  EXPECT_GE(*stamps.begin(), before);
  EXPECT_LE(*stamps.begin(), after);

  auto calls = machine.server->calls("StoreMetrics");
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    const auto request = call.message<v1::StoreMetricsRequest>();
    for (const auto& family : request.metric_families()) {
      for (const auto& metric : family.metrics()) EXPECT_EQ(metric.timestamp_ms(), 0) << family.name();
    }
  }
}

// A capture whose upload is out when the agent stops (its data database closed, as
// on shutdown) is in the queue the next run finds, with its capture time; while
// the call is out, the upload of the queue does not see it.
TEST(Capture, ACaptureWhoseUploadIsOutWhenTheStoreClosesStaysQueued) {
  CaptureMachine machine;
  machine.server->hold_calls("StoreMetrics");
  auto controller = machine.make_controller();
  const auto client = machine.client();
  const std::int64_t before = epoch_ms();
  std::thread capturing([&] { capture(*controller, client, "a"); });
  test_support::LoopBound bound(60000, 60s);
  while (machine.server->calls("StoreMetrics").empty() && bound.next()) std::this_thread::sleep_for(1ms);
  const std::int64_t after = epoch_ms();
  EXPECT_EQ(machine.server->calls("StoreMetrics").size(), 1u);
  EXPECT_EQ(machine.queued(), 0u);
  const auto queued = machine.queued_after_restart();
  machine.server.reset();  // ends the held call
  capturing.join();
  ASSERT_EQ(queued.size(), 22u);
  for (const auto& family : queued) {
    for (const auto& metric : family.metrics()) {
      EXPECT_GE(metric.timestamp_ms(), before) << family.name();
      EXPECT_LE(metric.timestamp_ms(), after) << family.name();
    }
  }
}

// Two captures out at once (two subscriptions) when the store closes: both are
// queued, each with its families in their order and its own time, the one taken
// first ahead.
TEST(Capture, CapturesOutWhenTheStoreClosesAreQueuedInTheOrderTaken) {
  CaptureMachine machine;
  machine.server->hold_calls("StoreMetrics");
  auto controller = machine.make_controller();
  const auto client = machine.client();
  std::vector<std::thread> capturing;
  for (size_t n = 1; n <= 2; ++n) {
    capturing.emplace_back([&] { capture(*controller, client, "a"); });
    test_support::LoopBound bound(60000, 60s);
    while (machine.server->calls("StoreMetrics").size() < n && bound.next()) std::this_thread::sleep_for(1ms);
  }
  const auto queued = machine.queued_after_restart();
  const auto calls = machine.server->calls("StoreMetrics");
  machine.server.reset();  // ends the held calls
  for (auto& thread : capturing) thread.join();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(queued.size(), 44u);
  std::int64_t previous_stamp = 0;
  for (size_t c = 0; c < 2; ++c) {
    const auto sent = calls[c].message<v1::StoreMetricsRequest>();
    ASSERT_EQ(sent.metric_families_size(), 22);
    ASSERT_GT(queued[22 * c].metrics_size(), 0);
    const std::int64_t stamp = queued[22 * c].metrics(0).timestamp_ms();
    EXPECT_GE(stamp, previous_stamp);
    previous_stamp = stamp;
    for (int i = 0; i < 22; ++i) {
      auto family = queued[22 * c + static_cast<size_t>(i)];
      for (auto& metric : *family.mutable_metrics()) {
        EXPECT_EQ(metric.timestamp_ms(), stamp) << family.name();
        metric.clear_timestamp_ms();
      }
      EXPECT_EQ(proto::encode(family), proto::encode(sent.metric_families(i))) << family.name();
    }
  }
}

// Captures are queued in the order they were taken, however their uploads end:
// capture A is out while a later capture B is refused and queued; A is then
// queued either by the close (a shutdown while its call is out) or by its own
// failed call. Either way A is ahead of B in the queue.
TEST(Capture, CapturesAreQueuedInTheOrderTakenWhicheverUploadEndsFirst) {
  for (const bool shutdown : {true, false}) {
    SCOPED_TRACE(shutdown ? "A queued by the close" : "A's call fails after B's");
    CaptureMachine machine;
    auto controller = machine.make_controller();
    const auto client = machine.client();
    std::thread a = capture_a_then_refused_b(machine, *controller, client);
    std::vector<v1::MetricFamily> queued;
    if (shutdown) queued = machine.queued_after_restart();
    machine.server.reset();  // ends A's call
    a.join();
    if (!shutdown) queued = machine.data_db->find_metrics(0).value().families;
    ASSERT_EQ(queued.size(), 44u);
    const auto times = capture_times(queued);
    ASSERT_EQ(times.size(), 2u);
    EXPECT_LT(times[0], times[1]) << "the later capture is queued ahead of the earlier one";
  }
}

// A capture the close queued while its call was out has lost nothing when its
// call then fails: no error is logged for it.
TEST(Capture, ACaptureTheCloseQueuedLogsNoFailureWhenItsCallThenFails) {
  CaptureMachine machine;
  machine.server->hold_calls("StoreMetrics");
  auto controller = machine.make_controller();
  const auto client = machine.client();
  std::thread capturing([&] { capture(*controller, client, "a"); });
  wait_for_uploads(machine, 1);
  const auto queued = machine.queued_after_restart();
  machine.server.reset();  // the held call fails
  capturing.join();
  EXPECT_EQ(queued.size(), 22u);
  EXPECT_EQ(machine.count_logs(log::Level::Error, ""), 0u) << "an error logged though the close queued the capture";
  EXPECT_EQ(machine.count_logs(log::Level::Debug, "Left 22 metrics to the closing data db to queue"), 1u);
}

// A capture taken once the store has closed cannot be kept: the server may still
// take it, but one it refuses is reported lost, never left silently to a close
// that is over.
TEST(Capture, ACaptureAfterTheStoreClosedIsUploadedOrReportedLost) {
  CaptureMachine machine;
  auto controller = machine.make_controller();
  const auto client = machine.client();
  ASSERT_TRUE(machine.data_db->close());
  capture(*controller, client, "a");
  EXPECT_EQ(machine.count_logs(log::Level::Debug, "Uploaded 22 metrics"), 1u);
  machine.server->set_reply("StoreMetrics", Reply::failure(grpc::StatusCode::UNAVAILABLE, "down"));
  capture(*controller, client, "a");
  EXPECT_EQ(machine.count_logs(log::Level::Error, "Failed uploading or storing metrics: Other(\"data db is closed\")"),
            1u);
  EXPECT_EQ(machine.count_logs(log::Level::Error, ""), 1u);
}

TEST(Capture, ServerOutageQueuesAndAServerBackOnThePortGetsTheNextCapture) {
  CaptureMachine machine;
  auto controller = machine.make_controller();
  const auto client = machine.client();
  capture(*controller, client, "a");
  const int port = machine.server->port();
  machine.server.reset();
  capture(*controller, client, "a");
  EXPECT_EQ(machine.count_logs(log::Level::Debug, "Stored 22 metrics"), 1u);
  EXPECT_EQ(machine.queued(), 22u);

  machine.server = std::make_unique<test_support::TestServer>(port);
  machine.accept_uploads();
  // The channel may still be backing off from the outage; each capture that
  // fails meanwhile is queued like the one before.
  for (int i = 0; i < 1200 && machine.server->calls("StoreMetrics").empty(); ++i) {
    capture(*controller, client, "a");
    if (machine.server->calls("StoreMetrics").empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(machine.server->calls("StoreMetrics").size(), 1u);
  EXPECT_EQ(machine.count_logs(log::Level::Debug, "Uploaded 22 metrics"), 2u);
  EXPECT_EQ(machine.queued() % 22, 0u);
}

TEST(Capture, ACaptureThatDoesNotFitQueuesNoneOfItsFamilies) {
  CaptureMachine machine(datadb::DataDbOptions{.queue_limit = 64 * 1024});
  machine.server->set_reply("StoreMetrics", Reply::failure(grpc::StatusCode::UNAVAILABLE, "down"));
  auto controller = machine.make_controller();
  const auto client = machine.client();
  const std::string full = "Failed uploading or storing metrics: Other(\"data db is full";
  for (int i = 0; i < 2000 && machine.count_logs(log::Level::Error, full) == 0; ++i) capture(*controller, client, "a");
  ASSERT_EQ(machine.count_logs(log::Level::Error, full), 1u);
  const size_t stored = machine.count_logs(log::Level::Debug, "Stored 22 metrics");
  EXPECT_GT(stored, 0u);
  EXPECT_EQ(machine.queued(), 22 * stored);
}

// A capture the server takes writes nothing to the data database: on a board's
// SD card every write wears the flash, and every commit costs a sync.
TEST(Capture, ACaptureTheServerTakesWritesNothingToDisk) {
  CaptureMachine machine;
  auto controller = machine.make_controller();
  const auto client = machine.client();
  const auto file = machine.dir.path() / "data" / "data.mdb";
  const std::string before = test_support::read_file(file);
  for (int i = 0; i < 3; ++i) capture(*controller, client, "a");
  ASSERT_EQ(machine.server->calls("StoreMetrics").size(), 3u);
  EXPECT_EQ(machine.count_logs(log::Level::Debug, "Uploaded 22 metrics"), 3u);
  EXPECT_TRUE(test_support::read_file(file) == before) << "the data database was written";
}

// Captures that the server takes, against reads of the queue as the upload of
// the queue makes them, back to back: no read ever gives a family of one of
// them, however it falls between the capture's steps, so the upload of the
// queue never sends the server what it already has.
TEST(Capture, NoReadOfTheQueueGivesACaptureTheServerTook) {
  CaptureMachine machine;
  auto controller = machine.make_controller();
  const auto client = machine.client();
  constexpr int kCaptures = BRENVO_TESTS_EMULATED ? 40 : 300;
  std::atomic<bool> captured{false};
  size_t reads = 0;
  size_t found = 0;
  std::thread reading([&] {
    while (!captured) {
      auto queued = machine.data_db->find_metrics(0);
      ASSERT_TRUE(queued);
      ++reads;
      found += queued->families.size();
    }
  });
  for (int i = 0; i < kCaptures; ++i) capture(*controller, client, "a");
  captured = true;
  reading.join();
  EXPECT_EQ(machine.count_logs(log::Level::Debug, "Uploaded 22 metrics"), size_t{kCaptures});
  EXPECT_EQ(found, 0u) << "families found in " << reads << " reads of the queue";
}
