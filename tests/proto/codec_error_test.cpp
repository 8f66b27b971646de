// Every way a decoding fails, with the exact text callers log and send on.
#include <gtest/gtest.h>

#include "proto/codec.hpp"
#include "proto/messages.hpp"
#include "proto/hex.hpp"
#include "proto/message_case.hpp"

namespace v1 = brenvo::agent::v1;
using namespace brenvo_agent::proto;
using namespace brenvo_agent::proto::test;

namespace {

struct ErrorCase {
  const char* what;
  std::string bytes;
  MakeMessage type;
  const char* text;  // after "failed to decode Protobuf message: "
};

// Names the case in test listings (instead of the struct's raw bytes).
void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.what; }

std::string hex(const char* h) { return from_hex(h); }

std::string groups(int depth) {
  // Field 4 of FileInfo is unknown: start group 0x23, end group 0x24.
  return std::string(static_cast<std::size_t>(depth), '\x23') + std::string(static_cast<std::size_t>(depth), '\x24');
}

const ErrorCase error_cases[] = {
    // Keys.
    {"field number 0", hex("00"), make<v1::FileInfo>(), "invalid tag value: 0"},
    {"field number 0, length-delimited", hex("02 00"), make<v1::FileInfo>(), "invalid tag value: 0"},
    {"wire type 6", hex("0E"), make<v1::FileInfo>(), "invalid wire type value: 6"},
    {"wire type 7", hex("0F"), make<v1::FileInfo>(), "invalid wire type value: 7"},
    {"wire type is checked before the field number", hex("06"), make<v1::FileInfo>(), "invalid wire type value: 6"},
    {"key above 32 bits", hex("80 80 80 80 10"), make<v1::FileInfo>(), "invalid key value: 4294967296"},
    {"key error inside a nested message names only the enclosing field", hex("0A 01 00"),
     make<v1::GetFileInfoResponse>(), "GetFileInfoResponse.file_info: invalid tag value: 0"},

    // Varints and lengths.
    {"key cut off", hex("80"), make<v1::FileInfo>(), "invalid varint"},
    {"value cut off", hex("10"), make<v1::FileInfo>(), "FileInfo.size: invalid varint"},
    {"value cut off inside", hex("10 FF"), make<v1::FileInfo>(), "FileInfo.size: invalid varint"},
    {"varint of eleven bytes", hex("10 80 80 80 80 80 80 80 80 80 80 01"), make<v1::FileInfo>(),
     "FileInfo.size: invalid varint"},
    {"varint beyond 64 bits", hex("10 FF FF FF FF FF FF FF FF FF 02"), make<v1::FileInfo>(),
     "FileInfo.size: invalid varint"},
    {"length one byte longer than the input", hex("0A 02 61"), make<v1::FileInfo>(), "FileInfo.id: buffer underflow"},
    {"float cut off", hex("0D 00 00 48"), make<v1::FanThreshold>(), "FanThreshold.temp_c: buffer underflow"},
    {"double cut off", hex("09 00"), make<v1::MetricGauge>(), "MetricGauge.value: buffer underflow"},
    {"nested field runs past the nested length", hex("4A 01 2A 01 70"), make<v1::Config>(),
     "Config.fan: delimited length exceeded"},
    {"nested length longer than the input", hex("4A 05 08 01"), make<v1::Config>(), "Config.fan: buffer underflow"},
    {"packed list runs past its length", hex("0A 01 AC 02"), make<v1::I2cFindComponentsResponse>(),
     "I2cFindComponentsResponse.addresses: delimited length exceeded"},
    {"unknown field longer than the input", hex("22 05 61"), make<v1::FileInfo>(), "buffer underflow"},
    {"unknown field longer than the input, nested", hex("0A 03 22 05 61"), make<v1::GetFileInfoResponse>(),
     "GetFileInfoResponse.file_info: buffer underflow"},
    {"unknown fixed64 cut off", hex("21 00 00"), make<v1::FileInfo>(), "buffer underflow"},

    // Groups and nesting.
    {"end group on its own", hex("24"), make<v1::FileInfo>(), "unexpected end group tag"},
    {"end group of another field", hex("23 2C"), make<v1::FileInfo>(), "unexpected end group tag"},
    {"group never ended", hex("23 08 01"), make<v1::FileInfo>(), "invalid varint"},
    {"101 nested groups", groups(101), make<v1::FileInfo>(), "recursion limit reached"},
    {"a field inside the 100th nested group", groups(100).insert(100, hex("08 01")), make<v1::FileInfo>(),
     "recursion limit reached"},
    {"nested groups inside a nested message", hex("0A CA 01") + groups(101), make<v1::GetFileInfoResponse>(),
     "GetFileInfoResponse.file_info: recursion limit reached"},

    // Wire types of known fields.
    {"text with wire type 0", hex("08 01"), make<v1::StartupResponse>(),
     "StartupResponse.config_id: invalid wire type: Varint (expected LengthDelimited)"},
    {"text with a start group", hex("0B"), make<v1::StartupResponse>(),
     "StartupResponse.config_id: invalid wire type: StartGroup (expected LengthDelimited)"},
    {"text with an end group", hex("0C"), make<v1::StartupResponse>(),
     "StartupResponse.config_id: invalid wire type: EndGroup (expected LengthDelimited)"},
    {"number with wire type 2", hex("0A 00"), make<v1::Status>(),
     "Status.code: invalid wire type: LengthDelimited (expected Varint)"},
    {"float with wire type 1", hex("09 00 00 00 00 00 00 00 00"), make<v1::FanThreshold>(),
     "FanThreshold.temp_c: invalid wire type: SixtyFourBit (expected ThirtyTwoBit)"},
    {"double with wire type 5", hex("0D 00 00 00 00"), make<v1::MetricGauge>(),
     "MetricGauge.value: invalid wire type: ThirtyTwoBit (expected SixtyFourBit)"},
    {"packed number list with wire type 1", hex("09 00 00 00 00 00 00 00 00"), make<v1::I2cFindComponentsResponse>(),
     "I2cFindComponentsResponse.addresses: invalid wire type: SixtyFourBit (expected Varint)"},
    {"one-of member with wire type 1", hex("19 00 00 00 00 00 00 00 00"), make<v1::Metric>(),
     "Metric.metric: invalid wire type: SixtyFourBit (expected LengthDelimited)"},
    {"envelope member with wire type 0", hex("18 00"), make<v1::TunnelServerToAgent>(),
     "TunnelServerToAgent.message_type: invalid wire type: Varint (expected LengthDelimited)"},
    {"envelope id with wire type 2", hex("0A 00"), make<v1::TunnelServerToAgent>(),
     "TunnelServerToAgent.id: invalid wire type: LengthDelimited (expected Varint)"},
    {"envelope reply id with wire type 1", hex("11 00 00 00 00 00 00 00 00"), make<v1::TunnelServerToAgent>(),
     "TunnelServerToAgent.response_to_id: invalid wire type: SixtyFourBit (expected Varint)"},
    {"summary number with wire type 2", hex("62 02 12 00"), make<v1::ComputerSystem>(),
     "MemorySummary.total_system_memory_gib: ComputerSystem.memory_summary: invalid wire type: LengthDelimited "
     "(expected Varint)"},
    {"bucket bound as a varint", hex("22 06 3A 04 1A 02 10 00"), make<v1::MetricFamily>(),
     "MetricBucket.upper_bound: MetricHistogram.bucket: Metric.metric: MetricFamily.metrics: invalid wire type: "
     "Varint (expected SixtyFourBit)"},

    // Map entries: named only by the map field that holds them.
    {"map key with wire type 0", hex("42 02 08 01"), make<v1::AgentAction>(),
     "AgentAction.metadata: invalid wire type: Varint (expected LengthDelimited)"},
    {"map text value with wire type 0", hex("42 02 10 01"), make<v1::AgentAction>(),
     "AgentAction.metadata: invalid wire type: Varint (expected LengthDelimited)"},
    {"map message value with wire type 0", hex("1A 02 10 01"), make<v1::Bundle>(),
     "Bundle.file_deploys: invalid wire type: Varint (expected LengthDelimited)"},
    {"map key not UTF-8", hex("1A 03 0A 01 FF"), make<v1::ServiceInstance>(),
     "ServiceInstance.metadata: invalid string value: data is not UTF-8 encoded"},
    {"map value not UTF-8", hex("42 03 12 01 FF"), make<v1::AgentAction>(),
     "AgentAction.metadata: invalid string value: data is not UTF-8 encoded"},
    {"map entry runs past its length", hex("42 01 0A 01 6B"), make<v1::AgentAction>(),
     "AgentAction.metadata: delimited length exceeded"},
    {"bad text inside a map message value", hex("6A 07 1A 05 12 03 0A 01 FF"), make<v1::Config>(),
     "FileDeploy.dest_path: Bundle.file_deploys: Config.bundles: invalid string value: data is not UTF-8 encoded"},

    // Texts.
    {"file name not UTF-8", hex("0A 03 1A 01 FF"), make<v1::GetFileInfoResponse>(),
     "FileInfo.filename: GetFileInfoResponse.file_info: invalid string value: data is not UTF-8 encoded"},
    {"overlong encoding in a type URL", hex("42 06 1A 04 0A 02 C0 80"), make<v1::TunnelServerToAgent>(),
     "Any.type_url: Status.details: TunnelServerToAgent.message_type: invalid string value: data is not UTF-8 "
     "encoded"},
    {"surrogate code point", hex("52 03 ED A0 80"), make<v1::ComputerSystem>(),
     "ComputerSystem.uuid: invalid string value: data is not UTF-8 encoded"},
    {"code point above U+10FFFF", hex("0A 04 F4 90 80 80"), make<v1::StartupResponse>(),
     "StartupResponse.config_id: invalid string value: data is not UTF-8 encoded"},
    {"truncated sequence", hex("0A 02 61 E2"), make<v1::Config>(),
     "Config.id: invalid string value: data is not UTF-8 encoded"},
    {"bad text in a tunnel payload", hex("32 03 0A 01 FF"), make<v1::TunnelServerToAgent>(),
     "ConfigChangedEvent.config_id: TunnelServerToAgent.message_type: invalid string value: data is not UTF-8 "
     "encoded"},
    {"bad text in a list", hex("52 01 61 52 01 FF"), make<v1::Config>(),
     "Config.file_ids: invalid string value: data is not UTF-8 encoded"},
};

class DecodeFailure : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(DecodeFailure, ReportsTheExactText) {
  const auto& c = GetParam();
  auto message = c.type();
  auto result = decode(c.bytes, *message);
  ASSERT_FALSE(result.has_value()) << c.what;
  EXPECT_EQ(result.error().to_string(), std::string("failed to decode Protobuf message: ") + c.text) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodeFailure, ::testing::ValuesIn(error_cases));

TEST(DecodeError, DebugFormShowsDescriptionAndPath) {
  auto result = decode_as<v1::GetFileInfoResponse>(from_hex("0A 03 1A 01 FF"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().debug(),
            "DecodeError { description: \"invalid string value: data is not UTF-8 encoded\", stack: "
            "[(\"FileInfo\", \"filename\"), (\"GetFileInfoResponse\", \"file_info\")] }");
  auto top = decode_as<v1::FileInfo>(from_hex("00"));
  ASSERT_FALSE(top.has_value());
  EXPECT_EQ(top.error().debug(), "DecodeError { description: \"invalid tag value: 0\", stack: [] }");
}

}  // namespace
