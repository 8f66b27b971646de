/*
 * Tests station_from_oem, which reads bitscope.com.station from the Oem JSON. The key must match
 * case and the value must be a non-negative integer literal. Missing, unparsable, non-object or
 * too-deep input gives kNoOemObject. A missing key, wrong type, fraction, negative, or integer too
 * big for 64 bits gives kNoStation. An integer above 255 that still fits is echoed in "Invalid
 * station number".
 */
#include "controller/apiclient/handlers/oem_station.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace brenvo_agent::controller::apiclient::handlers {
namespace {

const api::Status kNoOemObject(api::Code::InvalidArgument,
                          "Could not find any node identifier in Oem data for the given control plane");
const api::Status kNoStation(api::Code::InvalidArgument, "Could not find any node identifier for the given control plane");

// An object holding station 7 whose member "a" opens arrays down to `levels`
// levels in all, the object counted.
std::string nested(size_t levels) {
  // The outer object counts as one level. For example, nested(3) makes two arrays:
  // {"bitscope.com":{"station":7},"a":[[]]}.
  const size_t arrays = levels - 1;
  return R"({"bitscope.com":{"station":7},"a":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
}

TEST(OemStation, ReadsANonNegativeIntegerUnderTheMakersDomain) {
  struct Case {
    std::optional<std::string> oem;
    // Either the station or the status expected as the error.
    std::expected<std::uint8_t, api::Status> station;
  };
  const std::vector<Case> cases = {
      {R"({"bitscope.com":{"station":5}})", 5},
      {R"({"other":1,"bitscope.com":{"blade":{},"station":0}})", 0},
      {R"({"bitscope.com":{"station":255}})", 255},
      {std::nullopt, std::unexpected(kNoOemObject)},
      {"", std::unexpected(kNoOemObject)},
      {"not json", std::unexpected(kNoOemObject)},
      {"[1]", std::unexpected(kNoOemObject)},
      {"5", std::unexpected(kNoOemObject)},
      {"{}", std::unexpected(kNoStation)},
      {R"({"bitscope.com":5})", std::unexpected(kNoStation)},
      {R"({"bitscope.com":{}})", std::unexpected(kNoStation)},
      {R"({"BitScope.com":{"station":5}})", std::unexpected(kNoStation)},
      {R"({"bitscope.com":{"station":5.7}})", std::unexpected(kNoStation)},
      {R"({"bitscope.com":{"station":5.0}})", std::unexpected(kNoStation)},
      {R"({"bitscope.com":{"station":-1}})", std::unexpected(kNoStation)},
      {R"({"bitscope.com":{"station":"5"}})", std::unexpected(kNoStation)},
      {R"({"bitscope.com":{"station":null}})", std::unexpected(kNoStation)},
      {R"({"bitscope.com":{"station":18446744073709551616}})", std::unexpected(kNoStation)},
      {R"({"bitscope.com":{"station":256}})",
       std::unexpected(api::Status(api::Code::InvalidArgument, "Invalid station number: 256"))},
      {R"({"bitscope.com":{"station":18446744073709551615}})",
       std::unexpected(api::Status(api::Code::InvalidArgument, "Invalid station number: 18446744073709551615"))},
      {nested(127), 7},
      {nested(128), std::unexpected(kNoOemObject)},
  };
  for (const auto& c : cases) {
    // The trace is cut to 80 characters, so the deep documents do not flood the output.
    SCOPED_TRACE(c.oem.value_or("<absent>").substr(0, 80));
    EXPECT_EQ(station_from_oem(c.oem), c.station);
  }
}

TEST(OemStation, TheObjectIsLoggedCompactButADeepDocumentNeverIsWritten) {
  test_support::LogCapture logs;
  // Spaces in the input are dropped in the logged line below.
  ASSERT_TRUE(station_from_oem(R"({ "bitscope.com" : { "station" : 6 } })"));
  // Two million levels: writing them out would recurse two million deep.
  EXPECT_EQ(station_from_oem(nested(2'000'000)), std::unexpected(kNoOemObject));
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Debug);
  // The target is the reset handler's, not this function's own name.
  EXPECT_EQ(records[0].target, "brenvo_agent::controller::apiclient::handle_redfish_reset_request");
  EXPECT_EQ(records[0].message, R"(Oem: {"bitscope.com":{"station":6}})");
}

}  // namespace
}  // namespace brenvo_agent::controller::apiclient::handlers
