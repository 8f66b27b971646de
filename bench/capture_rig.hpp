#pragma once
// A metrics controller on this machine's /proc and /sys whose uploads a test
// server of its own takes, as the agent's capture task makes them, with its stores
// in a temporary folder: what the capture benchmarks measure.
#include <memory>
#include <optional>

#include "api/channel.hpp"
#include "api/test_settings.hpp"
#include "configdb/config_db.hpp"
#include "controller/metrics/capture.hpp"
#include "datadb/data_db.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace brenvo_agent::bench {

class CaptureRig {
 public:
  CaptureRig() {
    server_.set_reply("StoreMetrics", test_support::Reply::of(::brenvo::agent::v1::Empty()));
    settings_.set_url(server_.url());
    settings_.set_key("k");
    env_.settings = settings_.source();
    auto channel = api::new_channel(settings_.source(), true).value();
    controller_ = controller::metrics::MetricsController::create(
                      env_, {std::make_shared<::brenvo_agent::metrics::Registry>(), nullptr, channel,
                             configdb::ConfigDb::open(dir_ / "config.db").value(),
                             datadb::DataDb::open(dir_ / "data").value(), nullptr})
                      .value();
    client_.emplace(api::new_agent_client(channel, settings_.source(), env_.periods.api_call));
  }

  void capture() const { controller::metrics::capture(*controller_, *client_, "bench"); }
  size_t uploads() const { return server_.calls("StoreMetrics").size(); }
  size_t queued() const { return controller_->data_db().find_metrics(0).value().families.size(); }

 private:
  test_support::TempDir dir_;
  test_support::TestServer server_;
  api::TestSettings settings_;
  platform::AgentEnv env_;
  std::shared_ptr<controller::metrics::MetricsController> controller_;
  std::optional<api::AgentClient> client_;
};

}  // namespace brenvo_agent::bench
