/*
 * Implements the API client's calls. Most decode their response through the shared call template
 * under the client's fixed deadline, the plain file download passes no deadline, and authorize
 * runs the bearer hook on a caller's context for the streaming call. get_file_bytes sends the
 * encoded request through buffer_unary_call to keep the reply's raw buffers. It then tries to hand
 * out the file in the received slices and decodes the message only when that fails.
 */
#include "api/agent_client.hpp"

#include <algorithm>
#include <optional>

#include "api/bearer_interceptor.hpp"
#include "log/log.hpp"
#include "proto/codec.hpp"
#include "proto/service.hpp"
#include "proto/sole_field.hpp"

namespace brenvo_agent::api {

namespace method = proto::method;

std::expected<v1::Config, Status> AgentClient::get_config(v1::GetConfigRequest request) const {
  return call<v1::Config>(method::GetConfig, request, deadline_);
}

std::expected<v1::GetFileContentsResponse, Status> AgentClient::get_file_contents(
    v1::GetFileContentsRequest request) const {
  // std::nullopt as the deadline lets the download run without a time bound.
  return call<v1::GetFileContentsResponse>(method::GetFileContents, request, std::nullopt);
}

namespace {

// The message's first bytes, gathered across its slices.
std::string head_of(const std::vector<grpc::Slice>& slices) {
  // Copies at most proto::kHeadSize bytes, continuing into the next slice when one is shorter; a
  // message shorter than that yields all of it.
  std::string head;
  for (const auto& slice : slices) {
    const auto wanted = std::min(proto::kHeadSize - head.size(), slice.size());
    head.append(reinterpret_cast<const char*>(slice.begin()), wanted);
    if (head.size() == proto::kHeadSize) break;
  }
  return head;
}

// The file in place when the answer is one OK message of nothing but `contents`.
std::optional<FileContents> contents_in_place(const BufferReply& reply) {
  // An error status, or a reply of zero or several messages, goes to the decoding path instead.
  if (!reply.status.ok() || reply.messages.size() != 1) return std::nullopt;
  std::vector<grpc::Slice> slices;
  if (!reply.messages[0].Dump(&slices).ok()) return std::nullopt;
  // Passes the head and the whole message length so the field can be located from the first bytes
  // alone. Field 1 must be the message's only content, and its offset is where the file's bytes
  // begin.
  const auto field = proto::sole_bytes_field(head_of(slices), reply.messages[0].Length(), 1);
  if (!field) return std::nullopt;
  return FileContents::in_slices(std::move(slices), field->offset);
}

}  // namespace

std::expected<FileContents, Status> AgentClient::get_file_bytes(const v1::GetFileContentsRequest& request,
                                                                Deadline deadline) const {
  auto reply = buffer_unary_call(channel_, *settings_, method::GetFileContents, proto::encode(request), deadline);
  if (!reply) return std::unexpected(reply.error());
  if (auto in_place = contents_in_place(*reply)) return std::move(*in_place);
  v1::GetFileContentsResponse response;
  // The fallback decodes the same reply, so it reports the same failures as get_file_contents; the
  // field's string is then moved out rather than copied.
  if (auto decoded = decode_reply(to_raw_reply(std::move(*reply)), response); !decoded) {
    return std::unexpected(decoded.error());
  }
  return FileContents::decoded(std::move(*response.mutable_contents()));
}

std::expected<v1::GetFileInfoResponse, Status> AgentClient::get_file_info(v1::GetFileInfoRequest request) const {
  return call<v1::GetFileInfoResponse>(method::GetFileInfo, request, deadline_);
}

std::expected<v1::StartupResponse, Status> AgentClient::startup(v1::StartupRequest request) const {
  return call<v1::StartupResponse>(method::Startup, request, deadline_);
}

std::expected<v1::Empty, Status> AgentClient::store_metrics(const v1::StoreMetricsRequest& request) const {
  return call<v1::Empty>(method::StoreMetrics, request, deadline_);
}

std::expected<v1::StoreRedfishComputerSystemResponse, Status> AgentClient::store_redfish_computer_system(
    v1::StoreRedfishComputerSystemRequest request) const {
  return call<v1::StoreRedfishComputerSystemResponse>(method::StoreRedfishComputerSystem, request, deadline_);
}

std::expected<v1::Empty, Status> AgentClient::update_agent_action(v1::UpdateAgentActionRequest request) const {
  return call<v1::Empty>(method::UpdateAgentAction, request, deadline_);
}

std::expected<void, Status> AgentClient::authorize(grpc::ClientContext& context) const {
  return bearer_interceptor(*settings_, context);
}

AgentClient new_agent_client(std::shared_ptr<grpc::Channel> channel, settings::SettingsSource settings,
                             std::chrono::milliseconds deadline) {
  log::trace("brenvo_agent::controller::apiclient::agent_client", "new_agent_client()");
  return AgentClient(std::move(channel), std::move(settings), deadline);
}

}  // namespace brenvo_agent::api
