// What each tunnel request gets back, through the running tunnel task.
#include <fstream>

#include <gtest/gtest.h>

#include "controller/apiclient/tunnel_machine.hpp"
#include "controller/apiclient/handlers/redfish_reset.hpp"
#include "lua/json.hpp"
#include "metrics/registry.hpp"
#include "proto/service.hpp"
#include "support/failing_threads.hpp"

namespace brenvo_agent::controller::apiclient {

namespace v1 = ::brenvo::agent::v1;
namespace {

using test_support::Reply;
using TunnelHandlers = TunnelMachine;
using Case = v1::TunnelAgentToServer::MessageTypeCase;

// The expected reply to one request. code and message are checked only when payload is kError, and
// message need only appear somewhere in the error text.
struct Outcome {
  std::string name;
  v1::TunnelServerToAgent request;
  Case payload;               // kError for a failure
  int code = 0;               // for a failure
  std::string message = {};   // for a failure
};

// With the default event {"n":1}, the "ok" lambda replies {"n":2}.
v1::TunnelServerToAgent lambda_request(const std::string& id, const std::string& event = "{\"n\":1}") {
  v1::TunnelServerToAgent message;
  message.mutable_run_lambda_request()->set_lambda_id(id);
  message.mutable_run_lambda_request()->set_event_json(event);
  return message;
}

v1::TunnelServerToAgent reset_request(v1::ResetType type) {
  v1::TunnelServerToAgent message;
  message.mutable_redfish_reset_request()->set_reset_type(type);
  return message;
}

v1::TunnelServerToAgent scan_request(uint32_t bus) {
  v1::TunnelServerToAgent message;
  message.mutable_i2c_find_components_request()->set_bus(bus);
  return message;
}

// Builds a current config whose lambdas each reach one outcome. "typed" has a trailing space in
// its content type. "no-info" has no file info, and "escape" has the file id "../x". "absent" has
// info but no file, and "folder" names a directory. "stale" has info giving 2 bytes but a file of
// 1 byte. Only "ok" has a file whose size matches its info.
class TunnelOutcomes : public TunnelHandlers {
 protected:
  void add_lambda(v1::Config& config, const std::string& id, const std::string& file_id,
                  const std::string& type = "text/x-lua") {
    auto* lambda = config.add_lambdas();
    lambda->set_id(id);
    lambda->set_script_file_id(file_id);
    lambda->set_script_content_type(type);
  }
  // Size defaults to 0, which is used for the file infos whose file is missing, a directory or
  // rejected before it is read.
  void add_file_info(const std::string& id, std::uint32_t size = 0) {
    v1::FileInfo info;
    info.set_id(id);
    info.set_size(size);
    ASSERT_TRUE(store_.db().store_file_info(info));
  }
  void store_lambdas() {
    v1::Config config;
    config.set_id("config-1");
    config.set_agent_id("agent-7");
    add_lambda(config, "ok", "script");
    add_lambda(config, "typed", "script", "text/x-lua ");
    add_lambda(config, "no-info", "nothing-stored");
    add_lambda(config, "escape", "../x");
    add_lambda(config, "absent", "gone");
    add_lambda(config, "folder", "folder");
    add_lambda(config, "stale", "stale");
    store_.make_current(config);
    const std::string script = "{ handler = function(e, c) return { n = e.n + 1 } end }";
    for (const std::string id : {"../x", "gone", "folder"}) add_file_info(id);
    add_file_info("script", static_cast<std::uint32_t>(script.size()));
    add_file_info("stale", 2);
    // create_directories also makes download_dir itself, so the ofstreams below can create their
    // files.
    std::filesystem::create_directories(env_.paths.download_dir / "folder");
    std::ofstream(env_.paths.download_dir / "script") << script;
    std::ofstream(env_.paths.download_dir / "stale") << "x";
  }
};

TEST_F(TunnelOutcomes, EachRequestGetsItsReply) {
  store_lambdas();
  auto family = ::brenvo_agent::metrics::add_family(*registry_, "node_load1", "1m load average.",
                                                    ::brenvo_agent::metrics::MetricKind::Gauge);
  ASSERT_TRUE(family);
  // Every 7-bit address but 0x1A and 0x68 fails with ENXIO, so the scan of bus 1 must report
  // exactly those two.
  for (int address = 0; address < 128; ++address) {
    if (address != 0x1A && address != 0x68) bus_->transaction_errno[address] = ENXIO;
  }
  v1::TunnelServerToAgent collect;
  collect.mutable_collect_metrics_request();
  v1::TunnelServerToAgent system;
  system.mutable_get_redfish_computer_system_request();
  v1::TunnelServerToAgent ethernet;
  ethernet.mutable_get_redfish_ethernet_interfaces_request();

  // Order matters. exchange's third argument is the reply's place in the received messages, one
  // past i, so outcome i is checked below as received[i + 1]. For example, collect metrics is
  // received[1], the "ok" lambda is received[8] and the scan is received[17].
  const std::vector<Outcome> outcomes = {
      {"collect metrics", collect, Case::kCollectMetricsResponse},
      {"computer system", system, Case::kGetRedfishComputerSystemResponse},
      {"ethernet", ethernet, Case::kGetRedfishEthernetInterfacesResponse},
      {"graceful restart", reset_request(v1::RtGracefulRestart), Case::kRedfishResetResponse},
      {"station on", reset_request(v1::RtOn), Case::kError, 12, "Unsupported reset type"},
      {"station off", reset_request(v1::RtForceOff), Case::kError, 12, "Unsupported reset type"},
      {"nmi", reset_request(v1::RtNmi), Case::kError, 12, "Unsupported reset type"},
      {"lambda", lambda_request("ok"), Case::kRunLambdaResponse},
      {"unknown lambda", lambda_request("other"), Case::kError, 5, "No such lambda in config"},
      {"content type", lambda_request("typed"), Case::kError, 3,
       "Unsupported lambda script content type; expected: text/x-lua"},
      {"no file info", lambda_request("no-info"), Case::kError, 3, "A script is required"},
      {"escaping file id", lambda_request("escape"), Case::kError, 3, "file id \"../x\""},
      {"missing script", lambda_request("absent"), Case::kError, 5, "No such file or directory (os error 2)"},
      {"unreadable script", lambda_request("folder"), Case::kError, 2, "Is a directory (os error 21)"},
      {"script of another length", lambda_request("stale"), Case::kError, 2,
       "Script file stale holds 1 bytes, not the 2 of its file info"},
      {"event not JSON", lambda_request("ok", "{"), Case::kError, 13, "[json.exception.parse_error"},
      {"scan", scan_request(1), Case::kI2CFindComponentsResponse},
      {"bus above 255", scan_request(257), Case::kError, 3, "Invalid I2C bus number: 257"},
      {"no such bus", scan_request(2), Case::kError, 13, "No such file or directory (os error 2)"},
  };
  start();
  auto stream = tunnel();
  ASSERT_TRUE(stream);
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const auto& outcome = outcomes[i];
    SCOPED_TRACE(outcome.name);
    auto request = outcome.request;
    // Request ids 100 + i differ from the reply ids i + 1. A matching response_to_id therefore
    // proves the reply answers this very request.
    request.set_id(100 + i);
    const auto reply = exchange(*stream, request, i + 1);
    EXPECT_EQ(reply.id(), i + 1);
    EXPECT_EQ(reply.response_to_id(), 100 + i);
    // When the case differs, the reply's encoded size is printed to help tell what came back.
    ASSERT_EQ(reply.message_type_case(), outcome.payload) << proto::encode(reply).size();
    if (outcome.payload == Case::kError) {
      EXPECT_EQ(reply.error().code(), outcome.code);
      // Some expected texts, such as the quoted file id, sit inside a longer message rather than
      // at its start.
      EXPECT_TRUE(reply.error().message().starts_with(outcome.message) ||
                  reply.error().message().find(outcome.message) != std::string::npos)
          << reply.error().message();
    }
  }
  const auto received = stream->received_as<v1::TunnelAgentToServer>();
  EXPECT_EQ(received[1].collect_metrics_response().agent_id(), "agent-7");
  ASSERT_EQ(received[1].collect_metrics_response().metric_families_size(), 1);
  EXPECT_EQ(received[1].collect_metrics_response().metric_families(0).name(), "node_load1");
  EXPECT_EQ(received[2].get_redfish_computer_system_response().computer_system().host_name(), "node");
  bool has_loopback = false;
  for (const auto& interface : received[3].get_redfish_ethernet_interfaces_response().interfaces()) {
    has_loopback |= interface.uefi_device_path() == "lo";
  }
  EXPECT_TRUE(has_loopback);
  // Only the graceful restart reaches the power fake. The three unsupported reset types never
  // request anything.
  EXPECT_EQ(power_.requests(), std::vector<std::string>{"reboot"});
  EXPECT_TRUE(logs_.contains(log::Level::Info, "Rebooting..."));
  EXPECT_EQ(received[8].run_lambda_response().json(), "{\"n\":2}");
  const auto& addresses = received[17].i2c_find_components_response().addresses();
  EXPECT_EQ(std::vector<uint32_t>(addresses.begin(), addresses.end()), (std::vector<uint32_t>{0x1A, 0x68}));
}

// A reply travels as one message of at most 4 MiB: a result or an error text that
// would not fit is answered with an error instead, and the stream stays up.
class LargeLambdaResults : public TunnelOutcomes {
 protected:
  // A config with the single lambda "big". Its file info carries the script's exact size, so the
  // size check passes.
  void store_script(const std::string& script) {
    v1::Config config;
    config.set_id("config-1");
    config.set_agent_id("agent-7");
    add_lambda(config, "big", "script");
    store_.make_current(config);
    add_file_info("script", static_cast<std::uint32_t>(script.size()));
    std::filesystem::create_directories(env_.paths.download_dir);
    std::ofstream(env_.paths.download_dir / "script") << script;
  }

  // Runs the lambda with event {"n": n}, as request n, the `index`th reply of the
  // stream; gives back its reply.
  v1::TunnelAgentToServer run_with(test_support::TunnelStream& stream, size_t n, size_t index) {
    // n is both the event value and the request id. A reply's response_to_id therefore equals the
    // requested length.
    auto request = lambda_request("big", "{\"n\":" + std::to_string(n) + "}");
    request.set_id(n);
    return exchange(stream, request, index);
  }
};

// One bound for a lambda's result: its JSON text is bounded where it is written, so
// that every text within the bound fits the reply, and a larger one is answered with
// the writer's error.
TEST_F(LargeLambdaResults, AResultTooLargeForOneMessageGetsAnErrorAndTheStreamStaysUp) {
  // The handler returns a string of e.n 'x' characters. Its JSON text is that string in quotes, so
  // it is 2 bytes longer.
  store_script("{ handler = function(e) return string.rep('x', e.n) end }");
  struct Result {
    size_t length;  // of the string result; its JSON text is 2 bytes more
    Case payload;
  };
  // kJsonTextLimit - 2 gives a JSON text of exactly the limit and is answered; one byte more is
  // refused. 4'194'302 plus its quotes makes 4'194'304 bytes, 4 MiB.
  const Result results[] = {
      {4'000'000, Case::kRunLambdaResponse},
      {lua::kJsonTextLimit - 2, Case::kRunLambdaResponse},  // the largest JSON text a result may have
      {lua::kJsonTextLimit - 1, Case::kError},
      {4'194'302, Case::kError},
  };
  const std::string too_large = "JSON result larger than " + std::to_string(lua::kJsonTextLimit) + " bytes";
  start();
  auto stream = tunnel();
  ASSERT_TRUE(stream);
  size_t index = 0;
  for (const auto& [length, payload] : results) {
    SCOPED_TRACE(length);
    const auto reply = run_with(*stream, length, ++index);
    EXPECT_EQ(reply.response_to_id(), length);
    ASSERT_EQ(reply.message_type_case(), payload);
    if (payload == Case::kRunLambdaResponse) {
      EXPECT_EQ(reply.run_lambda_response().json().size(), length + 2);
    }
    if (payload == Case::kError) {
      EXPECT_NE(reply.error().message().find(too_large), std::string::npos) << reply.error().message();
    }
  }
  // A noop still answered after the refusals, on the only Tunnel call made, shows the stream
  // stayed up without reconnecting.
  EXPECT_EQ(exchange(*stream, noop(20), ++index).response_to_id(), 20u);
  EXPECT_EQ(server_->calls(proto::method::Tunnel).size(), 1u);
}

// Read back and written again for the reply, a number can take more bytes than the
// writer gave it (1234567890123456.8 comes back as 1.2345678901234568e+15): a result
// the writer took, with a thousand such numbers, then exceeds the bound by 4000
// bytes, and is answered with the bound's error all the same.
TEST_F(LargeLambdaResults, AResultLongerWhenWrittenAgainGetsTheSameError) {
  // The result is an array of the string followed by 1000 copies of the number.
  store_script("{ handler = function(e) local t = {string.rep('x', e.n)} "
               "for i = 2, 1001 do t[i] = 1234567890123456.8 end return t end }");
  // Each number as the writer gave it takes 19 bytes with its comma, so this is 19000. When
  // written again as 1.2345678901234568e+15, each takes 4 bytes more, 4000 in all.
  const size_t numbers = 1000 * std::string(",1234567890123456.8").size();
  const struct {
    size_t length;
    Case payload;
  } results[] = {
      {lua::kJsonTextLimit - 4 - numbers - 4000, Case::kRunLambdaResponse},
      {lua::kJsonTextLimit - 4 - numbers, Case::kError},
  };
  start();
  auto stream = tunnel();
  ASSERT_TRUE(stream);
  size_t index = 0;
  for (const auto& [length, payload] : results) {
    SCOPED_TRACE(length);
    const auto reply = run_with(*stream, length, ++index);
    ASSERT_EQ(reply.message_type_case(), payload);
    if (payload == Case::kRunLambdaResponse) {
      EXPECT_EQ(reply.run_lambda_response().json().size(), lua::kJsonTextLimit);
    } else {
      EXPECT_EQ(reply.error().message(), lua::json_too_large_text());
    }
  }
}

TEST_F(LargeLambdaResults, ALongErrorTextIsCutInTheReplyAndInTheLogLine) {
  // A 5 MiB error text, far above the 65 KiB the reply may carry and the 256 KiB allowed per log
  // record.
  constexpr size_t kErrorLength = 5 << 20;
  store_script("{ handler = function(e) error(string.rep('e', e.n)) end }");
  start();
  auto stream = tunnel();
  ASSERT_TRUE(stream);
  auto request = lambda_request("big", "{\"n\":" + std::to_string(kErrorLength) + "}");
  request.set_id(10);
  const auto reply = exchange(*stream, request, 1);
  ASSERT_EQ(reply.message_type_case(), Case::kError);
  const std::string& message = reply.error().message();
  EXPECT_EQ(reply.error().code(), 13);
  EXPECT_LE(message.size(), 65u << 10);
  EXPECT_TRUE(message.starts_with("runtime error: lambda:1: eee")) << message.substr(0, 100);
  // The length given is the full text's: the prefix, the raised text and the traceback.
  const auto cut = message.rfind("... (cut, ");
  ASSERT_NE(cut, std::string::npos);
  EXPECT_TRUE(message.ends_with(" bytes in all)")) << message.substr(cut);
  EXPECT_GT(std::stoul(message.substr(cut + 10)), kErrorLength);
  EXPECT_EQ(exchange(*stream, noop(11), 2).response_to_id(), 11u);
  // Before any record is checked, waits until a reply's debug record is logged.
  ASSERT_TRUE(wait_for_log(log::Level::Debug, "Responded with "));
  for (const auto& record : logs_.records()) EXPECT_LE(record.message.size(), 256u << 10) << record.message.substr(0, 80);
}

// A lambda runs on a thread of its own; when none can be started the request is
// still answered, and the stream stays up.
TEST_F(TunnelOutcomes, ALambdaWithoutAThreadIsAnsweredUnavailable) {
  store_lambdas();
  // The failing thread source is set before start(), so the tunnel task gets it for the lambda.
  test_support::FailingThreads no_threads;
  env_.threads = &no_threads;
  start();
  auto stream = tunnel();
  ASSERT_TRUE(stream);
  auto request = lambda_request("ok");
  request.set_id(4);
  const auto reply = exchange(*stream, request, 1);
  EXPECT_EQ(reply.response_to_id(), 4u);
  ASSERT_EQ(reply.message_type_case(), Case::kError);
  EXPECT_EQ(reply.error().code(), 14);  // Unavailable
  EXPECT_EQ(reply.error().message(), "The lambda could not be started");
  EXPECT_EQ(exchange(*stream, noop(5), 2).response_to_id(), 5u);
  stop();
}

// Without a current configuration, RtOn fails on the store lookup with NotFound. With one, it is
// refused as unsupported, as in EachRequestGetsItsReply.
TEST(RedfishReset, StationResetsNeedACurrentConfiguration) {
  test_support::TempDir root;
  const auto env = test_support::provision_env(root);
  test_support::ConfigStore store;
  v1::RedfishResetRequest request;
  request.set_reset_type(v1::RtOn);
  auto reset = handlers::handle_redfish_reset_request(env, store.db(), request);
  ASSERT_FALSE(reset.has_value());
  EXPECT_EQ(reset.error(), api::Status(api::Code::NotFound, "K/V pair does not exist"));
}

TEST_F(TunnelOutcomes, FailedRebootIsInternalWithoutTheFinalLineFeed) {
  make_current("agent-7");
  // The trailing line feed of the power failure text is dropped both in the reply and in the
  // single error log line.
  power_.fail_with("boom\n");
  start();
  auto stream = tunnel();
  ASSERT_TRUE(stream);
  const auto reply = exchange(*stream, reset_request(v1::RtGracefulRestart), 1);
  EXPECT_EQ(reply.error().code(), 13);
  EXPECT_EQ(reply.error().message(), "boom");
  EXPECT_EQ(count_logs(log::Level::Error, "Error on reboot attempt: boom"), 1u);
}

TEST_F(TunnelOutcomes, AddressClaimedByADriverFailsTheScan) {
  make_current("agent-7");
  // A driver-claimed address makes the whole scan fail with the EBUSY text, not just skip that
  // address.
  bus_->slave_errno = EBUSY;
  start();
  auto stream = tunnel();
  ASSERT_TRUE(stream);
  const auto reply = exchange(*stream, scan_request(1), 1);
  EXPECT_EQ(reply.error().code(), 13);
  EXPECT_EQ(reply.error().message(), "EBUSY: Device or resource busy");
}

TEST_F(TunnelOutcomes, ErrorTextsReachTheServerAsValidUtf8) {
  make_current("agent-7");
  start();
  auto stream = tunnel();
  ASSERT_TRUE(stream);
  v1::TunnelServerToAgent change;
  change.mutable_config_changed_event()->set_config_id("config-9");
  // The byte 0xFE is not valid UTF-8. The reply carries the replacement character's UTF-8 encoding
  // in its place, and the code follows the server's NOT_FOUND.
  server_->set_reply(proto::method::GetConfig,
                     Reply::failure(grpc::StatusCode::NOT_FOUND, "no config \xfe"));
  // Decoded with the agent's codec, which refuses texts that are not UTF-8.
  const auto failed = exchange(*stream, change, 1);
  EXPECT_EQ(failed.error().code(), 5);
  EXPECT_EQ(failed.error().message(), "no config \xEF\xBF\xBD");
}

// config-2 is already stored as a desired config, so the change is taken locally and GetConfig is
// never called.
TEST_F(TunnelOutcomes, ConfigChangeTakesAStoredConfigAndRepliesOnlyWhenTheSystemChanged) {
  make_current("agent-7");
  v1::Config stored;
  stored.set_id("config-2");
  ASSERT_TRUE(store_.db().store_desired_config(stored));
  ASSERT_TRUE(store_.db().store_desired_config([] {
    v1::Config other;
    other.set_id("config-1");
    other.set_agent_id("agent-7");
    return other;
  }()));
  start();
  auto stream = tunnel();
  ASSERT_TRUE(stream);
  v1::TunnelServerToAgent change;
  change.set_id(4);
  change.mutable_config_changed_event()->set_config_id("config-2");
  const auto first = exchange(*stream, change, 1);
  EXPECT_EQ(first.response_to_id(), 4u);
  EXPECT_EQ(first.get_redfish_computer_system_response().computer_system().host_name(), "node");
  EXPECT_EQ(store_.db().find_desired_config().value()->id(), "config-2");
  // The same change again brings no reply: the noop's reply is the very next message.
  stream->send(change);
  EXPECT_EQ(exchange(*stream, noop(5), 2).response_to_id(), 5u);
  // A description that cannot be resolved gets no reply either.
  std::filesystem::remove(env_.paths.proc / "meminfo");
  stream->send(change);
  EXPECT_EQ(exchange(*stream, noop(6), 3).response_to_id(), 6u);
  EXPECT_EQ(stream->received().size(), 4u);
  EXPECT_TRUE(server_->calls(proto::method::GetConfig).empty());
}

TEST_F(TunnelOutcomes, ConfigChangeFetchesAnUnknownConfigOnTheTunnelsChannel) {
  make_current("agent-7");
  start();
  auto stream = tunnel();
  ASSERT_TRUE(stream);
  v1::TunnelServerToAgent change;
  change.mutable_config_changed_event()->set_config_id("config-3");
  // The test server has no GetConfig reply scripted yet, so fetching config-3 fails. The reply is
  // an error, and the failure is logged.
  const auto failed = exchange(*stream, change, 1);
  EXPECT_EQ(failed.error().code(), 12);
  EXPECT_TRUE(logs_.contains(log::Level::Error, "Failed storing new desired config: Status { code: Unimplemented"));
  v1::Config fetched;
  fetched.set_id("config-3");
  // Once GetConfig is scripted, the same change fetches config-3, stores it and is answered like a
  // stored change. The second recorded call asks for config-3.
  server_->set_reply(proto::method::GetConfig, Reply::of(fetched));
  EXPECT_EQ(exchange(*stream, change, 2).message_type_case(), Case::kGetRedfishComputerSystemResponse);
  EXPECT_EQ(store_.db().find_desired_config().value()->id(), "config-3");
  const auto calls = server_->calls(proto::method::GetConfig);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].message<v1::GetConfigRequest>().config_id(), "config-3");
}

}  // namespace
}  // namespace brenvo_agent::controller::apiclient
