#pragma once
// Everything a metrics controller works with, real and on temporary files: the
// test's gRPC server, configuration and data databases, fixture /proc and /sys
// trees, a registry of its own and a clock that moves only when the test says.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "configdb/config_db.hpp"
#include "api/channel.hpp"
#include "api/test_settings.hpp"
#include "controller/metrics/metrics_controller.hpp"
#include "datadb/data_db.hpp"
#include "node_fixture.hpp"
#include "platform/agent_env.hpp"
#include "support/log_capture.hpp"
#include "support/loop_bound.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace brenvo_agent::controller::metrics::fixture {

namespace v1 = ::brenvo::agent::v1;
using namespace std::chrono_literals;

inline v1::Subscription subscription(const std::string& id, std::uint32_t interval_ms, const std::string& regex = "") {
  v1::Subscription s;
  s.set_id(id);
  s.set_capture_interval_ms(interval_ms);
  s.set_metric_family_regex(regex);
  return s;
}

class CaptureMachine {
 public:
  explicit CaptureMachine(datadb::DataDbOptions data_options = {}) {
    server = std::make_unique<test_support::TestServer>();
    accept_uploads();
    settings.set_url(server->url());
    settings.set_key("k");
    node.fill();
    auto config = configdb::ConfigDb::open(dir / "config.db");
    EXPECT_TRUE(config);
    config_db = *config;
    auto data = datadb::DataDb::open(dir / "data", data_options);
    EXPECT_TRUE(data);
    data_db = *data;
    env.settings = settings.source();
    env.clock = &clock;
    node.place_in(env);
  }
  // Capture tasks are detached threads: one still uploading when its test ends
  // would log into the next test's capture. They are stopped here and waited for
  // while this machine's log capture, server and databases are still there.
  ~CaptureMachine() { end_capture_tasks(); }
  CaptureMachine(const CaptureMachine&) = delete;
  CaptureMachine& operator=(const CaptureMachine&) = delete;

  void accept_uploads() const { server->set_reply("StoreMetrics", test_support::Reply::of(v1::Empty())); }

  std::shared_ptr<MetricsController> make_controller() {
    auto channel = api::new_channel(settings.source(), true);
    EXPECT_TRUE(channel);
    auto made = MetricsController::create(env, {registry, nullptr, *channel, config_db, data_db, nullptr});
    EXPECT_TRUE(made) << made.error().debug;
    if (!made) return nullptr;
    controllers_.push_back(*made);
    return *made;
  }
  api::AgentClient client() const {
    return api::new_agent_client(*api::new_channel(settings.source(), true), settings.source(),
                                 platform::Periods{}.api_call);
  }

  void store_config(const std::string& agent_id, const std::vector<v1::Subscription>& subscriptions) {
    v1::Config config;
    config.set_id("cfg-" + std::to_string(++configs_));
    config.set_agent_id(agent_id);
    for (const auto& s : subscriptions) *config.add_subscriptions() = s;
    ASSERT_TRUE(config_db->store_desired_config(config));
    ASSERT_TRUE(config_db->store_current_config_id(config.id()));
  }

  size_t queued() const {
    auto found = data_db->find_metrics(0);
    EXPECT_TRUE(found);
    return found ? found->families.size() : 0;
  }

  // The queue as the next run of the agent finds it: the data database is closed,
  // as on shutdown, and opened again. For the end of a test: the controllers keep
  // the closed one.
  std::vector<v1::MetricFamily> queued_after_restart() {
    EXPECT_TRUE(data_db->close());
    auto reopened = datadb::DataDb::open(dir / "data");
    EXPECT_TRUE(reopened);
    if (!reopened) return {};
    data_db = *reopened;
    auto found = data_db->find_metrics(0);
    EXPECT_TRUE(found);
    return found ? found->families : std::vector<v1::MetricFamily>{};
  }

  // The records of the metrics controller's own target.
  std::vector<log::Record> controller_logs() const {
    std::vector<log::Record> out;
    for (const auto& r : logs.records()) {
      if (r.target == kLogTarget) out.push_back(r);
    }
    return out;
  }

  size_t count_logs(log::Level level, const std::string& prefix) const {
    size_t n = 0;
    for (const auto& r : logs.records()) n += r.level == level && r.message.starts_with(prefix);
    return n;
  }

  test_support::LogCapture logs;
  test_support::TempDir dir;
  std::unique_ptr<test_support::TestServer> server;
  api::TestSettings settings;
  NodeMachine node;
  std::shared_ptr<::brenvo_agent::metrics::Registry> registry = std::make_shared<::brenvo_agent::metrics::Registry>();
  std::shared_ptr<configdb::ConfigDb> config_db;
  std::shared_ptr<datadb::DataDb> data_db;
  test_support::ManualClock& clock = test_support::lasting_manual_clock();
  platform::AgentEnv env;

 private:
  void end_capture_tasks() {
    for (const auto& made : controllers_) {
      auto controller = made.lock();
      if (!controller) continue;  // no task holds it, so none runs
      auto& maps = controller->task_maps();
      auto all_ended = [&maps] {
        std::lock_guard lock(maps.tasks_mutex);
        bool ended = true;
        for (auto& [id, task] : maps.tasks) {
          task.request_stop();
          ended = ended && task.is_finished();
        }
        return ended;
      };
      // A generous bound, not a speed: a task ends once its upload is answered.
      bool ended = all_ended();
      for (test_support::LoopBound bound(60000, std::chrono::seconds(60)); !ended && bound.next();) {
        std::this_thread::sleep_for(1ms);
        ended = all_ended();
      }
      EXPECT_TRUE(ended) << "a capture task outlived its test";
    }
  }

  int configs_ = 0;
  std::vector<std::weak_ptr<MetricsController>> controllers_;
};

}  // namespace brenvo_agent::controller::metrics::fixture
