#pragma once
// Brings the device from the configuration it runs to the one the server wants:
// fetches the file infos and files of the desired configuration, then makes it
// the current one.
#include <grpcpp/channel.h>

#include <chrono>
#include <memory>

#include "configdb/config_db.hpp"
#include "controller/controller.hpp"
#include "controller/download/download_context.hpp"
#include "platform/agent_env.hpp"
#include "util/partial_leftovers.hpp"

namespace brenvo_agent::controller::download {

class DownloadController : public Controller {
 public:
  DownloadController(platform::AgentEnv env, std::shared_ptr<configdb::ConfigDb> config_db,
                     std::shared_ptr<grpc::Channel> channel,
                     std::shared_ptr<hardware::bitscope::BitScopeMetrics> bitscope)
      : env_(std::move(env)),
        config_db_(std::move(config_db)),
        channel_(std::move(channel)),
        bitscope_(std::move(bitscope)),
        built_at_(util::file_stamp_now()) {}
  std::expected<void, util::BoxedError> start() override;

 private:
  platform::AgentEnv env_;
  std::shared_ptr<configdb::ConfigDb> config_db_;
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<hardware::bitscope::BitScopeMetrics> bitscope_;
  // Every controller is built before any starts: temporary files older than
  // this were left by an earlier run, never by a writer of this one.
  std::chrono::system_clock::time_point built_at_;
};

// One pass, logged as "Failed downloading: " when it fails.
void run_downloads(const DownloadContext& context);

// One pass: file infos, missing files, then activation of the desired
// configuration (with a Redfish report when it was activated now).
std::expected<void, util::BoxedError> handle_downloads(const DownloadContext& context);

}  // namespace brenvo_agent::controller::download
