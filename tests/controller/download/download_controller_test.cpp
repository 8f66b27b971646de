#include "controller/download/download_controller.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <random>
#include <thread>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/channel.hpp"
#include "api/status.hpp"
#include "api/test_settings.hpp"
#include "controller/download/download_bound.hpp"
#include "controller/download/partial_file.hpp"
#include "controller/file/file_controller.hpp"
#include "controller/lua_task.hpp"
#include "support/bitscope_metrics.hpp"
#include "support/config_store.hpp"
#include "support/failing_allocations.hpp"
#include "support/failing_threads.hpp"
#include "support/fake_blade_controller.hpp"
#include "support/log_capture.hpp"
#include "support/loop_bound.hpp"
#include "support/one_pass_clock.hpp"
#include "support/provision_env.hpp"
#include "support/recording_threads.hpp"
#include "support/test_server.hpp"
#include "support/read_file.hpp"
#include "support/skip.hpp"

namespace brenvo_agent::controller::download {
namespace {

namespace fs = std::filesystem;
namespace v1 = brenvo::agent::v1;
using log::Level;
using test_support::Reply;

std::string mode_of(const fs::path& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(status.st_mode & 07777));
  return text;
}

void set_modified_hours_ago(const fs::path& path, int hours) {
  const auto at = std::chrono::system_clock::now() - std::chrono::hours(hours);
  const timespec stamp{std::chrono::system_clock::to_time_t(at), 0};
  const timespec times[2] = {stamp, stamp};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

v1::FileInfo file_info(const std::string& id, uint32_t size, const std::string& filename = "run.sh") {
  v1::FileInfo info;
  info.set_id(id);
  info.set_size(size);
  info.set_filename(filename);
  return info;
}

v1::Config config(const std::string& id, std::vector<std::string> file_ids) {
  v1::Config out;
  out.set_id(id);
  out.set_agent_id("agent-1");
  for (auto& f : file_ids) out.add_file_ids(f);
  return out;
}

// Threads of the system, as the agent's own: a caller may join or detach them. The
// factory keeps the options of every start and counts the bodies still running.
class CountingThreads : public runtime::ThreadFactory {
 public:
  using runtime::ThreadFactory::start;
  std::expected<runtime::Thread, util::IoError> start(std::function<void(std::stop_token)> body,
                                                      runtime::ThreadOptions options) override {
    std::lock_guard lock(mutex_);
    options_.push_back(options);
    ++running_;
    auto started = runtime::system_threads().start(
        [this, body = std::move(body)](std::stop_token stop) {
          body(std::move(stop));
          --running_;
        },
        options);
    if (!started) --running_;
    return started;
  }

  int running() const { return running_; }
  std::vector<runtime::ThreadOptions> options() const {
    std::lock_guard lock(mutex_);
    return options_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<runtime::ThreadOptions> options_;
  std::atomic<int> running_ = 0;
};

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() : env(test_support::provision_env(root)) {
    settings.set_url(server.url());
    settings.set_key("key");
    env.settings = settings.source();
    channel = *api::new_channel(env.settings, true);
    v1::GetFileContentsResponse contents;
    contents.set_contents("hello");
    server.set_reply("GetFileContents", Reply::of(contents));
    server.set_reply("StoreRedfishComputerSystem", Reply::of(v1::StoreRedfishComputerSystemResponse()));
  }
  void reply_file_info(const v1::FileInfo& info) {
    v1::GetFileInfoResponse response;
    *response.mutable_file_info() = info;
    server.set_reply("GetFileInfo", Reply::of(response));
  }
  void desire(const v1::Config& c) { ASSERT_TRUE(store.db().store_desired_config(c).has_value()); }
  std::expected<void, util::BoxedError> pass() {
    return handle_downloads(DownloadContext{env, store.db(), channel, *bitscope});
  }
  std::string current_id() { return store.db().find_current_config_id().value_or("<none>"); }
  // Every file the server knows, answered by the id each call asks for.
  void serve_files(const std::map<std::string, std::string>& files) {
    server.set_reply_hook("GetFileInfo", [files](const test_support::RecordedCall& call) {
      const auto id = call.message<v1::GetFileInfoRequest>().file_id();
      v1::GetFileInfoResponse response;
      if (auto it = files.find(id); it != files.end()) {
        *response.mutable_file_info() = file_info(id, static_cast<uint32_t>(it->second.size()), id + ".bin");
      }
      return Reply::of(response);
    });
    server.set_reply_hook("GetFileContents", [files](const test_support::RecordedCall& call) {
      const auto id = call.message<v1::GetFileContentsRequest>().file_id();
      auto it = files.find(id);
      if (it == files.end()) return Reply::failure(grpc::StatusCode::NOT_FOUND, "no file " + id);
      v1::GetFileContentsResponse response;
      response.set_contents(it->second);
      return Reply::of(response);
    });
  }
  bool has_partial_file() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(env.paths.download_dir, ec)) {
      if (entry.path().filename().string().starts_with(".part-")) return true;
    }
    return false;
  }

  test_support::TempDir root;
  platform::AgentEnv env;
  api::TestSettings settings;
  test_support::TestServer server;
  std::shared_ptr<grpc::Channel> channel;
  test_support::ConfigStore store;
  std::shared_ptr<hardware::bitscope::BitScopeMetrics> bitscope = test_support::bitscope_metrics(env, store.shared());
};

TEST_F(DownloadTest, WithoutDesiredConfigNothingHappens) {
  test_support::LogCapture logs;
  EXPECT_TRUE(pass().has_value());
  EXPECT_TRUE(server.calls().empty());
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].message, "handle_downloads()");
}

TEST_F(DownloadTest, FirstPassActivatesAndReportsThenLaterPassDownloads) {
  reply_file_info(file_info("f1", 5));
  desire(config("c1", {"f1"}));
  test_support::LogCapture logs;

  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(current_id(), "c1");
  EXPECT_FALSE(fs::exists(env.paths.download_dir / "f1"));
  EXPECT_TRUE(store.db().find_file_info("f1").has_value());
  EXPECT_TRUE(logs.contains(Level::Info, "Activated new config c1"));
  const auto reports = server.calls("StoreRedfishComputerSystem");
  ASSERT_EQ(reports.size(), 1u);
  const auto report = reports[0].message<v1::StoreRedfishComputerSystemRequest>();
  EXPECT_EQ(report.agent_id(), "agent-1");
  EXPECT_EQ(report.computer_system().host_name(), "node");
  EXPECT_EQ(report.computer_system().memory_summary().total_system_memory_gib(), 4u);

  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(test_support::read_file(env.paths.download_dir / "f1"), "hello");
  EXPECT_TRUE(logs.contains(Level::Info, "Downloaded file f1 => run.sh"));
  ASSERT_EQ(store.db().find_deployed_files()->size(), 1u);
  EXPECT_EQ(server.calls("GetFileInfo").size(), 1u);
  EXPECT_EQ(server.calls("StoreRedfishComputerSystem").size(), 1u);  // only in the activating pass
  EXPECT_EQ(std::distance(fs::directory_iterator(env.paths.download_dir), fs::directory_iterator()), 1);
}

TEST_F(DownloadTest, EachFileGetsTheContentsOfItsOwnId) {
  serve_files({{"f1", "first file"}, {"f2", "second"}, {"f3", ""}});
  desire(config("c1", {"f1", "f2", "f3"}));
  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(current_id(), "c1");
  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(test_support::read_file(env.paths.download_dir / "f1"), "first file");
  EXPECT_EQ(test_support::read_file(env.paths.download_dir / "f2"), "second");
  EXPECT_TRUE(fs::exists(env.paths.download_dir / "f3"));
  EXPECT_EQ(store.db().find_file_info("f2")->filename(), "f2.bin");
  EXPECT_EQ(store.db().find_deployed_files()->size(), 3u);
  EXPECT_FALSE(has_partial_file());
  EXPECT_EQ(server.calls("GetFileInfo").size(), 3u);
  // f3 is empty and already in place: the next pass fetches nothing.
  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(server.calls("GetFileContents").size(), 3u);
}

// Deployed copies carry the modes their bundles give; the downloaded originals
// are the agent's own and readable by nobody else.
TEST_F(DownloadTest, TheFolderIsCreatedPrivateAndEveryFileInItToo) {
  serve_files({{"f1", "secret"}});
  desire(config("c1", {"f1"}));
  ASSERT_TRUE(pass().has_value());
  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(test_support::read_file(env.paths.download_dir / "f1"), "secret");
  EXPECT_EQ(mode_of(env.paths.download_dir), "0700");
  EXPECT_EQ(mode_of(env.paths.download_dir / "f1"), "0600");
  EXPECT_EQ(mode_of(env.paths.download_dir.parent_path()), "0755");  // the folders above as usual
}

// At start-up an existing folder is made private and what a download cut short
// left is removed; a temporary file written since (another part of the agent
// marks unpacks there) stays.
TEST_F(DownloadTest, StartUpTightensTheFolderAndRemovesOnlyEarlierLeftovers) {
  fs::create_directories(env.paths.download_dir);
  fs::permissions(env.paths.download_dir, fs::perms(0755));
  const auto leftover = env.paths.download_dir / ".part-0123456789ab";
  std::ofstream(leftover) << "half";
  set_modified_hours_ago(leftover, 1);
  std::ofstream(env.paths.download_dir / "f1") << "whole";
  test_support::OnePassClock clock;
  test_support::RecordingThreads threads;
  env.clock = &clock;
  env.threads = &threads;
  DownloadController controller(env, store.shared(), channel, bitscope);
  const auto being_written = env.paths.download_dir / ".part-ba9876543210";
  std::ofstream(being_written) << "half";
  ASSERT_TRUE(controller.start().has_value());
  ASSERT_EQ(threads.started(), 1u);
  threads.run(0);
  EXPECT_EQ(mode_of(env.paths.download_dir), "0700");
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(being_written));
  EXPECT_TRUE(fs::exists(env.paths.download_dir / "f1"));
}

// The pass runs no script itself: its long-lived thread keeps the system's default
// stack. The station's fields of its report, which a script reads, are still there.
TEST_F(DownloadTest, ThePassKeepsTheDefaultStackAndItsReportStillDescribesTheStation) {
  fs::create_directories(env.paths.dev);
  test_support::OnePassClock clock;
  env.clock = &clock;
  // A few tries: the blade's script waits a moment for each echo, and one late echo
  // under load is rare; every try failing is a fault.
  constexpr int kAttemptsForALateEcho = 3;
  std::string uuid;
  for (int attempt = 0; attempt < kAttemptsForALateEcho && uuid.empty(); ++attempt) {
    test_support::FakeBladeController blade;
    ASSERT_FALSE(blade.path().empty());
    BRENVO_SKIP_IF(blade.termios2_unavailable());
    fs::remove(env.paths.dev / "serial0");
    fs::create_symlink(blade.path(), env.paths.dev / "serial0");
    const auto id = "c" + std::to_string(attempt + 1);
    desire(config(id, {}));
    test_support::LogCapture logs;
    CountingThreads threads;
    env.threads = &threads;
    DownloadController controller(env, store.shared(), channel, bitscope);
    ASSERT_TRUE(controller.start().has_value());
    for (test_support::LoopBound bound(100000); bound.next() && threads.running() > 0;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(threads.running(), 0);

    const auto options = threads.options();
    ASSERT_EQ(options.size(), 2u);
    EXPECT_EQ(options[0].stack_size, 0u);  // the pass's own thread
    EXPECT_EQ(options[1].stack_size, kLuaTask.stack_size);  // the report's, from the same factory
    EXPECT_EQ(current_id(), id);
    const auto reports = server.calls("StoreRedfishComputerSystem");
    // A report goes out only when it differs from the one sent before.
    ASSERT_FALSE(reports.empty()) << ::testing::PrintToString(logs.lines());
    const auto report = reports.back().message<v1::StoreRedfishComputerSystemRequest>();
    const auto& system = report.computer_system();
    EXPECT_EQ(system.host_name(), "node");
    if (system.uuid().empty()) continue;
    uuid = system.uuid();
    EXPECT_THAT(system.oem_json(), ::testing::HasSubstr(R"("station":5)"));
  }
  env.threads = &runtime::system_threads();
  EXPECT_EQ(uuid, "0c9a3b1e-5f2d-4d6a-9e7b-000000000005");
}

// Without a thread to resolve it on, the report waits for the next activation; the
// configuration is activated all the same.
TEST_F(DownloadTest, WithoutAThreadForTheReportTheConfigIsStillActivated) {
  test_support::FailingThreads no_threads;
  env.threads = &no_threads;
  desire(config("c1", {}));
  test_support::LogCapture logs;
  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(current_id(), "c1");
  EXPECT_TRUE(server.calls("StoreRedfishComputerSystem").empty());
  EXPECT_TRUE(logs.contains(Level::Error, "Failed resolving redfish computer system: Failed starting a thread: "));

  env.threads = &runtime::system_threads();
  desire(config("c2", {}));
  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(server.calls("StoreRedfishComputerSystem").size(), 1u);
}

// The report is resolved on a Lua thread of its own: running out of memory there
// (here for the 12 MiB the host name asks) is logged like a failure on the pass's
// own thread, the configuration is activated, and the agent goes on.
TEST_F(DownloadTest, RunningOutOfMemoryInTheReportEndsOnlyTheReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  env.system.host_name = [] { return std::expected<std::string, util::IoError>(std::string(size_t{12} << 20, 'n')); };
  desire(config("c1", {}));
  EXPECT_EXIT(
      {
        test_support::LogCapture logs;
        test_support::FailingAllocations out_of_memory(size_t{8} << 20);
        out_of_memory.release();
        const bool passed = pass().has_value();
        const bool logged =
            logs.contains(Level::Error, "Failed resolving redfish computer system: Task ended by an unexpected error: "
                                        "std::bad_alloc");
        std::_Exit(passed && logged && current_id() == "c1" ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(DownloadTest, ContentsFollowedByAFailedStatusWriteNothing) {
  fs::create_directories(env.paths.download_dir);
  std::ofstream(env.paths.download_dir / "f1") << "old";
  ASSERT_TRUE(store.db().store_file_info(file_info("f1", 5)).has_value());
  v1::GetFileContentsResponse contents;
  contents.set_contents("hello");  // the described length, but the transfer was cut short
  server.set_reply("GetFileContents",
                   Reply::raw({proto::encode(contents)}, grpc::Status(grpc::StatusCode::UNAVAILABLE, "stream reset")));
  desire(config("c1", {"f1"}));
  test_support::LogCapture logs;
  EXPECT_FALSE(pass().has_value());
  EXPECT_EQ(test_support::read_file(env.paths.download_dir / "f1"), "old");
  EXPECT_FALSE(has_partial_file());
  EXPECT_TRUE(store.db().find_deployed_files()->empty());
  EXPECT_TRUE(logs.contains(Level::Error, "Failed downloading file: "));
  EXPECT_EQ(current_id(), "<none>");
}

// A download counts as placed only once the rename that put it there is on
// disk: when syncing the folder fails, the file is not left to be taken as
// present by the next pass (it would never be recorded, so never cleaned up);
// that pass downloads it again and records it.
TEST_F(DownloadTest, AFailedSyncOfTheFolderIsRetriedByTheNextPass) {
  ASSERT_TRUE(store.db().store_file_info(file_info("f1", 5)).has_value());
  desire(config("c1", {"f1"}));
  int folder_syncs = 0;
  bool fail = true;
  env.syncs.folder = [&](int fd) -> std::expected<void, util::IoError> {
    ++folder_syncs;
    if (fail) return std::unexpected(util::IoError::from_errno(EIO));
    return util::sync_fd(fd);
  };
  test_support::LogCapture logs;
  EXPECT_FALSE(pass().has_value());
  EXPECT_EQ(folder_syncs, 1);
  EXPECT_TRUE(logs.contains(Level::Error, "Failed downloading file: "));
  EXPECT_TRUE(store.db().find_deployed_files()->empty());
  EXPECT_EQ(current_id(), "<none>");

  fail = false;
  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(server.calls("GetFileContents").size(), 2u);
  EXPECT_EQ(folder_syncs, 2);
  EXPECT_EQ(test_support::read_file(env.paths.download_dir / "f1"), "hello");
  ASSERT_EQ(store.db().find_deployed_files()->size(), 1u);
  EXPECT_EQ(current_id(), "c1");
  EXPECT_FALSE(has_partial_file());
}

// A download kept at its name by a failed folder sync has no record of a placed
// file: when the configuration drops it before the retry, it goes all the same,
// after a restart too. A file at a named id that the agent never replaced (the
// download failed before its rename) is not the agent's and stays.
TEST_F(DownloadTest, ADownloadKeptByAFailedSyncGoesWithTheConfigurationThatNamedIt) {
  const auto path = (root.path() / "restarted.db").string();
  auto db = *configdb::ConfigDb::open(path);
  const auto pass_with = [&](configdb::ConfigDb& own) { return handle_downloads(DownloadContext{env, own, channel, *bitscope}); };
  serve_files({{"f0", "hello"}, {"f1", "hello"}});
  fs::create_directories(env.paths.download_dir);
  std::ofstream(env.paths.download_dir / "f0") << "mine";
  for (const auto* id : {"f0", "f1"}) ASSERT_TRUE(db->store_file_info(file_info(id, 5)).has_value());
  const auto failing = [](int) -> std::expected<void, util::IoError> { return std::unexpected(util::IoError::from_errno(EIO)); };

  env.syncs.file = failing;  // before the rename: "mine" stays at f0
  ASSERT_TRUE(db->store_desired_config(config("c1", {"f0"})).has_value());
  EXPECT_FALSE(pass_with(*db).has_value());
  env.syncs = {};
  env.syncs.folder = failing;  // after the rename: the download stays at f1
  ASSERT_TRUE(db->store_desired_config(config("c2", {"f1"})).has_value());
  EXPECT_FALSE(pass_with(*db).has_value());
  ASSERT_EQ(test_support::read_file(env.paths.download_dir / "f1"), "hello");
  ASSERT_EQ(test_support::read_file(env.paths.download_dir / "f0"), "mine");
  ASSERT_EQ(db->find_unsynced_files().value().size(), 1u);
  env.syncs = {};

  ASSERT_TRUE(db->store_desired_config(config("c3", {})).has_value());
  db.reset();
  db = *configdb::ConfigDb::open(path);
  ASSERT_TRUE(pass_with(*db).has_value());
  ASSERT_EQ(db->find_current_config_id().value_or("<none>"), "c3");
  file::run_cleanup_dereferenced_files(env.paths, *db);
  EXPECT_FALSE(fs::exists(env.paths.download_dir / "f1"));
  EXPECT_EQ(test_support::read_file(env.paths.download_dir / "f0"), "mine");
  EXPECT_TRUE(db->find_unsynced_files().value().empty());
  test_support::LogCapture logs;
  file::run_cleanup_dereferenced_files(env.paths, *db);  // nothing left to do, nothing to complain about
  EXPECT_EQ(test_support::read_file(env.paths.download_dir / "f0"), "mine");
  EXPECT_TRUE(logs.messages(Level::Error).empty());
}

// The rename of a kept download may not have reached the disk: with the file
// gone, the record goes without complaint.
TEST_F(DownloadTest, AKeptDownloadLostWithItsRenameLeavesNoRecord) {
  fs::create_directories(env.paths.download_dir);  // made by the download that was kept
  ASSERT_TRUE(store.db().store_unsynced_file(file_info("f1", 5)).has_value());
  store.make_current(config("c1", {}));
  test_support::LogCapture logs;
  file::run_cleanup_dereferenced_files(env.paths, store.db());
  EXPECT_TRUE(store.db().find_unsynced_files().value().empty());
  EXPECT_TRUE(logs.messages(Level::Error).empty());
}

// While the configuration still names it, the kept download stays through the
// cleanup passes, the next pass writes it anew, and the one after fetches nothing.
TEST_F(DownloadTest, AKeptDownloadStillNamedIsCompletedOnce) {
  ASSERT_TRUE(store.db().store_file_info(file_info("f1", 5)).has_value());
  store.make_current(config("c1", {"f1"}));
  bool fail = true;
  env.syncs.folder = [&](int fd) -> std::expected<void, util::IoError> {
    if (fail) return std::unexpected(util::IoError::from_errno(EIO));
    return util::sync_fd(fd);
  };
  EXPECT_FALSE(pass().has_value());
  file::run_cleanup_dereferenced_files(env.paths, store.db());
  ASSERT_EQ(test_support::read_file(env.paths.download_dir / "f1"), "hello");
  EXPECT_EQ(store.db().find_unsynced_files().value().size(), 1u);

  fail = false;
  ASSERT_TRUE(pass().has_value());
  file::run_cleanup_dereferenced_files(env.paths, store.db());
  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(server.calls("GetFileContents").size(), 2u);
  EXPECT_EQ(test_support::read_file(env.paths.download_dir / "f1"), "hello");
  ASSERT_EQ(store.db().find_deployed_files()->size(), 1u);
  EXPECT_TRUE(store.db().find_unsynced_files().value().empty());

  store.make_current(config("c2", {}));
  file::run_cleanup_dereferenced_files(env.paths, store.db());
  EXPECT_FALSE(fs::exists(env.paths.download_dir / "f1"));
  EXPECT_TRUE(store.db().find_deployed_files()->empty());
}

TEST_F(DownloadTest, ChangedComputerSystemIsReportedAtTheNextActivationOnly) {
  desire(config("c1", {}));
  ASSERT_TRUE(pass().has_value());
  env.system.host_name = [] { return std::expected<std::string, util::IoError>("renamed"); };
  ASSERT_TRUE(pass().has_value());  // same configuration: no activation, no report
  EXPECT_EQ(server.calls("StoreRedfishComputerSystem").size(), 1u);
  desire(config("c2", {}));
  ASSERT_TRUE(pass().has_value());
  const auto reports = server.calls("StoreRedfishComputerSystem");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].message<v1::StoreRedfishComputerSystemRequest>().computer_system().host_name(), "renamed");
}

TEST_F(DownloadTest, UnchangedComputerSystemIsNotReportedAgain) {
  desire(config("c1", {}));
  ASSERT_TRUE(pass().has_value());
  desire(config("c2", {}));
  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(current_id(), "c2");
  EXPECT_EQ(server.calls("StoreRedfishComputerSystem").size(), 1u);
}

TEST_F(DownloadTest, ContentsOfWrongLengthAreNotWrittenAndThePassGoesOn) {
  fs::create_directories(env.paths.download_dir);
  std::ofstream(env.paths.download_dir / "f1") << "ab";  // an older, shorter file
  desire(config("c1", {"f1", "f2"}));
  for (const uint32_t size : {3u, 4294967295u}) {
    ASSERT_TRUE(store.db().store_file_info(file_info("f1", size)).has_value());
    ASSERT_TRUE(store.db().store_file_info(file_info("f2", 5)).has_value());
    test_support::LogCapture logs;
    ASSERT_TRUE(pass().has_value());
    EXPECT_EQ(test_support::read_file(env.paths.download_dir / "f1"), "ab");
    EXPECT_TRUE(logs.contains(Level::Error, "Failed downloading file: \"file f1 arrived with 5 bytes, its file info gives " +
                                                std::to_string(size) + "\""));
    EXPECT_EQ(test_support::read_file(env.paths.download_dir / "f2"), "hello");  // the next file is still fetched
    ASSERT_EQ(store.db().find_deployed_files()->size(), 1u);
    EXPECT_EQ(current_id(), "c1");
  }
}

TEST_F(DownloadTest, FailedWriteKeepsWhatIsAtThePathAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(store.db().store_file_info(file_info("f1", 5)).has_value());
  fs::create_directories(env.paths.download_dir / "f1" / "inside");  // cannot be replaced by a file
  desire(config("c1", {"f1"}));
  test_support::LogCapture logs;

  run_downloads(DownloadContext{env, store.db(), channel, *bitscope});
  EXPECT_TRUE(fs::exists(env.paths.download_dir / "f1" / "inside"));
  EXPECT_EQ(std::distance(fs::directory_iterator(env.paths.download_dir), fs::directory_iterator()), 1);
  EXPECT_TRUE(logs.contains(Level::Error, "Failed downloading file: "));
  EXPECT_TRUE(logs.contains(Level::Error, "Failed downloading: "));
  EXPECT_EQ(current_id(), "<none>");
}

TEST_F(DownloadTest, FailedOrEmptyFileInfoAnswerEndsThePassBeforeActivation) {
  v1::GetFileInfoResponse without_info;
  const std::vector<Reply> replies = {Reply::failure(grpc::StatusCode::UNAVAILABLE, "down"), Reply::of(without_info)};
  for (const auto& reply : replies) {
    server.set_reply("GetFileInfo", reply);
    desire(config("c1", {"f1"}));
    test_support::LogCapture logs;
    EXPECT_FALSE(pass().has_value());
    EXPECT_EQ(current_id(), "<none>");
    EXPECT_TRUE(logs.contains(Level::Error, "Failed requesting file info: "));
    EXPECT_TRUE(logs.contains(Level::Error, "Failed downloading file info's: "));
    EXPECT_TRUE(server.calls("GetFileContents").empty());
  }
}

TEST_F(DownloadTest, RefusedIdsAreSkippedLikeFailedLookups) {
  fs::create_directories(env.paths.download_dir);
  std::ofstream(root.path() / "var/lib/brenvo/escape") << "keep";
  // An id in the configuration, and one the server hands back.
  reply_file_info(file_info("../escape", 5));
  desire(config("c1", {"../escape", "-rf", "f2"}));
  test_support::LogCapture logs;

  ASSERT_TRUE(pass().has_value());
  EXPECT_TRUE(logs.contains(Level::Error, "Failed loading file info: Refused file id \"../escape\""));
  EXPECT_TRUE(logs.contains(Level::Error, "Failed loading file info: Refused file id \"-rf\""));
  EXPECT_TRUE(logs.contains(Level::Error, "Failed requesting file info: Refused file id \"../escape\""));
  EXPECT_EQ(server.calls("GetFileInfo").size(), 1u);  // only f2 was asked for
  EXPECT_FALSE(store.db().find_file_info("../escape").has_value());
  EXPECT_EQ(test_support::read_file(root.path() / "var/lib/brenvo/escape"), "keep");
  EXPECT_EQ(current_id(), "c1");
}

// A server that accepts the download and stays silent: the download fails once
// the bound for the file's size has passed, nothing is activated meanwhile, and the
// next pass asks again.
TEST_F(DownloadTest, ASilentServerFailsTheDownloadAndTheNextPassAsksAgain) {
  env.periods.download_silence = std::chrono::milliseconds(300);
  ASSERT_TRUE(store.db().store_file_info(file_info("f1", 5)).has_value());
  desire(config("c1", {"f1"}));
  test_support::LogCapture logs;
  std::future<std::expected<void, util::BoxedError>> first;  // outlives the server, which ends a held call
  test_support::TestServer silent;
  v1::GetFileContentsResponse contents;
  contents.set_contents("hello");
  silent.set_reply("GetFileContents", Reply::of(contents));
  silent.hold_calls("GetFileContents");
  api::TestSettings silent_settings;
  silent_settings.set_url(silent.url());
  silent_settings.set_key("key");
  const auto channel = api::new_channel(silent_settings.source(), true);
  ASSERT_TRUE(channel);
  // Connected first: on a slow machine the bound could otherwise pass before the
  // call reaches the server at all.
  ASSERT_TRUE((*channel)->WaitForConnected(std::chrono::system_clock::now() + test_support::kServerWait));
  const DownloadContext context{env, store.db(), *channel, *bitscope};

  first = std::async(std::launch::async, [&] { return handle_downloads(context); });
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(first.get().has_value());
  const auto failures = logs.messages(Level::Error);
  ASSERT_FALSE(failures.empty());
  EXPECT_THAT(failures[0], ::testing::StartsWith("Failed downloading file: "));
  EXPECT_THAT(failures[0], ::testing::HasSubstr("DeadlineExceeded"));
  EXPECT_EQ(current_id(), "<none>");
  ASSERT_TRUE(silent.wait_for_calls(1));

  silent.release_calls("GetFileContents");
  ASSERT_TRUE(handle_downloads(context).has_value());
  EXPECT_EQ(test_support::read_file(env.paths.download_dir / "f1"), "hello");
  EXPECT_EQ(silent.calls("GetFileContents").size(), 2u);
  EXPECT_EQ(current_id(), "c1");
}

// The bound grows with the file: an answer that comes after the silence a small
// file is allowed is still taken for a file of the largest size one message carries.
TEST_F(DownloadTest, ALargeFileIsGivenLongerThanASmallOne) {
  env.periods.download_silence = std::chrono::milliseconds(300);
  constexpr uint32_t kLargest = (4u << 20) - 5;  // the field's tag and length take the rest
  const std::string large(kLargest, 'x');
  const std::map<std::string, std::string> files = {{"small", "hello"}, {"large", large}};
  for (const auto& [id, contents] : files) {
    ASSERT_TRUE(store.db().store_file_info(file_info(id, static_cast<uint32_t>(contents.size()))).has_value());
  }
  server.set_reply_hook("GetFileContents", [files](const test_support::RecordedCall& call) {
    std::this_thread::sleep_for(std::chrono::milliseconds(900));  // three times the silence allowed
    v1::GetFileContentsResponse response;
    response.set_contents(files.at(call.message<v1::GetFileContentsRequest>().file_id()));
    return Reply::of(response);
  });
  struct Case {
    std::string id;
    bool fetched;
  };
  for (const auto& [id, fetched] : {Case{"small", false}, Case{"large", true}}) {
    SCOPED_TRACE(id);
    desire(config("c-" + id, {id}));
    test_support::LogCapture logs;
    EXPECT_EQ(pass().has_value(), fetched);
    EXPECT_EQ(fs::exists(env.paths.download_dir / id), fetched);
    EXPECT_EQ(logs.contains(Level::Error, "Failed downloading file: "), !fetched);
  }
}

// For any size a file can have, the bound leaves the silence plus the time its
// bytes take at the slowest rate served (`download_per_mib`), and never shrinks
// as the file grows; past what one message carries it grows no further.
TEST(DownloadBound, CoversEverySizeAtTheSlowestRate) {
  const platform::Periods periods;
  std::mt19937_64 random(7);
  std::uniform_int_distribution<uint64_t> sizes(0, uint64_t{1} << 32);
  const uint64_t limit = api::kMaxReceiveMessageLength;
  for (int i = 0; i < 10000; ++i) {
    const uint64_t size = sizes(random);
    const auto bound = download_bound(size, periods);
    const double mib = static_cast<double>(std::min(size, limit)) / (1 << 20);
    EXPECT_GE(bound.count(), periods.download_silence.count() + mib * periods.download_per_mib.count() - 1) << size;
    EXPECT_LE(download_bound(size / 2, periods), bound) << size;
    EXPECT_LE(bound, download_bound(limit, periods)) << size;
  }
  EXPECT_EQ(download_bound(0, periods), periods.download_silence);
  EXPECT_EQ(download_bound(limit, periods), periods.download_silence + 4 * periods.download_per_mib);
}

// A child whose files may not grow past 4 KiB writes 64 KiB: the write fails
// part-way through the file.
TEST(PartialFiles, WriteFailingPartWayKeepsTheOldFileAndLeavesNoTemporaryFile) {
  test_support::TempDir dir;
  const auto target = dir.path() / "f1";
  std::ofstream(target) << "old";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto written = write_replacing(target, std::string(64 * 1024, 'x'));
    ::_exit(written ? 1 : written.error().code == EFBIG ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the write succeeded, 2: it failed with another error";
  EXPECT_EQ(test_support::read_file(target), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(PartialFiles, ReplacementIsPrivateAndReplacesALinkNotItsTarget) {
  test_support::TempDir dir;
  std::ofstream(dir.path() / "target") << "precious";
  fs::create_symlink(dir.path() / "target", dir.path() / "f1");
  ASSERT_TRUE(write_replacing(dir.path() / "f1", "new").has_value());
  EXPECT_EQ(test_support::read_file(dir.path() / "target"), "precious");
  EXPECT_FALSE(fs::is_symlink(dir.path() / "f1"));
  EXPECT_EQ(test_support::read_file(dir.path() / "f1"), "new");
  EXPECT_EQ(mode_of(dir.path() / "f1"), "0600");
}

}  // namespace
}  // namespace brenvo_agent::controller::download
