// The tunnel's computer-system, configuration-change and reset requests on a
// machine whose serial0 is the fake blade controller.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controller/apiclient/tunnel_machine.hpp"
#include "proto/computer_system.hpp"
#include "redfish/default_computer_system_resolver.hpp"
#include "support/fake_blade_controller.hpp"
#include "support/loop_bound.hpp"
#include "support/skip.hpp"

namespace brenvo_agent::controller::apiclient {

namespace v1 = ::brenvo::agent::v1;
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test_support::FakeBladeController;
using Command = FakeBladeController::Command;
using Fault = FakeBladeController::Fault;
using PowerRequest = FakeBladeController::PowerRequest;
using Case = v1::TunnelAgentToServer::MessageTypeCase;

constexpr const char* kBladeChassis = "c0lrpqun8s3m99789sgg";
const std::string kUuidPrefix = "0c9a3b1e-5f2d-4d6a-9e7b-0000000000";
const std::string kBladeExchange = "==[ 4]{#}#[ 6]{#}[ 7]{#}#";  // open_bmc, then the resolver
const std::string kMergeFailed = "Failed merging BitScope fields into redfish computer system: ";

// A few tries: one late echo is rare even under load; every try failing is a fault.
constexpr int kAttemptsForALateEcho = 3;

class BladeTunnel : public TunnelMachine {
 protected:
  void SetUp() override {
    ASSERT_FALSE(blade_->path().empty());
    BRENVO_SKIP_IF(blade_->termios2_unavailable());
    fs::create_directories(env_.paths.dev);
    plug();
    std::ofstream(env_.paths.devicetree / "model") << "Raspberry Pi 4 Model B Rev 1.4\0"s;
    std::ofstream(env_.paths.devicetree / "serial-number") << "10000000abcdef01\0"s;
  }
  ~BladeTunnel() override { stop(); }  // before the fake goes

  void plug() {
    fs::remove(env_.paths.dev / "serial0");
    fs::create_symlink(blade_->path(), env_.paths.dev / "serial0");
  }
  void make_chassis_current(const std::string& chassis) {
    v1::Config config;
    config.set_id("config-" + std::to_string(++configs_));
    config.set_agent_id("agent-7");
    config.set_chassis_type_id(chassis);
    store_.make_current(config);
  }
  v1::ComputerSystem host() const {
    auto system = redfish::DefaultComputerSystemResolver(env_.paths, env_.system).collect();
    EXPECT_TRUE(system);
    return system.value_or(v1::ComputerSystem());
  }
  // The host with station 5 of the fake laid over it, on the blade chassis.
  v1::ComputerSystem merged() const {
    auto system = host();
    system.set_uuid(kUuidPrefix + "05");
    system.set_oem_json(R"({"bitscope.com":{"blade":{"stations":[4,5,6,7],"uuids":[")" + kUuidPrefix + R"(04",")" +
                        kUuidPrefix + R"(05",")" + kUuidPrefix + R"(06",")" + kUuidPrefix + R"(07"]},"station":5}})");
    system.mutable_actions(0)->add_allowable_values("ForceOff");
    system.mutable_actions(0)->add_allowable_values("On");
    return system;
  }

  // A fresh fake on serial0, with a line of its own: nothing left of an exchange
  // that ended early (a late echo, a half-parsed command) reaches the next one.
  void replace_blade() {
    blade_ = std::make_unique<FakeBladeController>();
    ASSERT_FALSE(blade_->path().empty());
    plug();
  }

  // Waits (a bound far above what the fake needs) until the fake has read `wire`
  // from the line; it reads on a thread of its own, maybe after the agent replied.
  bool wait_for_wire(const std::string& wire) const {
    for (test_support::LoopBound bound(1000, std::chrono::seconds(1)); bound.next();) {
      if (blade_->received() == wire) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return blade_->received() == wire;
  }

  // Whether an error logged after the first `from` records is the script's failed
  // echo check: the agent waits 50 ms for each echo, and on a loaded machine the
  // fake's echo can come later. Such an exchange is sent again, to a fresh fake.
  bool echo_failed_since(size_t from) const {
    const auto records = logs_.records();
    for (size_t i = from; i < records.size(); ++i) {
      if (records[i].level == log::Level::Error && records[i].message.find("assertion failed!") != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // Sends `message` and gives the reply, the agent's `next`-th message (`next` then
  // counts on). When a failed echo check was logged meanwhile, the message goes again
  // to a fresh fake, which `prepare` readies as it readied the first.
  v1::TunnelAgentToServer exchange_with_station(
      test_support::TunnelStream& stream, const v1::TunnelServerToAgent& message, size_t& next,
      const std::function<void()>& prepare = [] {}) {
    v1::TunnelAgentToServer reply;
    for (int attempt = 0; attempt < kAttemptsForALateEcho; ++attempt) {
      if (attempt > 0) replace_blade();
      prepare();
      const size_t records_before = logs_.records().size();
      reply = exchange(stream, message, next++);
      if (!echo_failed_since(records_before)) break;
    }
    return reply;
  }

  std::unique_ptr<FakeBladeController> blade_ = std::make_unique<FakeBladeController>();

 private:
  int configs_ = 0;
};

v1::TunnelServerToAgent computer_system_request(uint64_t id) {
  v1::TunnelServerToAgent message;
  message.set_id(id);
  message.mutable_get_redfish_computer_system_request();
  return message;
}

TEST_F(BladeTunnel, ComputerSystemRequestsAnswerWithTheStationLaidOverTheHost) {
  struct Row {
    const char* what;
    std::function<void()> arrange;
    std::string wire;
    bool station;            // the merged view, else the host's alone
    bool unlocks;            // "Successfully unlocked the BMC" is logged
    std::string error_line;  // the start of the merge failure's line, if any
  };
  const std::vector<Row> rows = {
      {"answering", [] {}, kBladeExchange, true, false, ""},
      {"locked: unlocked, same view", [this] { blade_->lock(); }, "=PaxRivol=" + kBladeExchange.substr(1), true, true,
       ""},
      {"no device: the host's view", [this] { fs::remove(env_.paths.dev / "serial0"); }, "", false, false,
       kMergeFailed + "RuntimeError(\""},
  };
  make_chassis_current(kBladeChassis);
  start();
  auto stream = tunnel();
  ASSERT_TRUE(stream);
  size_t next = 1;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    size_t errors_before = 0;
    size_t unlocked_before = 0;
    const auto reply = exchange_with_station(*stream, computer_system_request(10 + next), next, [&] {
      blade_->clear_received();
      row.arrange();
      errors_before = count_logs(log::Level::Error, kMergeFailed);
      unlocked_before = count_logs(log::Level::Info, "Successfully unlocked the BMC");
    });
    ASSERT_EQ(reply.message_type_case(), Case::kGetRedfishComputerSystemResponse);
    const auto& system = reply.get_redfish_computer_system_response().computer_system();
    EXPECT_TRUE(proto::computer_system_eq(system, row.station ? merged() : host())) << system.DebugString();
    EXPECT_TRUE(proto::computer_system_eq(store_.db().find_last_redfish_computer_system().value(), system));
    EXPECT_EQ(blade_->received(), row.wire);
    EXPECT_EQ(count_logs(log::Level::Info, "Successfully unlocked the BMC"), unlocked_before + (row.unlocks ? 1 : 0));
    EXPECT_EQ(count_logs(log::Level::Error, kMergeFailed), errors_before + (row.error_line.empty() ? 0 : 1));
    if (!row.error_line.empty()) {
      EXPECT_TRUE(wait_for_log(log::Level::Error, row.error_line)) << "the failure in its debug form";
    }
  }
  for (const auto& r : logs_.records()) {
    if (r.message.starts_with("Successfully unlocked")) {
      EXPECT_EQ(r.target, "brenvo_agent::controller::hardware::bitscope");
    }
    if (r.message.starts_with(kMergeFailed)) {
      EXPECT_EQ(r.target, "brenvo_agent::controller::apiclient::handle_get_redfish_computer_system_request");
    }
  }
}

TEST_F(BladeTunnel, AConfigurationChangeRepliesOnlyWhenTheViewChanged) {
  make_chassis_current(kBladeChassis);
  v1::Config stored;
  stored.set_id("config-9");
  ASSERT_TRUE(store_.db().store_desired_config(stored));
  start();
  auto stream = tunnel();
  ASSERT_TRUE(stream);
  v1::TunnelServerToAgent change;
  change.set_id(4);
  change.mutable_config_changed_event()->set_config_id("config-9");
  size_t next = 1;  // the index of the agent's next message
  const auto first = exchange_with_station(*stream, change, next);
  ASSERT_EQ(first.message_type_case(), Case::kGetRedfishComputerSystemResponse);
  EXPECT_TRUE(proto::computer_system_eq(first.get_redfish_computer_system_response().computer_system(), merged()));

  size_t received_before = 0;
  for (int attempt = 0; attempt < kAttemptsForALateEcho; ++attempt) {
    if (attempt > 0) {
      // The failed exchange changed the view to the host's, and that change was
      // answered before the no-op: the station's view comes back first.
      ASSERT_TRUE(stream->wait_for_messages(next + 1));
      ++next;
      replace_blade();
      ASSERT_EQ(exchange_with_station(*stream, change, next).message_type_case(),
                Case::kGetRedfishComputerSystemResponse);
    }
    blade_->clear_received();
    const size_t records_before = logs_.records().size();
    received_before = next;
    stream->send(change);
    const auto reply = exchange(*stream, noop(5), next++);
    if (echo_failed_since(records_before)) continue;
    EXPECT_EQ(reply.response_to_id(), 5u) << "the unchanged view got no reply";
    break;
  }
  EXPECT_EQ(stream->received().size(), received_before + 1) << "the unchanged view got no reply";
  EXPECT_EQ(blade_->received(), kBladeExchange) << "the station was asked again";
}

v1::TunnelServerToAgent reset(v1::ResetType type, const std::optional<std::string>& oem) {
  v1::TunnelServerToAgent message;
  message.mutable_redfish_reset_request()->set_reset_type(type);
  if (oem) message.mutable_redfish_reset_request()->set_oem_json(*oem);
  return message;
}

bool failed_on_an_echo(const v1::TunnelAgentToServer& reply) {
  return reply.message_type_case() == Case::kError &&
         reply.error().message().find("assertion failed!") != std::string::npos;
}

std::string station_oem(const std::string& station) { return R"({"bitscope.com":{"station":)" + station + "}}"; }

TEST_F(BladeTunnel, StationResets) {
  struct Row {
    const char* what;
    std::string chassis;
    v1::TunnelServerToAgent request;
    int code;             // 0: a reset response
    std::string message;  // the start of the error's message
    std::string wire;
    std::vector<PowerRequest> powered;
    std::string error_line = {};
    std::function<void()> arrange = {};
  };
  const std::string no_oem = "Could not find any node identifier in Oem data for the given control plane";
  const std::string no_station = "Could not find any node identifier for the given control plane";
  // A million levels, under the tunnel's message limit.
  const std::string deep = R"({"a":)" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}";
  const std::vector<Row> rows = {
      {"on", kBladeChassis, reset(v1::RtOn, station_oem("6")), 0, "", "[ 6]{/}", {{6, true}}},
      {"off", "bvnp0sb59vtsoshgh7sg", reset(v1::RtForceOff, station_oem("6")), 0, "", "[ 6]{\\}", {{6, false}}},
      {"on, two hex digits", "c0lrp66n8s3m99789seg", reset(v1::RtOn, station_oem("26")), 0, "", "[1a]{/}",
       {{26, true}}},
      {"off, the last station", "c0lrpaun8s3m99789sfg", reset(v1::RtForceOff, station_oem("255")), 0, "", "[ff]{\\}",
       {{255, false}}},
      {"station above 255", kBladeChassis, reset(v1::RtOn, station_oem("257")), 3, "Invalid station number: 257", "",
       {}},
      {"not a blade chassis", "c5d549vqrh9ga1fc4ddg", reset(v1::RtOn, station_oem("6")), 12, "Unsupported reset type",
       "", {}},
      {"no Oem data", kBladeChassis, reset(v1::RtOn, std::nullopt), 3, no_oem, "", {}},
      {"no station", kBladeChassis, reset(v1::RtForceOff, R"({"bitscope.com":{}})"), 3, no_station, "", {}},
      {"a station that is not an integer", kBladeChassis, reset(v1::RtOn, station_oem("5.7")), 3, no_station, "", {}},
      {"Oem data nested a million deep", kBladeChassis, reset(v1::RtOn, deep), 3, no_oem, "", {}},
      {"no echo", kBladeChassis, reset(v1::RtOn, station_oem("6")), 13, "runtime error: brenvo.hardware.bitscope:",
       "[ 6]{/", {{6, true}}, "Error sending power on for station 6: runtime error: brenvo.hardware.bitscope:",
       [this] { blade_->set_fault(Command::Power, Fault::no_echo()); }},
  };
  make_chassis_current(kBladeChassis);
  start();
  auto stream = tunnel();
  ASSERT_TRUE(stream);
  size_t sent = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    make_chassis_current(row.chassis);
    v1::TunnelAgentToServer reply;
    size_t powered_before = 0;
    size_t errors_before = 0;
    // The agent waits 50 ms for each echo, and on a loaded machine the fake's
    // echo can come later: the script's echo check then fails the reset, or fails
    // the row that expects that failure before its last character was sent. Only
    // then is the row sent again, to a fresh fake.
    for (int attempt = 0; attempt < kAttemptsForALateEcho; ++attempt) {
      if (attempt > 0) replace_blade();
      blade_->clear_faults();
      blade_->clear_received();
      powered_before = blade_->power_requests().size();
      if (!row.error_line.empty()) errors_before = count_logs(log::Level::Error, row.error_line);
      if (row.arrange) row.arrange();
      reply = exchange(*stream, row.request, ++sent);
      if (!failed_on_an_echo(reply)) break;
      if (row.code != 0 && wait_for_wire(row.wire)) break;
    }
    if (row.code == 0) {
      EXPECT_EQ(reply.message_type_case(), Case::kRedfishResetResponse) << reply.error().message();
    } else {
      ASSERT_EQ(reply.message_type_case(), Case::kError);
      EXPECT_EQ(reply.error().code(), row.code);
      EXPECT_TRUE(reply.error().message().starts_with(row.message)) << reply.error().message();
    }
    EXPECT_EQ(blade_->received(), row.wire);
    const auto powered = blade_->power_requests();
    EXPECT_EQ(std::vector<PowerRequest>(powered.begin() + powered_before, powered.end()), row.powered);
    if (!row.error_line.empty()) {
      EXPECT_EQ(count_logs(log::Level::Error, row.error_line) - errors_before, 1u);
    }
  }
}

}  // namespace
}  // namespace brenvo_agent::controller::apiclient
