#pragma once
// The client of brenvo.agent.v1.Agent. Every call first runs `bearer_interceptor`
// with the client's settings source and fails with its status, sending nothing,
// when the hook fails. Every call but the file download ends with DeadlineExceeded
// once it has taken the client's deadline; the download takes the caller's. A value is cheap to copy; copies share
// the channel and the settings source and may call concurrently.
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string_view>

#include "api/status.hpp"
#include "api/file_contents.hpp"
#include "api/unary_call.hpp"
#include "proto/messages.hpp"
#include "settings/settings.hpp"

namespace brenvo_agent::api {

namespace v1 = ::brenvo::agent::v1;

class AgentClient {
 public:
  AgentClient(std::shared_ptr<grpc::Channel> channel, settings::SettingsSource settings,
              std::chrono::milliseconds deadline)
      : channel_(std::move(channel)),
        settings_(std::make_shared<const settings::SettingsSource>(std::move(settings))),
        deadline_(deadline) {}

  std::expected<v1::Config, Status> get_config(v1::GetConfigRequest request) const;
  // The file download: no deadline, since a large file on a slow link takes long.
  std::expected<v1::GetFileContentsResponse, Status> get_file_contents(v1::GetFileContentsRequest request) const;
  // The same call, answered with the file in place in the received message when
  // the message holds nothing else; otherwise decoded (with the same failures).
  // Ends with DeadlineExceeded past `deadline`, which the caller derives from the
  // file's size, since one bound cannot fit every file.
  std::expected<FileContents, Status> get_file_bytes(const v1::GetFileContentsRequest& request,
                                                     Deadline deadline) const;
  std::expected<v1::GetFileInfoResponse, Status> get_file_info(v1::GetFileInfoRequest request) const;
  std::expected<v1::StartupResponse, Status> startup(v1::StartupRequest request) const;
  // Borrows the request, so that a caller can still queue its families when the call fails.
  std::expected<v1::Empty, Status> store_metrics(const v1::StoreMetricsRequest& request) const;
  std::expected<v1::StoreRedfishComputerSystemResponse, Status> store_redfish_computer_system(
      v1::StoreRedfishComputerSystemRequest request) const;
  std::expected<v1::Empty, Status> update_agent_action(v1::UpdateAgentActionRequest request) const;

  // For the streaming Tunnel call: the channel, and the hook to run on the call's
  // context before it starts (a failure means the call must not be made).
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  std::expected<void, Status> authorize(grpc::ClientContext& context) const;

 private:
  template <typename Response>
  std::expected<Response, Status> call(std::string_view method, const google::protobuf::Message& request,
                                       Deadline deadline) const {
    Response response;
    if (auto done = unary_call(channel_, *settings_, method, request, response, deadline); !done) {
      return std::unexpected(done.error());
    }
    return response;
  }

  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<const settings::SettingsSource> settings_;
  std::chrono::milliseconds deadline_;
};

// Logs "new_agent_client()" at trace. Cannot fail. `deadline` bounds each call but
// the file download (the environment's `periods.api_call`).
AgentClient new_agent_client(std::shared_ptr<grpc::Channel> channel, settings::SettingsSource settings,
                             std::chrono::milliseconds deadline);

}  // namespace brenvo_agent::api
