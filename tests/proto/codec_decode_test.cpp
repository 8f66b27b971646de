// What the decoder accepts and how it merges repeated, duplicated and unknown input.
#include <gtest/gtest.h>

#include "proto/codec.hpp"
#include "proto/messages.hpp"
#include "proto/hex.hpp"
#include "proto/message_case.hpp"

namespace v1 = brenvo::agent::v1;
using namespace brenvo_agent::proto;
using namespace brenvo_agent::proto::test;

namespace {

// Decodes hex as message type M and records a failure with the decoder's error text; on failure it
// returns a default M so the caller's later checks still run.
template <typename M>
M decoded(std::string_view hex) {
  auto result = decode_as<M>(from_hex(hex));
  EXPECT_TRUE(result.has_value()) << hex << ": " << (result ? "" : result.error().to_string());
  return result.value_or(M{});
}

// One accepted-input case: a label for test listings, the input as hex, and a factory for the
// message it must decode to.
struct AcceptCase {
  const char* what;
  const char* hex;   // accepted input
  MakeMessage want;  // the message it decodes to
};

// Names the case in test listings (instead of the struct's raw bytes).
void PrintTo(const AcceptCase& c, std::ostream* out) { *out << c.what; }

// Every input here must decode without error into exactly the message its factory builds; the case
// names state the rule for duplicate, unknown, out-of-range or unusual-wire-type input.
const AcceptCase accept_cases[] = {
    {"zero bytes", "", make<v1::Config>()},
    {"optional number present at 0", "10 00",
     make<v1::TunnelServerToAgent>([](auto& m) { m.set_response_to_id(0); })},
    {"optional text present and empty", "12 00", make<v1::RedfishResetRequest>([](auto& m) { m.set_oem_json(""); })},
    {"bool from varint 2", "0A 01 78 18 02", make<v1::SystemdService>([](auto& m) {
       // Only name and started are set, so the expected message holds started as true and nothing
       // more.
       m.set_name("x");
       m.set_started(true);
     })},
    {"uint32 keeps the low 32 bits", "0A 01 61 10 80 80 80 80 10", make<v1::FileInfo>([](auto& m) { m.set_id("a"); })},
    {"unnamed enum number kept", "08 02", make<v1::Fan>([](auto& m) { m.set_scheme(static_cast<v1::FanScheme>(2)); })},
    {"negative enum number kept", "08 FF FF FF FF FF FF FF FF FF 01",
     make<v1::Fan>([](auto& m) { m.set_scheme(static_cast<v1::FanScheme>(-1)); })},
    {"reset type outside the enumeration", "08 0C",
     make<v1::RedfishResetRequest>([](auto& m) { m.set_reset_type(static_cast<v1::ResetType>(12)); })},
    {"enum keeps the low 32 bits as signed", "18 FF FF FF FF 0F",
     make<v1::MetricFamily>([](auto& m) { m.set_field_type(static_cast<v1::MetricType>(-1)); })},
    {"non-minimal varint", "10 80 00", make<v1::FileInfo>()},
    {"last occurrence of a scalar wins", "0A 01 61 0A 01 62", make<v1::FileInfo>([](auto& m) { m.set_id("b"); })},
    {"singular message given twice is merged", "4A 02 08 01 4A 03 2A 01 70 4A 02 22 00 4A 02 22 00",
     make<v1::Config>([](auto& m) {
       // Occurrences of the same singular message merge field by field, and repeated thresholds
       // from different occurrences accumulate, giving two entries.
       auto* fan = m.mutable_fan();
       fan->set_scheme(v1::FanOn);
       fan->set_source_promql("p");
       fan->add_thresholds();
       fan->add_thresholds();
     })},
    {"map field whose key carries wire type 0", "40 03 0A 01 6B",
     make<v1::AgentAction>([](auto& m) { (*m.mutable_metadata())["k"] = ""; })},
    {"map field whose key carries wire type 5", "45 03 0A 01 6B",
     make<v1::AgentAction>([](auto& m) { (*m.mutable_metadata())["k"] = ""; })},
    {"map entry with empty key and value", "42 00",
     make<v1::AgentAction>([](auto& m) { (*m.mutable_metadata())[""] = ""; })},
    {"map entry without key", "1A 04 12 02 18 01",
     make<v1::Bundle>([](auto& m) { (*m.mutable_file_deploys())[""].set_unarchive(true); })},
    {"unknown field inside a map entry", "42 05 0A 01 6B 18 01",
     make<v1::AgentAction>([](auto& m) { (*m.mutable_metadata())["k"] = ""; })},
    {"message value given twice in one entry is merged", "1A 0C 0A 01 61 12 03 0A 01 78 12 02 18 01",
     make<v1::Bundle>([](auto& m) {
       // The two occurrences of the value inside one entry merge, so both dest_path and unarchive
       // end up set.
       auto& deploy = (*m.mutable_file_deploys())["a"];
       deploy.set_dest_path("x");
       deploy.set_unarchive(true);
     })},
    {"same map key twice keeps the later value", "42 06 0A 01 6B 12 01 31 42 06 0A 01 6B 12 01 32",
     make<v1::AgentAction>([](auto& m) { (*m.mutable_metadata())["k"] = "2"; })},
    {"same map key twice replaces the whole message value",
     "1A 08 0A 01 61 12 03 0A 01 78 1A 07 0A 01 61 12 02 18 01",
     make<v1::Bundle>([](auto& m) { (*m.mutable_file_deploys())["a"].set_unarchive(true); })},
    {"one-of given two members keeps the last", "1A 00 22 00",
     make<v1::Metric>([](auto& m) { m.mutable_counter(); })},
    {"envelope given two members keeps the last", "32 00 1A 00",
     make<v1::TunnelServerToAgent>([](auto& m) { m.mutable_noop_request(); })},
    {"one-of member given twice is merged", "52 02 08 03 52 03 12 01 7B",
     make<v1::TunnelServerToAgent>([](auto& m) {
       // Both fields are set because the repeated one-of member merges with its earlier occurrence
       // instead of replacing it.
       auto* reset = m.mutable_redfish_reset_request();
       reset->set_reset_type(v1::RtGracefulRestart);
       reset->set_oem_json("{");
     })},
    {"gauge given twice holds the later value",
     "1A 09 09 00 00 00 00 00 00 F0 3F 1A 09 09 00 00 00 00 00 00 00 40",
     make<v1::Metric>([](auto& m) { m.mutable_gauge()->set_value(2.0); })},
    {"packed and unpacked numbers both append", "0A 02 08 50 08 07",
     make<v1::I2cFindComponentsResponse>([](auto& m) {
       // The numbers are expected in wire order, with the packed run and the lone value appended
       // one after another.
       m.add_addresses(8);
       m.add_addresses(0x50);
       m.add_addresses(7);
     })},
    {"bytes are taken as they are", "12 02 FF 00",
     make<v1::RunLambdaRequest>([](auto& m) { m.set_event_json(std::string("\xFF\0", 2)); })},
    {"unknown fields of every wire type",
     "20 96 01 0A 01 61 29 01 02 03 04 05 06 07 08 32 02 AB CD 3B 08 01 12 00 3B 3C 3C 45 01 02 03 04",
     make<v1::FileInfo>([](auto& m) { m.set_id("a"); })},
    {"unused numbers of a configuration", "28 01 62 01 7A 0A 01 69 4A 06 10 01 1A 02 61 62",
     make<v1::Config>([](auto& m) {
       // The expected message holds only the id and a present but empty fan.
       m.set_id("i");
       m.mutable_fan();
     })},
    {"unknown tag inside memory summary", "62 04 08 05 10 08",
     make<v1::ComputerSystem>([](auto& m) { m.mutable_memory_summary()->set_total_system_memory_gib(8); })},
    {"unknown tag of the envelope and inside a payload", "72 01 00 1A 02 28 01",
     make<v1::TunnelServerToAgent>([](auto& m) { m.mutable_noop_request(); })},
    {"unknown fields in an empty response", "0A 03 61 62 63 10 01", make<v1::Empty>()},
    {"file info response without file info", "", make<v1::GetFileInfoResponse>()},
};

// Parameterised over accept_cases; PrintTo gives each instance its case label.
class Accept : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(Accept, DecodesToTheExpectedMessage) {
  const auto& c = GetParam();
  // empty_like yields an empty message of the same type as want, so one test body serves every
  // message type in the table.
  auto want = c.want();
  auto got = empty_like(*want);
  // Decoding into that empty message checks the decoder for the case's own type, not a fixed one.
  auto result = decode(from_hex(c.hex), *got);
  ASSERT_TRUE(result.has_value()) << c.what << ": " << result.error().to_string();
  std::string report;
  // same_values fills report with the differing fields, which is printed when the comparison
  // fails.
  EXPECT_TRUE(same_values(*got, *want, &report)) << c.what << "\n" << report;
  // What was decoded encodes as the message it equals: unknown fields and repeated keys are gone.
  EXPECT_EQ(to_hex(encode(*got)), to_hex(encode(*want))) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, Accept, ::testing::ValuesIn(accept_cases));

// Builds depth start-group tags followed by as many end-group tags, so the groups nest depth
// levels deep.
std::string nested_groups(int depth) {
  // Field 4 of FileInfo is unknown: start group 0x23, end group 0x24.
  return std::string(static_cast<std::size_t>(depth), '\x23') + std::string(static_cast<std::size_t>(depth), '\x24');
}

TEST(Decode, SkipsUnknownGroupsNestedUpToTheBudget) {
  // Depths 1, 50 and 100 must all be skipped, and the known field after the groups must still be
  // read.
  for (int depth : {1, 50, 100}) {
    auto result = decode_as<v1::FileInfo>(nested_groups(depth) + from_hex("0A 01 61"));
    ASSERT_TRUE(result.has_value()) << depth << ": " << result.error().to_string();
    EXPECT_EQ(result->id(), "a");
  }
}

TEST(Decode, ClearsTheTargetFirst) {
  v1::FileInfo info;
  info.set_id("old");
  info.set_size(5);
  // Decoding replaces what the target held instead of merging into it, so id and size go back to
  // empty and zero while only filename comes from the input.
  ASSERT_TRUE(decode(from_hex("1A 01 6E"), info).has_value());
  EXPECT_EQ(info.id(), "");
  EXPECT_EQ(info.size(), 0u);
  EXPECT_EQ(info.filename(), "n");
}

TEST(Decode, KeepsNothingOfAFailedDecoding) {
  v1::Config config;
  config.set_id("old");
  auto result = decode(from_hex("0A 01 69 12 01 FF"), config);
  ASSERT_FALSE(result.has_value());
  // After a failed decode the target holds nothing, not even the id set before it, since it
  // encodes to no bytes.
  EXPECT_EQ(encode(config), "");
}

TEST(Decode, ManyEntriesWithTheSameKeyStayOneEntry) {
  std::string bytes;
  // 1000 entries all keyed "k", with values cycling through '0' to '9'; the last, i = 999, gives
  // '9'.
  for (int i = 0; i < 1000; ++i) bytes += from_hex("42 06 0A 01 6B 12 01") + static_cast<char>('0' + i % 10);
  auto action = decoded<v1::AgentAction>(to_hex(bytes));
  ASSERT_EQ(action.metadata_size(), 1);
  EXPECT_EQ(action.metadata().at("k"), "9");
  // Re-encoding gives one entry: each later duplicate replaced the one before it.
  EXPECT_EQ(to_hex(encode(action)), "42 06 0A 01 6B 12 01 39");
}

TEST(Decode, RepeatedKeyReplacesAcrossEntriesThatOtherFieldsSeparate) {
  // A later entry for k replaces the earlier one even with another field between them, and the
  // separate entry for j stays alongside.
  auto action = decoded<v1::AgentAction>("42 06 0A 01 6B 12 01 31 0A 01 61 42 06 0A 01 6B 12 01 32 42 03 0A 01 6A");
  EXPECT_EQ(action.metadata_size(), 2);
  EXPECT_EQ(action.metadata().at("k"), "2");
  EXPECT_EQ(action.metadata().at("j"), "");
}

TEST(Decode, DecodedMessageSurvivesProtobufsOwnParser) {
  // The same bytes read by protobuf's parser give the same message.
  const char* inputs[] = {"0A 01 61 42 06 0A 01 6B 12 01 76", "42 00", "0A 01 61 28 01"};
  for (const char* hex : inputs) {
    auto ours = decoded<v1::AgentAction>(hex);
    v1::AgentAction theirs;
    ASSERT_TRUE(theirs.ParseFromString(from_hex(hex)));
    // Both parsers must reach the same message for every input in the list.
    EXPECT_TRUE(same(ours, theirs)) << hex;
  }
}

}  // namespace
