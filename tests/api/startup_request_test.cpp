/*
 * Tests create_startup_request in two forms. The builder takes an optional agent id and a
 * SystemInfo of callbacks. The other form reads the agent id from the current config in a ConfigDb
 * and then calls the builder. FakeMachine supplies each answer the builder asks for, or an error
 * in its place. The expected request fields and the non-trace log lines are checked separately for
 * each log target.
 */
#include "api/startup_request.hpp"

#include <gtest/gtest.h>

#include "api/startup_request_builder.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace brenvo_agent::api {
namespace {

namespace v1 = ::brenvo::agent::v1;
using test_support::LogCapture;
using platform::LinkAddress;
using platform::MacAddress;
using platform::SystemInfo;

// The builder logs under its own target and the ConfigDb form under kTarget, so each test compares
// the lines of the two targets separately.
constexpr const char* kBuilderTarget = "brenvo_agent::controller::apiclient::create_startup_request";
constexpr const char* kTarget = "brenvo_agent::controller::apiclient";

constexpr MacAddress kPi{0xDC, 0xA6, 0x32, 0x0A, 0x1B, 0x2C};
constexpr MacAddress kZero{};
constexpr MacAddress kUsb{0x02, 0x00, 0x5e, 0x10, 0xff, 0x01};

// A machine described by its answers.
struct FakeMachine {
  std::expected<std::string, util::IoError> host = "pi";
  std::expected<std::vector<LinkAddress>, util::IoError> links = std::vector<LinkAddress>{};
  std::optional<util::IoError> name_lookup_error;
  std::optional<std::string> outward;

  SystemInfo info() const {
    // The lambdas capture a copy, so the SystemInfo stays valid after a temporary FakeMachine, as
    // in FakeMachine{}.info(), is destroyed.
    FakeMachine m = *this;
    return SystemInfo{
        [m] { return m.host; },
        [m] { return m.links; },
        [m](const MacAddress& mac) -> std::expected<std::optional<std::string>, util::IoError> {
          if (m.name_lookup_error) return std::unexpected(*m.name_lookup_error);
          // The first link with a matching MAC wins, so a MAC shared by two links always resolves
          // to the earlier name.
          for (const auto& link : *m.links) {
            if (link.mac == mac) return link.interface_name;
          }
          return std::nullopt;
        },
        [m] { return m.outward; },
    };
  }
};

struct Expected {
  std::string host_name;
  std::vector<std::string> ip_addresses;
  std::vector<std::string> mac_addresses;
  std::map<std::string, std::string> interfaces;
  std::vector<std::pair<log::Level, std::string>> log;  // besides the trace line
};

std::vector<std::string> list(const google::protobuf::RepeatedPtrField<std::string>& field) {
  return {field.begin(), field.end()};
}

std::vector<std::pair<log::Level, std::string>> lines_of(const LogCapture& capture, const std::string& target) {
  std::vector<std::pair<log::Level, std::string>> out;
  for (const auto& record : capture.records()) {
    // Trace lines are dropped because every call logs one; the one expected here is checked
    // separately.
    if (record.target == target && record.level != log::Level::Trace) out.emplace_back(record.level, record.message);
  }
  return out;
}

TEST(CreateStartupRequestBuilder, FieldsFollowWhatTheMachineTells) {
  const util::IoError denied{13, "Permission denied"};
  struct Case {
    std::string name;
    FakeMachine machine;
    Expected expected;
  };
  // "pi.local.lan" keeps only the text before the first dot, and ".hidden" leaves "". The MAC list
  // has one uppercase, colon-separated entry for each link, duplicates and the zero loopback
  // included. The interface map is keyed by the name looked up for each MAC, so kPi finds "eth0"
  // both times and "wlan0" never appears. A failed lookup warns once per MAC and leaves the map
  // empty.
  const std::vector<Case> cases = {
      {"dotted host, duplicate MAC, loopback",
       {"pi.local.lan",
        std::vector<LinkAddress>{{"lo", kZero}, {"eth0", kPi}, {"wlan0", kPi}, {"usb0", kUsb}},
        std::nullopt,
        "192.168.1.10"},
       {"pi",
        {"192.168.1.10"},
        {"00:00:00:00:00:00", "DC:A6:32:0A:1B:2C", "DC:A6:32:0A:1B:2C", "02:00:5E:10:FF:01"},
        {{"lo", "00:00:00:00:00:00"}, {"eth0", "DC:A6:32:0A:1B:2C"}, {"usb0", "02:00:5E:10:FF:01"}},
        {}}},
      {"host beginning with a dot", {".hidden", {}, std::nullopt, std::nullopt}, {"", {}, {}, {}, {}}},
      {"host without a dot", {"edge-7", {}, std::nullopt, std::nullopt}, {"edge-7", {}, {}, {}, {}}},
      {"host name not UTF-8",
       {std::string("pi\xff"), {}, std::nullopt, std::nullopt},
       {"", {}, {}, {}, {{log::Level::Warn, "Failed looking up hostname"}}}},
      {"host name unavailable",
       {std::unexpected(denied), {}, std::nullopt, std::nullopt},
       {"", {}, {}, {}, {{log::Level::Warn, "Failed looking up hostname: " + denied.debug()}}}},
      {"interface list unreadable",
       {"pi", std::unexpected(denied), std::nullopt, std::nullopt},
       {"pi", {}, {}, {}, {{log::Level::Warn, "Failed looking up MAC addresses: " + denied.debug()}}}},
      {"interface name look-up fails",
       {"pi", std::vector<LinkAddress>{{"eth0", kPi}, {"usb0", kUsb}}, denied, std::nullopt},
       {"pi",
        {},
        {"DC:A6:32:0A:1B:2C", "02:00:5E:10:FF:01"},
        {},
        {{log::Level::Warn, "Failed looking up interface for MAC addresses: " + denied.debug()},
         {log::Level::Warn, "Failed looking up interface for MAC addresses: " + denied.debug()}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const auto request = create_startup_request(std::nullopt, c.machine.info());
    EXPECT_EQ(request.agent_id(), "");
    EXPECT_EQ(request.spare_text_2(), "");
    EXPECT_EQ(request.host_name(), c.expected.host_name);
    EXPECT_EQ(request.spare_text_4(), "");
    EXPECT_EQ(list(request.ip_addresses()), c.expected.ip_addresses);
    EXPECT_EQ(list(request.mac_addresses()), c.expected.mac_addresses);
    const std::map<std::string, std::string> interfaces(request.interface_mac_addresses().begin(),
                                                         request.interface_mac_addresses().end());
    EXPECT_EQ(interfaces, c.expected.interfaces);
    // The architecture is not taken from FakeMachine, so it is the same in every case.
    EXPECT_EQ(request.architecture(), "aarch64");
    EXPECT_EQ(lines_of(log, kBuilderTarget), c.expected.log);
    EXPECT_TRUE(log.contains(log::Level::Trace, "create_startup_request()"));
  }
}

TEST(CreateStartupRequestBuilder, AGivenAgentIdIsLoggedAndSet) {
  LogCapture log;
  const auto request = create_startup_request(std::optional<std::string>("agent-9"), FakeMachine{}.info());
  EXPECT_EQ(request.agent_id(), "agent-9");
  EXPECT_EQ(lines_of(log, kBuilderTarget),
            (std::vector<std::pair<log::Level, std::string>>{{log::Level::Debug, "Using agent id agent-9"}}));
}

class CreateStartupRequest : public ::testing::Test {
 protected:
  CreateStartupRequest() {
    // Each test opens a fresh database in its own temporary directory.
    auto db = configdb::ConfigDb::open(dir_ / "config.db");
    EXPECT_TRUE(db) << db.error().to_string();
    db_ = *db;
  }
  test_support::TempDir dir_;
  std::shared_ptr<configdb::ConfigDb> db_;
};

// With no current config id there is no agent id to pass on, so the builder logs nothing under its
// target.
TEST_F(CreateStartupRequest, WithoutCurrentConfigTheAgentIdIsEmpty) {
  LogCapture log;
  const auto request = create_startup_request(*db_, FakeMachine{}.info());
  EXPECT_EQ(request.agent_id(), "");
  EXPECT_EQ(lines_of(log, kTarget),
            (std::vector<std::pair<log::Level, std::string>>{
                {log::Level::Debug, "Cannot set agent id in startup request because no current config exists yet"}}));
  EXPECT_TRUE(lines_of(log, kBuilderTarget).empty());
}

TEST_F(CreateStartupRequest, TheCurrentConfigsAgentIdIsUsedAndLoggedByBothSteps) {
  v1::Config config;
  config.set_id("config-1");
  config.set_agent_id("agent-1");
  // The agent id comes from the stored config whose id is recorded as current, so both steps are
  // needed.
  ASSERT_TRUE(db_->store_desired_config(config));
  ASSERT_TRUE(db_->store_current_config_id("config-1"));
  LogCapture log;
  const auto request = create_startup_request(*db_, FakeMachine{}.info());
  EXPECT_EQ(request.agent_id(), "agent-1");
  const std::vector<std::pair<log::Level, std::string>> used = {{log::Level::Debug, "Using agent id agent-1"}};
  EXPECT_EQ(lines_of(log, kTarget), used);
  EXPECT_EQ(lines_of(log, kBuilderTarget), used);
}

}  // namespace
}  // namespace brenvo_agent::api
