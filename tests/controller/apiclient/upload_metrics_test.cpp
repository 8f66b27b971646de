// The upload of queued metrics against the real test server and a data database
// on temporary files.
#include "controller/apiclient/upload_metrics.hpp"

#include <gtest/gtest.h>

#include "controller/apiclient/api_client_controller.hpp"
#include "api/channel.hpp"
#include "api/test_settings.hpp"
#include "datadb/queue_key.hpp"
#include "platform/agent_env.hpp"
#include "proto/codec.hpp"
#include "support/bitscope_metrics.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "configdb/raw_store.hpp"

namespace brenvo_agent::controller::apiclient {

namespace v1 = ::brenvo::agent::v1;
namespace {

using test_support::Reply;
using test_support::TestServer;

// Builds a gauge family holding one metric of value 1.5; a nonzero label_bytes adds a "blob" label
// of that many 'x' bytes, which is how the tests make families big enough to press on the message
// limit.
v1::MetricFamily family(const std::string& name, size_t label_bytes = 0) {
  v1::MetricFamily f;
  f.set_name(name);
  f.set_field_type(v1::Gauge);
  auto& metric = *f.add_metrics();
  metric.mutable_gauge()->set_value(1.5);
  if (label_bytes > 0) {
    auto& label = *metric.add_labels();
    label.set_name("blob");
    label.set_value(std::string(label_bytes, 'x'));
  }
  return f;
}

// Pads to four digits, so 7 gives "f0007" and names keep queue order when compared as text.
std::string numbered(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "f%04d", i);
  return text;
}

// Each test gets its own temporary directory holding a config database and a data database, a test
// server and one channel to that server.
class Upload : public ::testing::Test {
 protected:
  void SetUp() override { open_stores(); }

  void open_stores() {
    // StoreMetrics succeeds with an empty reply by default; tests that want a refusal replace this
    // reply before uploading.
    server_.set_reply("StoreMetrics", Reply::of(v1::Empty()));
    settings_.set_url(server_.url());
    settings_.set_key("k");
    auto config = configdb::ConfigDb::open(dir_ / "config.db");
    ASSERT_TRUE(config);
    config_db_ = *config;
    auto data = datadb::DataDb::open(dir_ / "data");
    ASSERT_TRUE(data);
    data_db_ = *data;
    channel_ = *api::new_channel(settings_.source(), true);
  }

  // Makes a new client on the shared channel for each call, using the default api_call period.
  api::AgentClient client() const {
    return api::new_agent_client(channel_, settings_.source(), platform::Periods{}.api_call);
  }

  // Names continue from queued_ across calls, so queue(1001) followed by queue(1) queues f0000 to
  // f1000 and then f1001; each call stores its batch through one store_metrics call.
  void queue(int count, size_t label_bytes = 0) {
    std::vector<v1::MetricFamily> families;
    for (int i = 0; i < count; ++i) families.push_back(family(numbered(queued_++), label_bytes));
    ASSERT_TRUE(data_db_->store_metrics(std::move(families)));
  }
  // A failed read fails the test and yields an empty list.
  std::vector<std::string> queued_names() const {
    auto queued = data_db_->find_metrics(0);
    EXPECT_TRUE(queued) << (queued ? "" : queued.error().debug());
    std::vector<std::string> out;
    if (queued) {
      for (const auto& f : queued->families) out.push_back(f.name());
    }
    return out;
  }
  // Decodes every StoreMetrics call the server saw, in the order the calls arrived.
  std::vector<v1::StoreMetricsRequest> requests() const {
    std::vector<v1::StoreMetricsRequest> out;
    for (const auto& call : server_.calls("StoreMetrics")) out.push_back(call.message<v1::StoreMetricsRequest>());
    return out;
  }
  // Each matching record adds its bool as 0 or 1.
  size_t count_logs(log::Level level, const std::string& prefix) const {
    size_t n = 0;
    for (const auto& r : logs_.records()) n += r.level == level && r.message.starts_with(prefix);
    return n;
  }
  // Stores a desired config "cfg-<agent_id>" and marks it current, which is where the task finds
  // the agent id.
  void store_config(const std::string& agent_id) {
    v1::Config config;
    config.set_id("cfg-" + agent_id);
    config.set_agent_id(agent_id);
    ASSERT_TRUE(config_db_->store_desired_config(config));
    ASSERT_TRUE(config_db_->store_current_config_id(config.id()));
  }

  // Declared first, so it is built before the other members and destroyed after them, capturing
  // their logs as well.
  test_support::LogCapture logs_;
  test_support::TempDir dir_;
  TestServer server_;
  api::TestSettings settings_;
  std::shared_ptr<configdb::ConfigDb> config_db_;
  std::shared_ptr<datadb::DataDb> data_db_;
  std::shared_ptr<grpc::Channel> channel_;
  int queued_ = 0;
};

// An empty queue must make no call and log nothing under the upload target.
TEST_F(Upload, EmptyQueueSendsNothingAndLogsNothing) {
  upload_queued_metrics(client(), *data_db_, "agent-7");
  EXPECT_TRUE(server_.calls().empty());
  for (const auto& r : logs_.records()) EXPECT_NE(r.target, kUploadLogTarget) << r.message;
}

// 2500 queued families go out over three passes as runs of 1000, 1000 and 500. The names run from
// f0000 to f2499 in order across all three requests, and the queue is empty at the end.
TEST_F(Upload, BacklogGoesAThousandAPassOldestFirst) {
  queue(2500);
  for (int pass = 0; pass < 3; ++pass) upload_queued_metrics(client(), *data_db_, "agent-7");
  auto sent = requests();
  ASSERT_EQ(sent.size(), 3u);
  const int sizes[] = {1000, 1000, 500};
  int next = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].agent_id(), "agent-7");
    ASSERT_EQ(sent[i].metric_families_size(), sizes[i]);
    for (const auto& f : sent[i].metric_families()) ASSERT_EQ(f.name(), numbered(next++));
  }
  EXPECT_EQ(count_logs(log::Level::Debug, "Uploaded 1000 previously stored metrics"), 2u);
  EXPECT_EQ(count_logs(log::Level::Debug, "Uploaded 500 previously stored metrics"), 1u);
  EXPECT_TRUE(queued_names().empty());
}

// After a refusal nothing is deleted, so the second pass encodes byte for byte the same 1000
// oldest families, and all 1200 stay queued.
TEST_F(Upload, RefusedUploadKeepsTheQueueAndSendsTheSameOldestAgain) {
  queue(1200);
  server_.set_reply("StoreMetrics", Reply::failure(grpc::StatusCode::PERMISSION_DENIED, "no"));
  upload_queued_metrics(client(), *data_db_, "a");
  upload_queued_metrics(client(), *data_db_, "a");
  auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(proto::encode(sent[0]), proto::encode(sent[1]));
  EXPECT_EQ(sent[0].metric_families_size(), 1000);
  EXPECT_EQ(count_logs(log::Level::Error, "Failed uploading metrics: status: PermissionDenied, message: \"no\""), 2u);
  EXPECT_EQ(queued_names().size(), 1200u);
}

// Families queued behind a run in hand are left alone: only the ids taken are deleted.
TEST_F(Upload, OnlyTheIdsTakenAreDeleted) {
  // The pass takes f0000 to f0999 and deletes only those ids, so f1000 survives next to the newly
  // queued f1001.
  queue(1001);
  upload_queued_metrics(client(), *data_db_, "a");
  queue(1);
  EXPECT_EQ(queued_names(), (std::vector<std::string>{"f1000", "f1001"}));
}

// gRPC refuses a message above 4 MiB; a backlog of large families goes in as many
// requests as keep each below it.
TEST_F(Upload, LargeBacklogIsSplitIntoRequestsUnderTheMessageLimit) {
  // Ten families of about 1 MiB each: the logs show three requests of 3 and the sizes add up to
  // 10, so the last request holds 1.
  queue(10, 1 << 20);
  upload_queued_metrics(client(), *data_db_, "agent-7");
  auto sent = requests();
  ASSERT_EQ(sent.size(), 4u);
  int total = 0;
  for (const auto& request : sent) {
    EXPECT_LE(proto::encoded_len(request), api::kMaxReceiveMessageLength);
    total += request.metric_families_size();
  }
  EXPECT_EQ(total, 10);
  EXPECT_EQ(count_logs(log::Level::Debug, "Uploaded 3 previously stored metrics"), 3u);
  EXPECT_TRUE(queued_names().empty());

  // The first refusal ends the pass; nothing of it is deleted.
  queue(10, 1 << 20);
  // With every call refused, the pass stops after one request (total 5) and all ten families stay
  // queued.
  server_.set_reply("StoreMetrics", Reply::failure(grpc::StatusCode::UNAVAILABLE, "busy"));
  upload_queued_metrics(client(), *data_db_, "agent-7");
  EXPECT_EQ(requests().size(), 5u);
  EXPECT_EQ(queued_names().size(), 10u);
}

// request_ends gives the end index of each run. With a limit of 2*field and no agent id, the runs
// are [0,2), [2,4) and [4,5), giving {2,4,5}. The bytes of the agent id "a" leave room for only
// one family per request, and a family larger than the limit still gets a run of its own.
TEST(UploadRequestEnds, RunsStayWithinTheLimit) {
  std::vector<v1::MetricFamily> families;
  for (int i = 0; i < 5; ++i) families.push_back(family(numbered(i), 100));
  const size_t one = proto::encoded_len(families[0]);
  // Each family sits in the request as a field: its tag byte, a two-byte length and then the
  // encoded family.
  const size_t field = one + 3;  // tag and a two-byte length
  struct Case {
    const char* what;
    size_t limit;
    std::string agent_id;
    std::vector<size_t> ends;
  } cases[] = {
      {"all fit", 5 * field, "", {5}},
      {"two a run", 2 * field, "", {2, 4, 5}},
      {"the agent id counts", 2 * field, "a", {1, 2, 3, 4, 5}},
      {"a family above the limit goes alone", 10, "", {1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) EXPECT_EQ(request_ends(families, c.agent_id, c.limit), c.ends) << c.what;
  // No families give no runs; this call relies on the default limit.
  EXPECT_TRUE(request_ends({}, "a").empty());
}

TEST(UploadQueue, AnUndecodableEntryIsReportedAndNothingSent) {
  test_support::LogCapture logs;
  test_support::TempDir dir;
  {
    // The database is created and then closed so the raw store can open the same files.
    auto data = datadb::DataDb::open(dir / "data");
    ASSERT_TRUE(data);
    ASSERT_TRUE((*data)->close());
  }
  {
    test_support::RawStore raw(dir / "data", false);
    // The queue gets an entry whose value does not decode as metrics, so the pass must log the
    // failure and send nothing.
    raw.put("metricsQueue", std::string("\0\0\0\0\0\0\0\1", 8), "\xff\xff");
  }
  auto data = datadb::DataDb::open(dir / "data");
  ASSERT_TRUE(data);
  TestServer server;
  api::TestSettings settings;
  settings.set_url(server.url());
  auto client =
      api::new_agent_client(*api::new_channel(settings.source(), true), settings.source(), platform::Periods{}.api_call);
  upload_queued_metrics(client, **data, "a");
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed checking for queued metrics: "));
  EXPECT_TRUE(server.calls().empty());
}

// The controller also opens the tunnel (a configuration is current), so the
// server sees one Tunnel call beside the uploads.
TEST_F(Upload, ControllerStartsTheTaskWhichReadsTheAgentIdAtEveryPass) {
  auto& clock = test_support::lasting_manual_clock();
  platform::AgentEnv env;
  env.settings = settings_.source();
  env.clock = &clock;
  store_config("agent-7");
  queue(2);
  // Starting the controller opens the tunnel and runs a first upload pass, hence the two calls
  // awaited below.
  ApiClientController controller(env, channel_, config_db_, data_db_, test_support::bitscope_metrics(env, config_db_),
                                 std::make_shared<::brenvo_agent::metrics::Registry>());
  ASSERT_TRUE(controller.start());
  ASSERT_TRUE(server_.wait_for_calls(2));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_TRUE(logs_.contains(log::Level::Trace, "start()"));

  store_config("agent-8");
  queue(1);
  // The two advances add up to the 15000 ms period; the pass that follows reads agent-8, because
  // the agent id is read at every pass.
  clock.advance(std::chrono::milliseconds(14999));
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(server_.wait_for_calls(3));
  EXPECT_EQ(server_.calls("Tunnel").size(), 1u);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].metric_families_size(), 2);
  EXPECT_EQ(sent[0].agent_id(), "agent-7");
  EXPECT_EQ(sent[1].agent_id(), "agent-8");
  EXPECT_TRUE(queued_names().empty());
}

// On a new device the task starts before the first configuration is activated:
// its first passes carry no agent id, the passes after the activation carry it.
TEST_F(Upload, TheAgentIdFollowsTheCurrentConfigurationFromNoneOn) {
  auto& clock = test_support::lasting_manual_clock();
  // The first pass runs at once, before any configuration exists and while the queue is empty, so
  // it sends nothing. Each later pass comes after a 15000 ms advance, and the first pass that
  // sends anything carries an empty agent id.
  spawn_upload_metrics(client(), config_db_, data_db_, std::chrono::milliseconds(15000), clock,
                       runtime::system_threads());
  ASSERT_TRUE(clock.wait_for_sleepers(1));  // the first pass found an empty queue
  const std::vector<std::string> configs{"", "agent-7", "agent-8"};
  for (size_t pass = 0; pass < configs.size(); ++pass) {
    // An empty entry stores no configuration, so that pass's request carries an empty agent id.
    if (!configs[pass].empty()) store_config(configs[pass]);
    queue(1);
    clock.advance(std::chrono::milliseconds(15000));
    ASSERT_TRUE(server_.wait_for_calls(pass + 1));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
  }
  std::vector<std::string> agent_ids;
  for (const auto& request : requests()) agent_ids.push_back(request.agent_id());
  EXPECT_EQ(agent_ids, configs);
}

}  // namespace
}  // namespace brenvo_agent::controller::apiclient
