// Runs the real binary with stub systemctl, apt and apt-get on its PATH and
// follows a configuration from the server to a linked, started service and an
// installed package.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "configdb/config_db.hpp"
#include "proto/messages.hpp"
#include "support/agent_machine.hpp"
#include "support/loop_bound.hpp"
#include "support/test_server.hpp"

using namespace brenvo_agent;
using namespace brenvo_agent::test_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace v1 = brenvo::agent::v1;

namespace {

constexpr const char* kUnit = "[Service]\nExecStart=/bin/true\n";

std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

v1::Config provisioning_config() {
  v1::Config config;
  config.set_id("cfg-1");
  config.set_agent_id("agent-7");
  config.add_file_ids("unit1");
  auto* service = config.add_systemd_services();
  service->set_name("app");
  service->set_service_file_id("unit1");
  config.add_bundles()->add_package_dependencies("jq");
  return config;
}

void reply_with_unit(TestServer& server) {
  v1::StartupResponse startup;
  startup.set_config_id("cfg-1");
  server.set_reply("Startup", Reply::of(startup));
  v1::GetFileInfoResponse info;
  info.mutable_file_info()->set_id("unit1");
  info.mutable_file_info()->set_size(static_cast<uint32_t>(std::string(kUnit).size()));
  info.mutable_file_info()->set_filename("app.service");
  server.set_reply("GetFileInfo", Reply::of(info));
  v1::GetFileContentsResponse contents;
  contents.set_contents(kUnit);
  server.set_reply("GetFileContents", Reply::of(contents));
}

bool wait_for_calls(const fs::path& log, const std::vector<std::string>& lines) {
  LoopBound bound(1000, 40s);
  while (bound.next()) {
    const auto text = read(log);
    bool all = true;
    for (const auto& line : lines) all = all && text.find(line + "\n") != std::string::npos;
    if (all) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace

TEST(ProvisionProcess, ConfiguredServiceAndPackageReachTheMachine) {
  BRENVO_SKIP_WITHOUT_NAMESPACES();
  TestServer server;
  reply_with_unit(server);
  AgentMachine machine;
  const auto log = machine.bin() / "calls.log";
  for (const auto* name : {"systemctl", "apt", "apt-get"}) {
    machine.add_stub(name, std::string("echo \"") + name + " $*\" >> '" + log.string() + "'\n" +
                               (std::string(name) == "apt-get" ? "echo \"frontend $DEBIAN_FRONTEND\" >> '" + log.string() + "'\n" : "") +
                               (std::string(name) == "apt" ? "echo 'Listing... Done'\n" : ""));
  }
  {
    auto db = configdb::ConfigDb::open((machine.var_lib_brenvo() / "agent-config.db").string());
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->store_desired_config(provisioning_config()).has_value());
    ASSERT_TRUE((*db)->store_current_config_id("cfg-1").has_value());
  }

  auto agent = machine.start({"--systemd"}, {{"API_URL", server.url()}, {"API_KEY", "key"}});
  const bool done = wait_for_calls(log, {"systemctl daemon-reload", "systemctl start app", "systemctl enable app",
                                         "apt list jq --installed", "apt-get -y install jq", "frontend noninteractive"});
  ASSERT_TRUE(agent->signal(SIGTERM));
  auto result = agent->wait();
  ASSERT_TRUE(done) << read(log) << result.err;
  EXPECT_EQ(result.exit_status, 0) << result.err;

  EXPECT_EQ(read(machine.var_lib_brenvo() / "files/unit1"), kUnit);
  EXPECT_EQ(fs::read_symlink(machine.unit_dir() / "app.service"), "/var/lib/brenvo/files/unit1");
  EXPECT_NE(result.err.find("[INFO] [controller::systemd::run_install_services] Performed ln -s "), std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("[INFO] [controller::package::run_install_packages] Installed package jq"), std::string::npos);
}
