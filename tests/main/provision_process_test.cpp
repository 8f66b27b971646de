// Runs the real binary with stub systemctl, apt and apt-get on its PATH and
// follows a configuration from the server to a linked, started service and an
// installed package.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "configdb/config_db.hpp"
#include "datadb/data_db.hpp"
#include "platform/process.hpp"
#include "proto/messages.hpp"
#include "support/agent_machine.hpp"
#include "support/loop_bound.hpp"
#include "support/test_server.hpp"
#include "support/read_file.hpp"
#include "support/stub_programs.hpp"

using namespace brenvo_agent;
using namespace brenvo_agent::test_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace v1 = brenvo::agent::v1;

namespace {

// Served as file unit1; reply_with_unit advertises its length as the file's size.
constexpr const char* kUnit = "[Service]\nExecStart=/bin/true\n";

// The configuration already stored as current before the agent starts: service app runs from file
// unit1, and one bundle needs package jq.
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

// Startup names cfg-1, the stored id. GetFileInfo and GetFileContents answer with unit1 whatever
// file id is asked for.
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

// The trailing newline makes each expected entry match only where a log line ends after it, so a
// shorter call cannot be matched inside a longer one. Gives up once the LoopBound runs out.
bool wait_for_calls(const fs::path& log, const std::vector<std::string>& lines) {
  LoopBound bound(1200, 60s);
  while (bound.next()) {
    const auto text = test_support::read_file(log);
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
    // Each stub appends its name and arguments to calls.log. apt-get also logs the DEBIAN_FRONTEND
    // it was given. apt prints a listing with no package in it, and the test then expects an
    // install.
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
  // The stub's lines are written before the agent has taken apt-get's answer: its
  // own line about the install shows the package done.
  const std::string installed = "[INFO] [controller::package::run_install_packages] Installed package jq";
  // The stderr wait runs only if the stub calls all appeared, so a run that already failed is not
  // held another 60 s.
  const bool recorded = done && agent->wait_for_stderr(installed, 60s);
  // The agent is stopped before the assertions, so a failed one never leaves it running, and its
  // stderr can be printed with the failure.
  ASSERT_TRUE(agent->signal(SIGTERM));
  auto result = agent->wait();
  ASSERT_TRUE(done) << test_support::read_file(log) << result.err;
  EXPECT_TRUE(recorded) << result.err;
  EXPECT_EQ(result.exit_status, 0) << result.err;

  EXPECT_EQ(test_support::read_file(machine.var_lib_brenvo() / "files/unit1"), kUnit);
  // The link target is the path inside the agent's namespace, not the host path of
  // var_lib_brenvo().
  EXPECT_EQ(fs::read_symlink(machine.unit_dir() / "app.service"), "/var/lib/brenvo/files/unit1");
  EXPECT_NE(result.err.find("[INFO] [controller::systemd::run_install_services] Performed ln -s "), std::string::npos)
      << result.err;
}

namespace {

// What the agent sees at /var/lib/brenvo is machine.var_lib_brenvo() on the host.
constexpr const char* kSeen = "/var/lib/brenvo";
// The second test expects the working directory, srv/app, to exist after the first run.
const std::string kFullUnit = "[Service]\nWorkingDirectory=/var/lib/brenvo/srv/app\nExecStart=/bin/true\n";
const std::string kConf = "answer=42\n";

// Gives no lines while the file does not exist yet, because the stream fails to open.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Index of the first matching line, or -1 when there is none.
ptrdiff_t index_of(const std::vector<std::string>& lines, const std::string& line) {
  auto it = std::find(lines.begin(), lines.end(), line);
  return it == lines.end() ? -1 : it - lines.begin();
}

// Permission bits, setuid, setgid and sticky bits included, with the file type masked off. A
// failed stat leaves the zeroed struct and gives 0.
mode_t mode_of(const fs::path& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_mode & 07777;
}

// app/bin/run.sh and app/share/data.txt, packed as the server would.
std::string archive_bytes(const fs::path& scratch) {
  // Packs a tree with top directory app, bin/run.sh and share/data.txt using the system tar. The
  // bytes are read back and served as arch1.
  fs::create_directories(scratch / "app/bin");
  fs::create_directories(scratch / "app/share");
  std::ofstream(scratch / "app/bin/run.sh") << "#!/bin/sh\n";
  std::ofstream(scratch / "app/share/data.txt") << "data";
  platform::SpawnRunner runner;
  auto packed = runner.run({"tar", "-czf", (scratch / "app.tgz").string(), "-C", scratch.string(), "app"});
  EXPECT_TRUE(packed && packed->success());
  return test_support::read_file(scratch / "app.tgz");
}

// cfg-full lists three files: unit1 for the service, conf1 placed as a plain file with mode 0640,
// and arch1 unpacked into opt/app. Destinations use kSeen, the path the agent sees.
v1::Config full_config() {
  v1::Config config;
  config.set_id("cfg-full");
  config.set_agent_id("agent-7");
  for (const auto* id : {"unit1", "conf1", "arch1"}) config.add_file_ids(id);
  auto* service = config.add_systemd_services();
  service->set_name("app");
  service->set_service_file_id("unit1");
  auto* bundle = config.add_bundles();
  bundle->set_name("b1");
  bundle->add_package_dependencies("jq");
  v1::FileDeploy plain;
  plain.set_dest_path(std::string(kSeen) + "/etc/app.conf");
  plain.set_size(static_cast<uint32_t>(kConf.size()));
  plain.set_unix_file_mode(0640);
  (*bundle->mutable_file_deploys())["conf1"] = plain;
  v1::FileDeploy unpacked;
  unpacked.set_dest_path(std::string(kSeen) + "/opt/app");
  unpacked.set_unarchive(true);
  unpacked.set_size(1);
  (*bundle->mutable_file_deploys())["arch1"] = unpacked;
  return config;
}

// GetConfig answers with config whatever id is asked for. The hooks copy files, so they do not
// depend on the caller's map. An unknown file id gets an empty response, not an error status.
void serve(TestServer& server, const std::string& config_id, const v1::Config& config,
           const std::map<std::string, std::string>& files) {
  v1::StartupResponse startup;
  startup.set_config_id(config_id);
  server.set_reply("Startup", Reply::of(startup));
  server.set_reply("GetConfig", Reply::of(config));
  server.set_reply("StoreRedfishComputerSystem", Reply::of(v1::StoreRedfishComputerSystemResponse()));
  server.set_reply_hook("GetFileInfo", [files](const RecordedCall& call) {
    const auto id = call.message<v1::GetFileInfoRequest>().file_id();
    v1::GetFileInfoResponse response;
    if (auto it = files.find(id); it != files.end()) {
      response.mutable_file_info()->set_id(id);
      response.mutable_file_info()->set_size(static_cast<uint32_t>(it->second.size()));
      response.mutable_file_info()->set_filename(id);
    }
    return Reply::of(response);
  });
  server.set_reply_hook("GetFileContents", [files](const RecordedCall& call) {
    const auto id = call.message<v1::GetFileContentsRequest>().file_id();
    v1::GetFileContentsResponse response;
    if (auto it = files.find(id); it != files.end()) response.set_contents(it->second);
    return Reply::of(response);
  });
}

// Polls done every 50 ms until it returns true or the LoopBound runs out.
bool wait_until(const std::function<bool()>& done) {
  LoopBound bound(1200, 60s);
  while (bound.next()) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Counts matches that do not overlap: the search resumes after each match, so "aa" is found once
// in "aaa".
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Whether an unpack into some destination was begun and not finished.
bool unpack_marked(const fs::path& download_dir) {
  // directory_iterator throws if download_dir does not exist.
  for (const auto& entry : fs::directory_iterator(download_dir)) {
    if (entry.path().filename().string().starts_with(".unpacking-")) return true;
  }
  return false;
}

// Waits until the agent has begun two more download passes. Every controller
// runs on the same period, so what they were doing a pass before (storing a
// record after the step a test saw) is done by then.
bool wait_for_later_passes(NamespacedAgent& agent) {
  // With --trace the agent logs this once for each download pass.
  const std::string pass = "handle_downloads()";
  // Counted from stderr so far, so two more means two passes begun after this call.
  const auto before = count_of(agent.stderr_so_far(), pass);
  return wait_until([&] { return count_of(agent.stderr_so_far(), pass) >= before + 2; });
}

}  // namespace

// A first run places a configuration's files, bundle, package and service and
// performs a stored reboot; a second run, told of a configuration without them,
// takes back everything but the package.
TEST(ProvisionProcess, EverythingPlacedIsTakenBackWhenTheConfigurationDropsIt) {
  BRENVO_SKIP_WITHOUT_NAMESPACES();
  TestServer server;
  AgentMachine machine;
  const auto log = machine.bin() / "calls.log";
  for (const auto* name : {"systemctl", "apt", "apt-get"}) {
    // Calls are matched below in the form "systemctl [enable] [app]", with each argument in
    // brackets.
    machine.add_stub(name, test_support::log_call_line(name, log) +
                               (std::string(name) == "apt" ? "echo 'Listing... Done'\n" : ""));
  }
  const auto var_lib = machine.var_lib_brenvo();
  // A directory no configuration names, next to the unpack destination. The takedown must leave it
  // in place.
  fs::create_directories(var_lib / "opt/sentinel");
  std::ofstream(var_lib / "opt/sentinel/keep") << "keep";
  {
    auto db = configdb::ConfigDb::open((var_lib / "agent-config.db").string());
    ASSERT_TRUE(db.has_value());
    // A reboot stored as received but not attempted. The first run is expected to perform it, mark
    // it attempted and succeeded, and report it once.
    v1::AgentAction reboot;
    reboot.set_id("act-1");
    reboot.set_action_id("reboot-1");
    reboot.set_action_verb("reboot");
    reboot.set_received(true);
    ASSERT_TRUE((*db)->store_action(reboot).has_value());
  }
  const std::map<std::string, std::string> files = {
      {"unit1", kFullUnit}, {"conf1", kConf}, {"arch1", archive_bytes(machine.bin() / "scratch")}};
  serve(server, "cfg-full", full_config(), files);
  std::mutex seen_mutex;
  size_t lines_at_report = 0;  // of the call log, when the server hears of the action
  // The hook can run on a thread other than the test's, hence the mutex. It records how long the
  // call log was when the report arrived.
  server.set_reply_hook("UpdateAgentAction", [&](const RecordedCall&) {
    std::lock_guard lock(seen_mutex);
    lines_at_report = lines_of(log).size();
    return Reply::of(v1::Empty());
  });
  const EnvChanges env = {{"API_URL", server.url()}, {"API_KEY", "key"}};

  auto first = machine.start({"--systemd", "--trace"}, env);
  // Waits for the service, the reboot and the package calls, and for the unpacked and plain files
  // on disk.
  const bool placed = wait_until([&] {
    const auto calls = lines_of(log);
    return index_of(calls, "systemctl [enable] [app]") >= 0 && index_of(calls, "systemctl [reboot]") >= 0 &&
           index_of(calls, "apt-get [-y] [install] [jq]") >= 0 && fs::exists(var_lib / "opt/app/share/data.txt") &&
           test_support::read_file(var_lib / "opt/app/bin/run.sh") == "#!/bin/sh\n" &&
           fs::exists(var_lib / "etc/app.conf");
  });
  // Two more passes let the agent store the records behind each step it was seen taking before the
  // databases are read below.
  const bool settled = placed && wait_for_later_passes(*first);
  ASSERT_TRUE(first->signal(SIGTERM));
  auto first_result = first->wait();
  ASSERT_TRUE(placed) << test_support::read_file(log) << first_result.err;
  ASSERT_TRUE(settled) << first_result.err;
  EXPECT_EQ(first_result.exit_status, 0);
  // Every task that runs Lua (the download pass reports the BitScope station's
  // fields through a script) was started with the Lua stack.
  EXPECT_EQ(first_result.err.find("Lua runs only on threads"), std::string::npos) << first_result.err;

  EXPECT_EQ(test_support::read_file(var_lib / "files/unit1"), kFullUnit);
  EXPECT_EQ(test_support::read_file(var_lib / "etc/app.conf"), kConf);
  EXPECT_EQ(mode_of(var_lib / "etc/app.conf"), 0640u);
  // The archive is unpacked again at every pass, so the stop may have cut one short
  // (tar rewrites each file): such an unpack is marked, to be done again at the next start.
  EXPECT_TRUE(test_support::read_file(var_lib / "opt/app/bin/run.sh") == "#!/bin/sh\n" ||
              unpack_marked(var_lib / "files"));
  EXPECT_EQ(fs::read_symlink(machine.unit_dir() / "app.service"), "/var/lib/brenvo/files/unit1");
  EXPECT_TRUE(fs::is_directory(var_lib / "srv/app"));
  const auto calls = lines_of(log);
  const auto reboot_at = index_of(calls, "systemctl [reboot]");
  {
    std::lock_guard lock(seen_mutex);
    // The reboot line comes at or after the log's length at the time of the report, so the action
    // was reported before the reboot ran.
    EXPECT_GE(reboot_at, static_cast<ptrdiff_t>(lines_at_report)) << test_support::read_file(log);
  }
  // The expected order is daemon-reload, then start, then enable. The package is listed before it
  // is installed.
  EXPECT_LT(index_of(calls, "systemctl [daemon-reload]"), index_of(calls, "systemctl [start] [app]"));
  EXPECT_LT(index_of(calls, "systemctl [start] [app]"), index_of(calls, "systemctl [enable] [app]"));
  EXPECT_LT(index_of(calls, "apt [list] [jq] [--installed]"), index_of(calls, "apt-get [-y] [install] [jq]"));
  // Only one report, so later passes do not send the finished action again.
  EXPECT_EQ(server.calls("UpdateAgentAction").size(), 1u);
  {
    auto db = configdb::ConfigDb::open((var_lib / "agent-config.db").string());
    ASSERT_TRUE(db.has_value());
    // One record for each of unit1, conf1 and arch1.
    EXPECT_EQ((*db)->find_deployed_files()->size(), 3u);
    EXPECT_TRUE((*db)->find_deployed_bundle("b1").has_value());
    ASSERT_EQ((*db)->find_deployed_services()->size(), 1u);
    const auto action = (*db)->find_action("act-1");
    ASSERT_TRUE(action.has_value());
    EXPECT_TRUE(action->attempted());
    EXPECT_TRUE(action->succeeded());
    auto data = datadb::DataDb::open((var_lib / "agent-data.db").string());
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(*(*data)->find_unacked_updated_action_ids(), std::vector<std::string>{"act-1"});
    (void)(*data)->close();
  }

  // Only an id and an agent id: no files, bundles or services, so everything the first run placed
  // is dropped.
  v1::Config empty;
  empty.set_id("cfg-empty");
  empty.set_agent_id("agent-7");
  serve(server, "cfg-empty", empty, {});
  auto second = machine.start({"--systemd", "--trace"}, env);
  const bool removed = wait_until([&] {
    const auto calls = lines_of(log);
    const auto stop_at = index_of(calls, "systemctl [stop] [app]");
    // The daemon-reload must come after the stop line, so the first run's reload cannot satisfy
    // this check.
    return stop_at >= 0 && std::find(calls.begin() + stop_at, calls.end(), "systemctl [daemon-reload]") != calls.end() &&
           !fs::exists(var_lib / "opt/app") &&
           !fs::exists(var_lib / "etc/app.conf") && !fs::exists(var_lib / "files/unit1") &&
           !fs::is_symlink(machine.unit_dir() / "app.service");
  });
  const bool taken_back = removed && wait_for_later_passes(*second);
  ASSERT_TRUE(second->signal(SIGTERM));
  auto second_result = second->wait();
  ASSERT_TRUE(removed) << test_support::read_file(log) << second_result.err;
  ASSERT_TRUE(taken_back) << second_result.err;
  // The whole log, both runs included: no call may remove or purge a package, so jq stays
  // installed.
  const auto later = lines_of(log);
  for (const auto& line : later) {
    EXPECT_EQ(line.find("remove"), std::string::npos) << line;
    EXPECT_EQ(line.find("purge"), std::string::npos) << line;
  }
  // Shows the takedown removed only opt/app and not the rest of opt.
  EXPECT_EQ(test_support::read_file(var_lib / "opt/sentinel/keep"), "keep");
  // One report across both runs, which share the same server.
  EXPECT_EQ(server.calls("StoreRedfishComputerSystem").size(), 1u);
  auto db = configdb::ConfigDb::open((var_lib / "agent-config.db").string());
  ASSERT_TRUE(db.has_value());
  // The second run's records show nothing deployed.
  EXPECT_TRUE((*db)->find_deployed_files()->empty());
  EXPECT_TRUE((*db)->find_deployed_bundles()->empty());
  EXPECT_TRUE((*db)->find_deployed_services()->empty());
}
