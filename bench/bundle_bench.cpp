// What one pass over an unpacked archive costs: an archive of 5,000 files of
// 512 bytes in 50 folders is unpacked into a destination that already holds the
// previous pass's tree, as happens every 5 s while the destination folder's size
// differs from the deploy's. ArchivePassUnchanged unpacks the same archive each
// time; ArchivePassFewChanged alternates between two archives that differ in 5
// files, and ArchivePassAllChanged between two whose files all differ, so that
// many files are replaced at every pass. Each pass runs tar and puts what it
// placed on disk; the time is wall-clock (the waits for the disk are the
// point). The first unpack, into an empty destination, is not timed.
// ArchivePassUnchanged runs the controller's placing pass itself, with the
// bundle recorded, as every 5 s; its "syncs" counter is the syncs of files,
// folders and file systems one pass makes (0 is the aim; the store's own sync
// shows under strace -e fdatasync); ArchivePassUnchangedIntoAMountPoint does
// the same into a destination that is a mount point of its own (root only).
// PlainTar is the yardstick: tar -x of the same archive into an empty folder,
// nothing synced; TarAndSync adds
// "sync -f" of that folder, as a script that unpacks and syncs would.
// Run: build/bench/bundle_bench [--benchmark_repetitions=5]
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "configdb/config_db.hpp"
#include "controller/bundle/bundle_controller.hpp"
#include "controller/bundle/file_deploy.hpp"
#include "platform/agent_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace brenvo_agent;
namespace fs = std::filesystem;

constexpr int kFolders = 50;
constexpr int kFilesPerFolder = 100;

// Makes the archive `id` in the download folder, every file filled with
// `fill` but the first `others` files, filled with `other`; false when tar
// failed.
bool make_archive(const platform::AgentEnv& env, const fs::path& scratch, const std::string& id, char fill,
                  int others = 0, char other = 0) {
  int made_files = 0;
  for (int folder = 0; folder < kFolders; ++folder) {
    const auto dir = scratch / "pkg" / ("folder" + std::to_string(folder));
    fs::create_directories(dir);
    for (int file = 0; file < kFilesPerFolder; ++file) {
      std::ofstream(dir / ("file" + std::to_string(file))) << std::string(512, made_files++ < others ? other : fill);
    }
  }
  fs::create_directories(env.paths.download_dir);
  auto made = env.runner->run(
      {"tar", "-czf", (env.paths.download_dir / id).string(), "-C", scratch.string(), "pkg"});
  return made && made->success();
}

struct Archives {
  test_support::TempDir root;
  platform::AgentEnv env;
  bool made = false;

  Archives() {
    env.paths.download_dir = root.path() / "files";
    made = make_archive(env, root.path() / "a", "a.tgz", 'a') && make_archive(env, root.path() / "b", "b.tgz", 'b') &&
           make_archive(env, root.path() / "c", "c.tgz", 'a', 5, 'c');
  }
};

void ArchivePasses(benchmark::State& bench, const std::string& other) {
  Archives archives;
  auto& env = archives.env;
  if (!archives.made) {
    bench.SkipWithError("could not make the archives");
    return;
  }
  brenvo::agent::v1::FileDeploy deploy;
  deploy.set_dest_path((archives.root.path() / "opt/pkg").string());
  deploy.set_unarchive(true);
  deploy.set_size(1);
  const auto pass = [&](const std::string& id) {
    auto placed = controller::bundle::provision_file_deploy(env, id, deploy);
    return placed && *placed;
  };
  if (!pass("a.tgz")) bench.SkipWithError("the first unpack failed");
  bool second = false;
  for (auto _ : bench) {
    second = !second;
    if (!pass(second ? other : "a.tgz")) {
      bench.SkipWithError("the pass failed");
      break;
    }
  }
  bench.counters["files"] = kFolders * kFilesPerFolder;
}

// Counts the syncs of files, folders and file systems, and makes them.
struct CountedSyncs {
  int count = 0;
  util::Syncs syncs(const util::Syncs& real) {
    const auto counted = [this](util::SyncFd sync) {
      return [this, sync](int fd) {
        ++count;
        return sync(fd);
      };
    };
    return {counted(real.file), counted(real.folder), counted(real.file_system)};
  }
};

// A tmpfs mounted at `at` in a mount namespace of this process's own, so the
// host never sees it; unmounted when the object goes.
struct PrivateTmpfs {
  std::filesystem::path at;
  bool mounted = false;
  explicit PrivateTmpfs(std::filesystem::path where) : at(std::move(where)) {
    fs::create_directories(at);
    mounted = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=256m") == 0;
  }
  ~PrivateTmpfs() {
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
  }
};

void ArchivePassUnchangedInto(benchmark::State& bench, bool mount_point) {
  Archives archives;
  auto& env = archives.env;
  if (!archives.made) {
    bench.SkipWithError("could not make the archives");
    return;
  }
  std::optional<PrivateTmpfs> mounted;
  if (mount_point && !mounted.emplace(archives.root.path() / "opt/pkg").mounted) {
    bench.SkipWithError("cannot mount a tmpfs here (needs root)");
    return;
  }
  auto db = configdb::ConfigDb::open((archives.root.path() / "config.db").string());
  if (!db) {
    bench.SkipWithError("could not open the store");
    return;
  }
  brenvo::agent::v1::Config config;
  config.set_id("c1");
  auto& bundle = *config.add_bundles();
  bundle.set_name("pkg");
  auto& deploy = (*bundle.mutable_file_deploys())["a.tgz"];
  deploy.set_dest_path((archives.root.path() / "opt/pkg").string());
  deploy.set_unarchive(true);
  deploy.set_size(1);
  if (!(*db)->store_desired_config(config) || !(*db)->store_current_config_id("c1")) {
    bench.SkipWithError("could not store the configuration");
    return;
  }
  controller::bundle::run_provision_bundles(env, **db);  // places and records it
  if (!(*db)->find_deployed_bundle("pkg")) bench.SkipWithError("the first pass failed");
  CountedSyncs counted;
  env.syncs = counted.syncs(env.syncs);
  int64_t passes = 0;
  for (auto _ : bench) {
    controller::bundle::run_provision_bundles(env, **db);
    ++passes;
  }
  bench.counters["files"] = kFolders * kFilesPerFolder;
  bench.counters["syncs"] = passes ? static_cast<double>(counted.count) / static_cast<double>(passes) : 0;
}
void ArchivePassUnchanged(benchmark::State& bench) { ArchivePassUnchangedInto(bench, false); }
// The same into a destination that is a mount point (a tmpfs), whose stage lies
// in the download folder, on another file system: what is unchanged is compared
// across it and nothing is copied.
void ArchivePassUnchangedIntoAMountPoint(benchmark::State& bench) { ArchivePassUnchangedInto(bench, true); }
void ArchivePassFewChanged(benchmark::State& bench) { ArchivePasses(bench, "c.tgz"); }
void ArchivePassAllChanged(benchmark::State& bench) { ArchivePasses(bench, "b.tgz"); }

// tar -x of the archive into a fresh folder, followed by `sync -f` of it when `sync`.
void TarInto(benchmark::State& bench, bool sync) {
  Archives archives;
  if (!archives.made) {
    bench.SkipWithError("could not make the archives");
    return;
  }
  int run = 0;
  for (auto _ : bench) {
    const auto into = archives.root.path() / ("plain" + std::to_string(run++));
    bench.PauseTiming();
    fs::create_directories(into);
    bench.ResumeTiming();
    auto ran = archives.env.runner->run({"tar", "-zxf", (archives.env.paths.download_dir / "a.tgz").string(), "-C",
                                         into.string(), "--strip-components", "1"});
    if (!ran || !ran->success()) {
      bench.SkipWithError("tar failed");
      break;
    }
    if (sync) {
      auto synced = archives.env.runner->run({"sync", "-f", into.string()});
      if (!synced || !synced->success()) {
        bench.SkipWithError("sync failed");
        break;
      }
    }
    bench.PauseTiming();
    fs::remove_all(into);
    bench.ResumeTiming();
  }
  bench.counters["files"] = kFolders * kFilesPerFolder;
}

void PlainTar(benchmark::State& bench) { TarInto(bench, false); }
void TarAndSync(benchmark::State& bench) { TarInto(bench, true); }

BENCHMARK(ArchivePassUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK(ArchivePassUnchangedIntoAMountPoint)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK(ArchivePassFewChanged)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK(ArchivePassAllChanged)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK(PlainTar)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK(TarAndSync)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

}  // namespace

BENCHMARK_MAIN();
