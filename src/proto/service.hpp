#pragma once
// The brenvo.agent.v1.Agent service as its client sees it: method names and
// paths, and the byte form of stored records.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

namespace brenvo_agent::proto {

inline constexpr std::string_view service_name = "brenvo.agent.v1.Agent";

// Method names, in the order the service declares them.
namespace method {
inline constexpr std::string_view GetConfig = "GetConfig";
inline constexpr std::string_view GetFileContents = "GetFileContents";
inline constexpr std::string_view GetFileInfo = "GetFileInfo";
inline constexpr std::string_view Startup = "Startup";
inline constexpr std::string_view StoreMetrics = "StoreMetrics";
inline constexpr std::string_view StoreRedfishComputerSystem = "StoreRedfishComputerSystem";
inline constexpr std::string_view Tunnel = "Tunnel";
inline constexpr std::string_view UpdateAgentAction = "UpdateAgentAction";
}  // namespace method

// "/brenvo.agent.v1.Agent/" + method
std::string method_path(std::string_view method);

// The encoding of one message alone (a stored record), in a byte vector
// allocated once at exactly the encoded length. Cannot fail.
std::vector<std::uint8_t> to_bytes(const google::protobuf::Message& message);

}  // namespace brenvo_agent::proto
