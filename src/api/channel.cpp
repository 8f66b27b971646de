#include "api/channel.hpp"

#include <grpcpp/create_channel.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <chrono>

#include "api/endpoint.hpp"
#include "log/log.hpp"

namespace brenvo_agent::api {
namespace {

constexpr const char* kTarget = "brenvo_agent::controller::apiclient::channel";

// Pings find a half-open connection; without them a silent peer could hold the
// tunnel for ever. The pings are sent also when no data flows.
constexpr int kKeepaliveTimeMs = 300'000;
constexpr int kKeepaliveTimeoutMs = 20'000;

// What gRPC may buffer for this channel's calls. A file arrives whole in one
// response, so this bounds the memory a server (or a broken one) can make the
// agent take; a call that would need more ends with ResourceExhausted. A response
// above the 4 MiB message limit is buffered up to this bound before it is
// refused; 16 MiB leaves room for a full-size response beside a full-size upload.
constexpr int kChannelMemoryBytes = 16 << 20;

// Guards the connecting form against a peer that neither answers nor refuses.
constexpr auto kConnectLimit = std::chrono::seconds(60);

grpc::ChannelArguments channel_arguments() {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveTimeMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepaliveTimeoutMs);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  grpc::ResourceQuota quota("brenvo-agent-channel");
  quota.Resize(kChannelMemoryBytes);
  args.SetResourceQuota(quota);
  return args;
}

std::shared_ptr<grpc::ChannelCredentials> credentials(const Endpoint& endpoint, const std::string& pem_root_certs) {
  if (!endpoint.tls) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = pem_root_certs;  // gRPC takes empty as its default roots
  return grpc::SslCredentials(options);
}

// Waits until the channel is connected, or has failed its first attempt.
bool connect(grpc::Channel& channel) {
  const auto deadline = std::chrono::system_clock::now() + kConnectLimit;
  auto state = channel.GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) return false;
    if (!channel.WaitForStateChange(state, deadline)) return false;
    state = channel.GetState(true);
  }
  return true;
}

}  // namespace

std::expected<std::shared_ptr<grpc::Channel>, util::BoxedError> new_channel(const settings::SettingsSource& source,
                                                                            bool lazy,
                                                                            const std::string& pem_root_certs) {
  log::trace(kTarget, "new_channel()");
  auto settings = settings::Settings::load(source);
  if (!settings) return std::unexpected(settings::boxed(settings.error()));
  auto endpoint = parse_endpoint(settings->api_url);
  if (!endpoint) return std::unexpected(endpoint.error());

  auto channel =
      grpc::CreateCustomChannel("dns:///" + endpoint->authority(), credentials(*endpoint, pem_root_certs), channel_arguments());
  if (lazy) return channel;
  if (!connect(*channel)) {
    return std::unexpected(util::BoxedError::from_text("transport error: failed to connect to " + endpoint->authority()));
  }
  log::info(kTarget, "Connected to {}", settings->api_url);
  return channel;
}

}  // namespace brenvo_agent::api
