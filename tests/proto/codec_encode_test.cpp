// Byte-exact encodings: every field kind, presence rule and ordering rule of the
// package, each checked against hand-written bytes and decoded back.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "proto/codec.hpp"
#include "proto/messages.hpp"
#include "proto/hex.hpp"
#include "proto/message_case.hpp"

namespace v1 = brenvo::agent::v1;
using namespace brenvo_agent::proto;
using namespace brenvo_agent::proto::test;

namespace {

struct EncodeCase {
  const char* what;
  MakeMessage message;
  const char* hex;
};

// Names the case in test listings (instead of the struct's raw bytes).
void PrintTo(const EncodeCase& c, std::ostream* out) { *out << c.what; }

const std::string minus_one_varint = "FF FF FF FF FF FF FF FF FF 01";

const EncodeCase encode_cases[] = {
    // Defaults and presence.
    {"config with every field at its default", make<v1::Config>(), ""},
    {"empty envelope", make<v1::TunnelAgentToServer>(), ""},
    {"computer system with nothing present", make<v1::ComputerSystem>(), ""},
    {"present optional enum at 0", make<v1::Config>([](auto& m) { m.set_indicator_led(v1::IledBlinking); }),
     "80 01 00"},
    {"present optional empty text", make<v1::RedfishResetRequest>([](auto& m) { m.set_oem_json(""); }), "12 00"},
    {"present optional id 0", make<v1::TunnelAgentToServer>([](auto& m) { m.set_response_to_id(0); }), "10 00"},
    {"present empty message field", make<v1::Config>([](auto& m) { m.mutable_fan(); }), "4A 00"},
    {"nested message field", make<v1::Config>([](auto& m) { m.mutable_fan()->set_scheme(v1::FanOn); }),
     "4A 02 08 01"},
    {"optional string present and empty", make<v1::ComputerSystem>([](auto& m) { m.set_host_name(""); }), "12 00"},
    {"summary with one number", make<v1::ComputerSystem>([](auto& m) {
       m.mutable_memory_summary()->set_total_system_memory_gib(8);
     }),
     "62 02 10 08"},
    {"summary present without numbers", make<v1::ComputerSystem>([](auto& m) { m.mutable_processor_summary(); }),
     "6A 00"},
    {"plain static address at defaults", make<v1::IPv6StaticAddress>(), ""},
    {"gateway prefix length present as 0",
     make<v1::IPv6GatewayStaticAddress>([](auto& m) { m.set_prefix_length(0); }), "10 00"},

    // Floats.
    {"float", make<v1::FanThreshold>([](auto& m) {
       m.set_temp_c(50.0f);
       m.set_speed_pct(100);
     }),
     "0D 00 00 48 42 10 64"},
    {"negative zero float left out", make<v1::FanThreshold>([](auto& m) { m.set_temp_c(-0.0f); }), ""},
    {"NaN float written",
     make<v1::FanThreshold>([](auto& m) { m.set_temp_c(std::numeric_limits<float>::quiet_NaN()); }),
     "0D 00 00 C0 7F"},
    {"negative zero double left out", make<v1::MetricGauge>([](auto& m) { m.set_value(-0.0); }), ""},
    {"infinite double", make<v1::MetricBucket>([](auto& m) {
       m.set_upper_bound(std::numeric_limits<double>::infinity());
     }),
     "11 00 00 00 00 00 00 F0 7F"},

    // Integers.
    {"uint32 at its maximum", make<v1::FileInfo>([](auto& m) {
       m.set_id("a");
       m.set_size(4294967295u);
     }),
     "0A 01 61 10 FF FF FF FF 0F"},
    {"unnamed enum number", make<v1::Fan>([](auto& m) { m.set_scheme(static_cast<v1::FanScheme>(2)); }), "08 02"},
    {"negative enum number takes ten bytes",
     make<v1::Fan>([](auto& m) { m.set_scheme(static_cast<v1::FanScheme>(-1)); }),
     "08 FF FF FF FF FF FF FF FF FF 01"},
    {"int64", make<v1::Metric>([](auto& m) { m.set_timestamp_ms(1000); }), "08 E8 07"},
    {"negative int64", make<v1::Metric>([](auto& m) { m.set_timestamp_ms(-1); }),
     "08 FF FF FF FF FF FF FF FF FF 01"},
    {"negative int32", make<v1::Status>([](auto& m) {
       m.set_code(-1);
       m.set_message("m");
     }),
     "08 FF FF FF FF FF FF FF FF FF 01 12 01 6D"},
    {"bool", make<v1::SystemdService>([](auto& m) {
       m.set_name("x");
       m.set_started(true);
     }),
     "0A 01 78 18 01"},
    {"bool after texts", make<v1::AgentAction>([](auto& m) {
       m.set_id("a");
       m.set_attempted(true);
     }),
     "0A 01 61 28 01"},
    {"enum at 0 left out", make<v1::MetricFamily>([](auto& m) {
       m.set_name("c");
       m.set_field_type(v1::Counter);
     }),
     "0A 01 63"},
    {"unnamed metric type", make<v1::MetricFamily>([](auto& m) { m.set_field_type(static_cast<v1::MetricType>(7)); }),
     "18 07"},
    {"two-byte key of a uint64", make<v1::EthernetInterface>([](auto& m) { m.set_speed_mbps(1000); }),
     "A8 01 E8 07"},
    {"two-byte keys of optional fields", make<v1::EthernetInterface>([](auto& m) {
       m.set_mac_address("m");
       m.set_max_ipv6_static_addresses(0);
       m.mutable_vlan();
     }),
     "82 01 01 6D 88 01 00 DA 01 00"},

    // Lists.
    {"text list with an empty first entry", make<v1::Config>([](auto& m) {
       m.add_file_ids("");
       m.add_file_ids("a");
     }),
     "52 00 52 01 61"},
    {"text list of one empty entry", make<v1::Config>([](auto& m) { m.add_file_ids(""); }), "52 00"},
    {"action with empty allowable value", make<v1::Action>([](auto& m) {
       m.set_name("x");
       m.add_allowable_values("");
       m.add_allowable_values("a");
     }),
     "0A 01 78 12 00 12 01 61"},
    {"empty number list", make<v1::I2cFindComponentsResponse>(), ""},
    {"packed number list", make<v1::I2cFindComponentsResponse>([](auto& m) {
       m.add_addresses(8);
       m.add_addresses(0x50);
     }),
     "0A 02 08 50"},
    {"packed list of a multi-byte number", make<v1::I2cFindComponentsResponse>([](auto& m) {
       m.add_addresses(300);
       m.add_addresses(0);
     }),
     "0A 03 AC 02 00"},

    // Maps.
    {"map entry with empty key and value", make<v1::AgentAction>([](auto& m) { (*m.mutable_metadata())[""] = ""; }),
     "42 00"},
    {"map entry", make<v1::AgentAction>([](auto& m) {
       m.set_id("a");
       (*m.mutable_metadata())["k"] = "v";
     }),
     "0A 01 61 42 06 0A 01 6B 12 01 76"},
    {"map entry with empty value", make<v1::AgentAction>([](auto& m) {
       m.set_id("a");
       (*m.mutable_metadata())["k"] = "";
     }),
     "0A 01 61 42 03 0A 01 6B"},
    {"map entry with default message value", make<v1::Bundle>([](auto& m) {
       m.set_name("b");
       (*m.mutable_file_deploys())["f1"];
     }),
     "0A 01 62 1A 04 0A 02 66 31"},
    {"map entry with message value", make<v1::Bundle>([](auto& m) {
       (*m.mutable_file_deploys())[""].set_unarchive(true);
     }),
     "1A 04 12 02 18 01"},
    {"map of the startup request", make<v1::StartupRequest>([](auto& m) {
       (*m.mutable_interface_mac_addresses())["eth0"] = "m";
     }),
     "42 09 0A 04 65 74 68 30 12 01 6D"},

    // One-ofs.
    {"gauge of 0 still written", make<v1::Metric>([](auto& m) { m.mutable_gauge(); }), "1A 00"},
    {"counter", make<v1::Metric>([](auto& m) { m.mutable_counter()->set_value(1.5); }),
     "22 09 09 00 00 00 00 00 00 F8 3F"},
    {"metric without member", make<v1::Metric>(), ""},
    {"label pair", make<v1::Metric>([](auto& m) {
       auto* label = m.add_labels();
       label->set_name("cpu");
       label->set_value("0");
     }),
     "12 08 0A 03 63 70 75 12 01 30"},
    {"summary member", make<v1::Metric>([](auto& m) {
       auto* s = m.mutable_summary();
       s->set_sample_count(3);
       s->set_sample_sum(1.5);
       s->add_quantile()->set_quantile(0.5);
     }),
     "2A 16 08 03 11 00 00 00 00 00 00 F8 3F 1A 09 09 00 00 00 00 00 00 E0 3F"},
    {"histogram member", make<v1::Metric>([](auto& m) {
       auto* h = m.mutable_histogram();
       h->set_sample_count(2);
       h->set_sample_sum(0.25);
       auto* b = h->add_bucket();
       b->set_cumulative_count(2);
       b->set_upper_bound(1.0);
     }),
     "3A 18 08 02 11 00 00 00 00 00 00 D0 3F 1A 0B 08 02 11 00 00 00 00 00 00 F0 3F"},
    {"metric family", make<v1::MetricFamily>([](auto& m) {
       m.set_name("a");
       m.set_field_type(v1::Gauge);
       m.add_metrics()->mutable_gauge()->set_value(2.0);
     }),
     "0A 01 61 18 01 22 0B 1A 09 09 00 00 00 00 00 00 00 40"},
    {"envelope with id, reply id and empty member", make<v1::TunnelAgentToServer>([](auto& m) {
       m.set_id(1);
       m.set_response_to_id(7);
       m.mutable_redfish_reset_response();
     }),
     "08 01 10 07 52 00"},
    {"noop member", make<v1::TunnelAgentToServer>([](auto& m) { m.mutable_noop_request(); }), "1A 00"},
    {"member whose fields are defaults", make<v1::TunnelAgentToServer>([](auto& m) {
       m.mutable_set_agent_id_request();
     }),
     "32 00"},
    {"member without computer system",
     make<v1::TunnelAgentToServer>([](auto& m) { m.mutable_get_redfish_computer_system_response(); }), "3A 00"},
    {"member with no addresses",
     make<v1::TunnelAgentToServer>([](auto& m) { m.mutable_i2c_find_components_response(); }), "6A 00"},
    {"member with addresses", make<v1::TunnelAgentToServer>([](auto& m) {
       auto* r = m.mutable_i2c_find_components_response();
       r->add_addresses(8);
       r->add_addresses(0x50);
     }),
     "6A 04 0A 02 08 50"},
    {"error member with details", make<v1::TunnelAgentToServer>([](auto& m) {
       auto* any = m.mutable_error()->add_details();
       any->set_type_url("t");
       any->set_value("v");
     }),
     "42 08 1A 06 0A 01 74 12 01 76"},

    // Service messages.
    {"startup request without agent id", make<v1::StartupRequest>([](auto& m) {
       m.set_host_name("h");
       m.set_architecture("aarch64");
     }),
     "1A 01 68 3A 07 61 61 72 63 68 36 34"},
    {"config request without id", make<v1::GetConfigRequest>(), ""},
    {"config request uses tag 2", make<v1::GetConfigRequest>([](auto& m) { m.set_config_id("c"); }), "12 01 63"},
    {"file info request", make<v1::GetFileInfoRequest>([](auto& m) { m.set_file_id("f"); }), "0A 01 66"},
    {"file contents request", make<v1::GetFileContentsRequest>([](auto& m) { m.set_file_id("f"); }), "0A 01 66"},
    {"redfish request with default system", make<v1::StoreRedfishComputerSystemRequest>([](auto& m) {
       m.mutable_computer_system();
       m.set_agent_id("a");
     }),
     "0A 00 12 01 61"},
    {"action update with default action",
     make<v1::UpdateAgentActionRequest>([](auto& m) { m.mutable_agent_action(); }), "0A 00"},
    {"metrics request", make<v1::StoreMetricsRequest>([](auto& m) {
       m.set_agent_id("a");
       m.add_metric_families()->set_name("x");
     }),
     "0A 01 61 12 03 0A 01 78"},

    // Field order of a full configuration: 1-4, 6-11, 13-19.
    {"config field order", make<v1::Config>([](auto& m) {
       m.add_lambda_trigger_types();
       m.add_tags("g");
       m.add_lambdas();
       m.set_indicator_led(v1::IledLit);
       m.mutable_chassis_fan();
       m.add_systemd_services();
       m.add_bundles();
       m.add_service_instances();
       m.add_file_ids("f");
       m.mutable_fan();
       m.set_hat_type_id("y");
       m.set_hat_id("h");
       m.add_subscriptions()->set_id("s");
       m.set_chassis_type_id("t");
       m.set_chassis_id("c");
       m.set_agent_id("a");
       m.set_id("i");
     }),
     "0A 01 69 12 01 61 1A 01 63 22 01 74 32 03 0A 01 73 3A 01 68 42 01 79 4A 00 52 01 66 5A 00 "
     "6A 00 72 00 7A 00 80 01 01 8A 01 00 92 01 01 67 9A 01 00"},
};

class Encode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(Encode, WritesExactBytesAndDecodesBack) {
  const auto& c = GetParam();
  auto message = c.message();
  std::string bytes = encode(*message);
  EXPECT_EQ(to_hex(bytes), to_hex(from_hex(c.hex))) << c.what;
  EXPECT_EQ(encoded_len(*message), bytes.size()) << c.what;

  auto decoded = empty_like(*message);
  auto result = decode(bytes, *decoded);
  ASSERT_TRUE(result.has_value()) << c.what << ": " << result.error().to_string();
  std::string report;
  EXPECT_TRUE(same_values(*decoded, *message, &report)) << c.what << "\n" << report;
}

INSTANTIATE_TEST_SUITE_P(Cases, Encode, ::testing::ValuesIn(encode_cases));

TEST(Encode, AppendsToExistingBuffer) {
  v1::FileInfo info;
  info.set_id("a");
  std::string buffer = "xy";
  encode_to(info, buffer);
  EXPECT_EQ(to_hex(buffer), "78 79 0A 01 61");
}

TEST(Encode, MapEntriesInAnyOrderDecodeToTheSameMap) {
  v1::StartupRequest request;
  auto& map = *request.mutable_interface_mac_addresses();
  for (int i = 0; i < 20; ++i) map["eth" + std::to_string(i)] = "mac" + std::to_string(i);
  std::string bytes = encode(request);
  EXPECT_EQ(bytes.size(), encoded_len(request));
  auto decoded = decode_as<v1::StartupRequest>(bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(same(*decoded, request));
}

TEST(Encode, UnknownFieldsOfTheInMemoryMessageAreNotWritten) {
  v1::FileInfo info;
  ASSERT_TRUE(info.ParseFromString(from_hex("0A 01 61 20 05")));  // field 4 is not a FileInfo field
  EXPECT_EQ(to_hex(encode(info)), "0A 01 61");
}

}  // namespace

namespace {

TEST(Encode, LargeMessagesEncodeTheSameEveryTime) {
  // Far more items than the encoder keeps room for between calls.
  v1::StartupRequest request;
  for (int i = 0; i < 100000; ++i) request.add_mac_addresses("m" + std::to_string(i));
  std::string first = encode(request);
  std::string second = encode(request);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.size(), encoded_len(request));
  v1::StartupRequest parsed;
  ASSERT_TRUE(parsed.ParseFromString(first));
  EXPECT_TRUE(same(parsed, request));
  EXPECT_EQ(encode(v1::FileInfo{}), "");
}

}  // namespace
