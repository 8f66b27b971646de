/*
 * Checks debug_text, which renders a protobuf message as one line of text, against exact expected
 * strings, and checks enum_text on single enumeration values. Each Case pairs a label with a
 * factory that builds and fills a concrete message behind the base Message pointer, so one loop
 * can render messages of many types. The expected strings define the format: the type name, then
 * fields in braces; None or Some(...) for fields that track presence; quoted, escaped strings;
 * bytes as decimal lists; maps in key order; and bare numbers for enumeration values with no name.
 * A second test uses reflection to reach each one-of member and checks only the prefix of its
 * rendering.
 */
#include "proto/debug_text.hpp"

#include "proto/messages.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

namespace v1 = brenvo::agent::v1;
using brenvo_agent::proto::debug_text;
using brenvo_agent::proto::enum_text;

namespace {

// make is a factory rather than a stored message, so every run renders a freshly built message;
// want is the complete expected text, not a fragment.
struct Case {
  const char* what;
  std::function<std::unique_ptr<google::protobuf::Message>()> make;
  std::string want;
};

// Returns a factory that creates an M, applies fill and upcasts the result to Message; fill is
// captured by value and runs again on each call.
template <typename M, typename F>
std::function<std::unique_ptr<google::protobuf::Message>()> build(F fill) {
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return std::unique_ptr<google::protobuf::Message>(std::move(m));
  };
}

// A factory for an M with no field set, used to check how defaults and absent fields render.
template <typename M>
std::function<std::unique_ptr<google::protobuf::Message>()> empty() {
  return build<M>([](M&) {});
}

// The eleven text fields of ComputerSystem, each None when unset, in the order the renderer emits
// them; the case that sets only a memory summary reuses this as its prefix.
const std::string kEmptySystemFields =
    "bios_version: None, host_name: None, last_reset_time: None, manufacturer: None, model: None, "
    "part_number: None, serial_number: None, sku: None, sub_model: None, uuid: None, oem_json: None";

// Each entry isolates one rendering rule; the want strings are exact, so a change in field order,
// spacing or punctuation breaks them.
std::vector<Case> cases() {
  return {
      {"message type without fields", empty<v1::NoopResponse>(), "NoopResponse"},
      {"envelope with nothing set", empty<v1::TunnelServerToAgent>(),
       "TunnelServerToAgent { id: 0, response_to_id: None, message_type: None }"},
      {"received no-op request", build<v1::TunnelServerToAgent>([](auto& m) {
         // Calling mutable_noop_request selects that one-of member with an empty payload; it
         // renders as Some(member label(payload)), and a payload type with no fields prints as its
         // bare name.
         m.set_id(12);
         m.mutable_noop_request();
       }),
       "TunnelServerToAgent { id: 12, response_to_id: None, message_type: Some(NoopRequest(NoopRequest)) }"},
      {"error reply", build<v1::TunnelAgentToServer>([](auto& m) {
         // The error member prints a full Status, with its empty details list shown as [].
         m.set_id(3);
         m.set_response_to_id(12);
         m.mutable_error()->set_code(5);
         m.mutable_error()->set_message("K/V pair does not exist");
       }),
       "TunnelAgentToServer { id: 3, response_to_id: Some(12), message_type: Some(Error(Status { code: 5, "
       "message: \"K/V pair does not exist\", details: [] })) }"},
      {"present response_to_id of 0", build<v1::TunnelAgentToServer>([](auto& m) {
         // Setting response_to_id to 0 still yields Some(0), so presence, not a nonzero value,
         // chooses Some over None.
         m.set_response_to_id(0);
         m.mutable_i2c_find_components_response()->add_addresses(8);
         m.mutable_i2c_find_components_response()->add_addresses(80);
       }),
       "TunnelAgentToServer { id: 0, response_to_id: Some(0), message_type: "
       "Some(I2cFindComponentsResponse(I2cFindComponentsResponse { addresses: [8, 80] })) }"},
      {"fan setting", build<v1::Fan>([](auto& m) {
         // The scheme renders as its enumerator name, and 55.0f keeps its ".0".
         m.set_scheme(v1::FanInterpolate);
         auto* t = m.add_thresholds();
         t->set_temp_c(55.0f);
         t->set_speed_pct(100);
       }),
       "Fan { scheme: FanInterpolate, thresholds: [FanThreshold { temp_c: 55.0, speed_pct: 100 }], "
       "source_promql: \"\" }"},
      {"fan scheme without a name", build<v1::Fan>([](auto& m) { m.set_scheme(static_cast<v1::FanScheme>(2)); }),
       "Fan { scheme: 2, thresholds: [], source_promql: \"\" }"},
      {"tiny float in exponent form", build<v1::FanThreshold>([](auto& m) { m.set_temp_c(0.00001f); }),
       "FanThreshold { temp_c: 1e-5, speed_pct: 0 }"},
      {"whole float keeps a fractional digit", build<v1::FanThreshold>([](auto& m) { m.set_temp_c(20.0f); }),
       "FanThreshold { temp_c: 20.0, speed_pct: 0 }"},
      {"float shown at float precision", build<v1::FanThreshold>([](auto& m) { m.set_temp_c(0.1f); }),
       "FanThreshold { temp_c: 0.1, speed_pct: 0 }"},
      {"metric type without a name", build<v1::MetricFamily>([](auto& m) {
         // 7 has no enumerator in MetricType, so it renders as the bare number 7.
         m.set_field_type(static_cast<v1::MetricType>(7));
       }),
       "MetricFamily { name: \"\", help: \"\", field_type: 7, metrics: [] }"},
      {"string with a line feed", build<v1::ConfigChangedEvent>([](auto& m) { m.set_config_id("a\nb\"c"); }),
       "ConfigChangedEvent { config_id: \"a\\nb\\\"c\" }"},
      {"bytes as decimal list", build<v1::RunLambdaRequest>([](auto& m) {
         // event_json is a bytes field, so it prints as decimal byte values: '{' is 123, '}' is
         // 125 and the 0xFF byte is 255, with no quoting.
         m.set_lambda_id("l");
         m.set_event_json("{}\xff");
       }),
       "RunLambdaRequest { lambda_id: \"l\", event_json: [123, 125, 255] }"},
      {"empty bytes", empty<v1::RunLambdaResponse>(), "RunLambdaResponse { json: [] }"},
      {"empty map and empty texts", empty<v1::AgentAction>(),
       "AgentAction { id: \"\", action_id: \"\", action_verb: \"\", received: false, attempted: false, "
       "succeeded: false, log: \"\", metadata: {} }"},
      {"map of texts", build<v1::AgentAction>([](auto& m) {
         // The map is filled with "b" before "a" but renders with "a" first, so entries appear in
         // key order, each as "key": value.
         m.set_attempted(true);
         (*m.mutable_metadata())["b"] = "2";
         (*m.mutable_metadata())["a"] = "";
       }),
       "AgentAction { id: \"\", action_id: \"\", action_verb: \"\", received: false, attempted: true, "
       "succeeded: false, log: \"\", metadata: {\"a\": \"\", \"b\": \"2\"} }"},
      {"map of messages", build<v1::Bundle>([](auto& m) {
         // A map whose values are messages: the value renders as a full FileDeploy, with unset
         // fields at their defaults, such as unarchive false and size 0.
         m.set_name("b");
         m.add_package_dependencies("curl");
         auto& deploy = (*m.mutable_file_deploys())["f1"];
         deploy.set_dest_path("/opt/x");
         deploy.set_unix_file_mode(420);
         deploy.add_exclude_dirs("doc");
       }),
       "Bundle { name: \"b\", package_dependencies: [\"curl\"], file_deploys: {\"f1\": FileDeploy { dest_path: "
       "\"/opt/x\", unix_file_mode: 420, unarchive: false, exclude_dirs: [\"doc\"], size: 0 }} }"},
      {"configuration with every field at its default", empty<v1::Config>(),
       "Config { id: \"\", agent_id: \"\", chassis_id: \"\", chassis_type_id: \"\", subscriptions: [], "
       "hat_id: \"\", hat_type_id: \"\", fan: None, file_ids: [], service_instances: [], bundles: [], "
       "systemd_services: [], chassis_fan: None, indicator_led: None, lambdas: [], tags: [], "
       "lambda_trigger_types: [] }"},
      {"present message and optional enumeration", build<v1::Config>([](auto& m) {
         // mutable_fan makes fan present with every field at its default, rendered as Some(Fan {
         // scheme: FanOff, ... }); add_file_ids("") shows that an empty string stays in the list
         // as "".
         m.set_id("c");
         m.mutable_fan();
         m.set_indicator_led(v1::IledLit);
         m.add_file_ids("");
       }),
       "Config { id: \"c\", agent_id: \"\", chassis_id: \"\", chassis_type_id: \"\", subscriptions: [], "
       "hat_id: \"\", hat_type_id: \"\", fan: Some(Fan { scheme: FanOff, thresholds: [], source_promql: \"\" }), "
       "file_ids: [\"\"], service_instances: [], bundles: [], systemd_services: [], chassis_fan: None, "
       "indicator_led: Some(IledLit), lambdas: [], tags: [], lambda_trigger_types: [] }"},
      {"present optional enumeration of 0", build<v1::Config>([](auto& m) {
         // Per the case label this enumerator is 0, yet setting it explicitly gives
         // Some(IledBlinking) instead of None, so this enumeration field tracks presence.
         m.set_indicator_led(v1::IledBlinking);
       }),
       "Config { id: \"\", agent_id: \"\", chassis_id: \"\", chassis_type_id: \"\", subscriptions: [], "
       "hat_id: \"\", hat_type_id: \"\", fan: None, file_ids: [], service_instances: [], bundles: [], "
       "systemd_services: [], chassis_fan: None, indicator_led: Some(IledBlinking), lambdas: [], tags: [], "
       "lambda_trigger_types: [] }"},
      {"memory summary with only its total", build<v1::ComputerSystem>([](auto& m) {
         // Only the total is set: it shows as Some(8) and the persistent total as None, so these
         // summary fields track presence one by one.
         m.mutable_memory_summary()->set_total_system_memory_gib(8);
       }),
       "ComputerSystem { " + kEmptySystemFields +
           ", memory_summary: Some(MemorySummary { total_system_memory_gib: Some(8), "
           "total_system_persistent_memory_gib: None }), processor_summary: None, actions: [] }"},
      {"present empty text and actions", build<v1::ComputerSystem>([](auto& m) {
         // A present empty oem_json renders as Some(""), and the empty allowable value stays in
         // the list as "".
         m.set_oem_json("");
         auto* a = m.add_actions();
         a->set_name("#ComputerSystem.Reset");
         a->add_allowable_values("On");
         a->add_allowable_values("");
       }),
       "ComputerSystem { bios_version: None, host_name: None, last_reset_time: None, manufacturer: None, "
       "model: None, part_number: None, serial_number: None, sku: None, sub_model: None, uuid: None, "
       "oem_json: Some(\"\"), memory_summary: None, processor_summary: None, actions: [Action { name: "
       "\"#ComputerSystem.Reset\", allowable_values: [\"On\", \"\"] }] }"},
      {"reset type without a name", build<v1::RedfishResetRequest>([](auto& m) {
         // 12 and -1 have no enumerator, so both print as numbers; the negative value keeps its
         // sign.
         m.set_reset_type(static_cast<v1::ResetType>(12));
       }),
       "RedfishResetRequest { reset_type: 12, oem_json: None }"},
      {"negative reset type", build<v1::RedfishResetRequest>([](auto& m) {
         m.set_reset_type(static_cast<v1::ResetType>(-1));
         m.set_oem_json("{}");
       }),
       "RedfishResetRequest { reset_type: -1, oem_json: Some(\"{}\") }"},
      {"packed list", build<v1::I2cFindComponentsResponse>([](auto& m) {
         // Repeated integers print as a bracketed list, the same form the earlier envelope case
         // uses for these addresses.
         m.add_addresses(8);
         m.add_addresses(80);
       }),
       "I2cFindComponentsResponse { addresses: [8, 80] }"},
      {"empty repeated field", empty<v1::I2cFindComponentsResponse>(), "I2cFindComponentsResponse { addresses: [] }"},
      {"negative int32", build<v1::I2cAdapter>([](auto& m) {
         // A negative int32 prints as signed decimal, and the unset text fields show as "".
         m.set_nr(-3);
         m.set_name("i2c-1");
       }),
       "I2cAdapter { nr: -3, name: \"i2c-1\", funcs: \"\", algo: \"\" }"},
      {"absent message field", empty<v1::GetRedfishComputerSystemResponse>(),
       "GetRedfishComputerSystemResponse { computer_system: None }"},
      {"metric one-of with labels", build<v1::Metric>([](auto& m) {
         // The gauge member renders as Some(Gauge(MetricGauge {...})): the one-of label followed
         // by the payload type's name. The negative timestamp prints signed.
         m.set_timestamp_ms(-1);
         auto* l = m.add_labels();
         l->set_name("cpu");
         l->set_value("0");
         m.mutable_gauge()->set_value(2.0);
       }),
       "Metric { timestamp_ms: -1, labels: [MetricLabelPair { name: \"cpu\", value: \"0\" }], "
       "metric: Some(Gauge(MetricGauge { value: 2.0 })) }"},
      {"metric without a member", empty<v1::Metric>(), "Metric { timestamp_ms: 0, labels: [], metric: None }"},
      {"histogram with an infinite bound", build<v1::Metric>([](auto& m) {
         // The largest uint64 prints in full as 18446744073709551615, with no sign or wrap, and an
         // infinite bound prints as inf.
         auto* h = m.mutable_histogram();
         h->set_sample_count(18446744073709551615ull);
         h->set_sample_sum(0.25);
         auto* b = h->add_bucket();
         b->set_cumulative_count(2);
         b->set_upper_bound(std::numeric_limits<double>::infinity());
       }),
       "Metric { timestamp_ms: 0, labels: [], metric: Some(Histogram(MetricHistogram { sample_count: "
       "18446744073709551615, sample_sum: 0.25, bucket: [MetricBucket { cumulative_count: 2, upper_bound: inf }] "
       "})) }"},
      {"not-a-number and exponent doubles", build<v1::MetricSummary>([](auto& m) {
         // NaN prints as "NaN", and 1.2345e20 uses exponent form with no plus sign or padding, as
         // 1e-5 does above.
         m.set_sample_sum(std::nan(""));
         auto* q = m.add_quantile();
         q->set_quantile(0.5);
         q->set_value(1.2345e20);
       }),
       "MetricSummary { sample_count: 0, sample_sum: NaN, quantile: [MetricQuantile { quantile: 0.5, value: "
       "1.2345e20 }] }"},
      {"status details", build<v1::Status>([](auto& m) {
         // The value is built with an explicit length of 2 so the leading zero byte is kept; it
         // renders as [0, 1].
         m.set_code(-2);
         auto* d = m.add_details();
         d->set_type_url("t");
         d->set_value(std::string("\0\x01", 2));
       }),
       "Status { code: -2, message: \"\", details: [Any { type_url: \"t\", value: [0, 1] }] }"},
      {"optional enumeration in a Redfish record", build<v1::EthernetInterface>([](auto& m) {
         // Most fields of this record show None when unset; the default element added to
         // ipv6_static_addresses prints its fields as plain "" and 0, so those fields do not track
         // presence.
         m.set_ethernet_interface_type(v1::EitPhysical);
         m.set_speed_mbps(1000);
         m.mutable_vlan()->set_vlan_id(7);
         m.add_ipv6_static_addresses();
       }),
       "EthernetInterface { auto_neg: None, dhcp_v4: None, dhcp_v6: None, ethernet_interface_type: "
       "Some(EitPhysical), fqdn: None, full_duplex: None, host_name: None, ipv4_addresses: [], "
       "ipv4_static_addresses: [], ipv6_addresses: [], ipv6_address_policy_table: [], ipv6_default_gateway: "
       "None, ipv6_static_addresses: [IPv6StaticAddress { address: \"\", prefix_length: 0 }], "
       "ipv6_static_default_gateways: [], link_status: None, mac_address: None, max_ipv6_static_addresses: "
       "None, mtu_size: None, name_servers: [], permanent_mac_address: None, speed_mbps: Some(1000), "
       "stateless_address_auto_config: None, static_name_servers: [], team_mode: None, uefi_device_path: None, "
       "vlan: Some(Vlan { tagged: None, vlan_enable: None, vlan_id: Some(7), vlan_priority: None }) }"},
      {"booleans", build<v1::SystemdService>([](auto& m) {
         // Booleans print as true and false.
         m.set_name("x");
         m.set_started(true);
       }),
       "SystemdService { name: \"x\", service_file_id: \"\", started: true }"},
  };
}

// Each case builds its message only here and compares the complete rendering, with the case label
// reported on a mismatch.
TEST(DebugText, RendersEveryRule) {
  for (const auto& c : cases()) {
    const auto message = c.make();
    EXPECT_EQ(debug_text(*message), c.want) << c.what;
  }
}

// The member names of both envelopes' one-of and of the metric one-of, as they
// must appear in the text form.
TEST(DebugText, OneofMemberNames) {
  // member is the one-of field's name in the schema, and shown is the label it must carry in the
  // text.
  struct Member {
    const google::protobuf::Descriptor* type;
    const char* member;
    const char* shown;
  };
  const auto* up = v1::TunnelAgentToServer::descriptor();
  const auto* down = v1::TunnelServerToAgent::descriptor();
  const auto* metric = v1::Metric::descriptor();
  const Member members[] = {
      {up, "noop_request", "NoopRequest"},
      {up, "noop_response", "NoopResponse"},
      {up, "collect_metrics_response", "CollectMetricsResponse"},
      {up, "set_agent_id_request", "SetAgentIdRequest"},
      {up, "get_redfish_computer_system_response", "GetRedfishComputerSystemResponse"},
      {up, "error", "Error"},
      {up, "get_redfish_ethernet_interfaces_response", "GetRedfishEthernetInterfacesResponse"},
      {up, "redfish_reset_response", "RedfishResetResponse"},
      {up, "run_lambda_response", "RunLambdaResponse"},
      {up, "i2c_find_busses_response", "I2cFindBussesResponse"},
      {up, "i2c_find_components_response", "I2cFindComponentsResponse"},
      {down, "noop_request", "NoopRequest"},
      {down, "noop_response", "NoopResponse"},
      {down, "collect_metrics_request", "CollectMetricsRequest"},
      {down, "config_changed_event", "ConfigChangedEvent"},
      {down, "get_redfish_computer_system_request", "GetRedfishComputerSystemRequest"},
      {down, "error", "Error"},
      {down, "get_redfish_ethernet_interfaces_request", "GetRedfishEthernetInterfacesRequest"},
      {down, "redfish_reset_request", "RedfishResetRequest"},
      {down, "run_lambda_request", "RunLambdaRequest"},
      {down, "i2c_find_busses_request", "I2cFindBussesRequest"},
      {down, "i2c_find_components_request", "I2cFindComponentsRequest"},
      {metric, "gauge", "Gauge"},
      {metric, "counter", "Counter"},
      {metric, "summary", "Summary"},
      {metric, "untyped", "Untyped"},
      {metric, "histogram", "Histogram"},
  };
  // For each member: create a blank message of the type, select the member with an empty payload,
  // and look for "<one-of name>: Some(<label>(<payload type name>". Only this prefix is matched,
  // because payload contents differ from type to type.
  for (const auto& m : members) {
    std::unique_ptr<google::protobuf::Message> message(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(m.type)->New());
    const auto* field = m.type->FindFieldByName(m.member);
    // Stops this test if the member name is not a field of the type; field would otherwise be null
    // when it is used below.
    ASSERT_NE(field, nullptr) << m.member;
    // Requesting the mutable submessage through reflection selects this member in its one-of,
    // leaving the payload empty.
    message->GetReflection()->MutableMessage(message.get(), field);
    const auto* payload = field->message_type();
    const std::string text = debug_text(*message);
    const std::string want = std::string(field->containing_oneof()->name()) + ": Some(" + m.shown + "(" +
                             payload->name();
    EXPECT_NE(text.find(want), std::string::npos) << text << "\nwant: " << want;
  }
}

// Named enumerators render by name, and values with no enumerator (2, 12, 7) render as their
// decimal numbers.
TEST(DebugText, EnumerationValues) {
  EXPECT_EQ(enum_text(v1::FanThresholds), "FanThresholds");
  EXPECT_EQ(enum_text(static_cast<v1::FanScheme>(2)), "2");
  EXPECT_EQ(enum_text(v1::RtGracefulShutdown), "RtGracefulShutdown");
  EXPECT_EQ(enum_text(static_cast<v1::ResetType>(12)), "12");
  EXPECT_EQ(enum_text(v1::Histogram), "Histogram");
  EXPECT_EQ(enum_text(static_cast<v1::MetricType>(7)), "7");
  EXPECT_EQ(enum_text(v1::EitVirtual), "EitVirtual");
}

}  // namespace
