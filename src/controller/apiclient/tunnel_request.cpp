#include "controller/apiclient/tunnel_request.hpp"

#include "controller/apiclient/handlers/config_changed.hpp"
#include "controller/apiclient/handlers/redfish_computer_system.hpp"
#include "controller/apiclient/handlers/redfish_reset.hpp"
#include "controller/apiclient/handlers/run_lambda_request.hpp"
#include "controller/network_records.hpp"
#include "log/log.hpp"
#include "lua/json.hpp"
#include "metrics/convert.hpp"
#include "proto/codec.hpp"
#include "proto/debug_text.hpp"
#include "redfish/i2c_scan.hpp"
#include "util/cut_text.hpp"
#include "util/utf8.hpp"

namespace brenvo_agent::controller::apiclient {

namespace v1 = ::brenvo::agent::v1;
namespace {

using Reply = std::optional<v1::TunnelAgentToServer>;
using Case = v1::TunnelServerToAgent::MessageTypeCase;

// The largest message the server takes (gRPC's default, as ours); a larger one
// would end the stream.
constexpr size_t kMessageLimit = api::kMaxReceiveMessageLength;
// What the reply's id and response_to_id take at most: a tag and a 10-byte varint each.
constexpr size_t kIdsSize = 2 * (1 + 10);
// A lambda's result, bounded where it is written, always fits: beside the ids, its
// reply takes the tags and lengths of the response and of its json field (a length
// under 2^28 is a 4-byte varint).
static_assert(lua::kJsonTextLimit + kIdsSize + 2 * (2 + 4) <= kMessageLimit);

// A reply too large for one message (a huge scan) is answered with an error
// instead, so the stream stays up.
Reply bounded(Reply reply) {
  if (!reply) return reply;
  const size_t size = proto::encoded_len(*reply) + kIdsSize;
  if (size <= kMessageLimit) return reply;
  return tunnel_error_reply(api::Status(
      api::Code::ResourceExhausted, fmt::format("Response too large: {} bytes, the limit is {} bytes", size, kMessageLimit)));
}

// `set` places a successful result into the reply.
template <typename T, typename Set>
Reply reply_with(std::expected<T, api::Status> result, Set set) {
  if (!result) return tunnel_error_reply(result.error());
  v1::TunnelAgentToServer reply;
  set(reply, std::move(*result));
  return reply;
}

Reply collect_metrics(const TunnelContext& context) {
  v1::TunnelAgentToServer reply;
  auto* response = reply.mutable_collect_metrics_response();
  response->set_agent_id(context.agent_id);
  for (auto& family : metrics::convert_metric_families(context.registry.gather())) {
    *response->add_metric_families() = std::move(family);
  }
  return reply;
}

Reply config_changed(const TunnelContext& context, const v1::ConfigChangedEvent& event) {
  auto system = handlers::handle_config_changed_event(context.env, context.client, context.config_db, context.bitscope,
                                            event.config_id());
  if (!system) return tunnel_error_reply(system.error());
  if (!*system) return std::nullopt;
  v1::TunnelAgentToServer reply;
  *reply.mutable_get_redfish_computer_system_response()->mutable_computer_system() = std::move(**system);
  return reply;
}

Reply computer_system(const TunnelContext& context) {
  return reply_with(handlers::handle_get_redfish_computer_system_request(context.env, context.config_db, context.bitscope),
                    [](v1::TunnelAgentToServer& reply, v1::ComputerSystem system) {
                      *reply.mutable_get_redfish_computer_system_response()->mutable_computer_system() =
                          std::move(system);
                    });
}

Reply ethernet_interfaces() {
  auto interfaces = read_interface_map();
  if (!interfaces) return tunnel_error_reply(api::Status(api::Code::Internal, interfaces.error()));
  v1::TunnelAgentToServer reply;
  auto* response = reply.mutable_get_redfish_ethernet_interfaces_response();
  for (auto& record : collect_ethernet_interfaces(*interfaces)) *response->add_interfaces() = std::move(record);
  return reply;
}

// Bus numbers name device nodes; one above 255 is refused rather than taken
// modulo 256, which would scan another bus than the one asked for.
Reply i2c_components(const TunnelContext& context, const v1::I2cFindComponentsRequest& request) {
  if (request.bus() > 255) {
    return tunnel_error_reply(
        api::Status(api::Code::InvalidArgument, "Invalid I2C bus number: " + std::to_string(request.bus())));
  }
  auto found = redfish::scan_i2c_bus(context.env.devices, context.env.paths.dev, static_cast<uint8_t>(request.bus()));
  if (!found) return tunnel_error_reply(api::Status(api::Code::Internal, found.error()));
  v1::TunnelAgentToServer reply;
  auto* response = reply.mutable_i2c_find_components_response();
  for (const auto address : *found) response->add_addresses(address);
  return reply;
}

Reply server_error(const v1::Status& status) {
  log::error(kRequestLogTarget, "API service responded with error: {} {}", status.code(), status.message());
  return std::nullopt;
}

Reply dispatch(const TunnelContext& context, const v1::TunnelServerToAgent& message) {
  switch (message.message_type_case()) {
    case Case::kNoopRequest: {
      v1::TunnelAgentToServer reply;
      reply.mutable_noop_response();
      return reply;
    }
    case Case::kCollectMetricsRequest:
      return collect_metrics(context);
    case Case::kConfigChangedEvent:
      return config_changed(context, message.config_changed_event());
    case Case::kGetRedfishComputerSystemRequest:
      return computer_system(context);
    case Case::kError:
      return server_error(message.error());
    case Case::kGetRedfishEthernetInterfacesRequest:
      return ethernet_interfaces();
    case Case::kRedfishResetRequest:
      return reply_with(handlers::handle_redfish_reset_request(context.env, context.config_db, message.redfish_reset_request()),
                        [](v1::TunnelAgentToServer& reply, v1::RedfishResetResponse response) {
                          *reply.mutable_redfish_reset_response() = std::move(response);
                        });
    case Case::kRunLambdaRequest:
      return reply_with(handlers::handle_run_lambda_request(context.env, context.config_db, message.run_lambda_request(),
                                                            context.lambda_stop, context.lambda_state),
                        [](v1::TunnelAgentToServer& reply, v1::RunLambdaResponse response) {
                          *reply.mutable_run_lambda_response() = std::move(response);
                        });
    case Case::kI2CFindBussesRequest:
      return tunnel_error_reply(api::Status(api::Code::Unimplemented, "NIY"));
    case Case::kI2CFindComponentsRequest:
      return i2c_components(context, message.i2c_find_components_request());
    case Case::kNoopResponse:
    case Case::MESSAGE_TYPE_NOT_SET:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// An error text can be any length (a script's error, a server's message); it is
// cut so the reply always fits.
v1::TunnelAgentToServer tunnel_error_reply(const api::Status& status) {
  v1::TunnelAgentToServer reply;
  auto* error = reply.mutable_error();
  error->set_code(static_cast<int>(status.code));
  error->set_message(util::to_valid_utf8(util::cut_text(status.message)));
  return reply;
}

std::optional<v1::TunnelAgentToServer> handle_tunnel_request(const TunnelContext& context,
                                                             const v1::TunnelServerToAgent& message) {
  log::debug(kRequestLogTarget, "Got: {}", log::lazy([&] { return proto::debug_text(message); }));
  return bounded(dispatch(context, message));
}

}  // namespace brenvo_agent::controller::apiclient
