// What one pass over an unpacked archive costs: an archive of 5,000 files of
// 512 bytes in 50 folders is unpacked into a destination that already holds the
// previous pass's tree, as happens every 5 s while the destination folder's size
// differs from the deploy's. ArchivePassUnchanged unpacks the same archive each
// time; ArchivePassAllChanged alternates between two archives whose files all
// differ, so every file is replaced at every pass. Each pass runs tar and puts
// what it placed on disk; the time is wall-clock (the waits for the disk are
// the point). The first unpack, into an empty destination, is not timed.
// Run: build/bench/bundle_bench [--benchmark_repetitions=5]
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "controller/bundle/file_deploy.hpp"
#include "platform/agent_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace brenvo_agent;
namespace fs = std::filesystem;

constexpr int kFolders = 50;
constexpr int kFilesPerFolder = 100;

// Makes the archive `id` in the download folder, every file filled with
// `fill`; false when tar failed.
bool make_archive(const platform::AgentEnv& env, const fs::path& scratch, const std::string& id, char fill) {
  const std::string contents(512, fill);
  for (int folder = 0; folder < kFolders; ++folder) {
    const auto dir = scratch / "pkg" / ("folder" + std::to_string(folder));
    fs::create_directories(dir);
    for (int file = 0; file < kFilesPerFolder; ++file) std::ofstream(dir / ("file" + std::to_string(file))) << contents;
  }
  fs::create_directories(env.paths.download_dir);
  auto made = env.runner->run(
      {"tar", "-czf", (env.paths.download_dir / id).string(), "-C", scratch.string(), "pkg"});
  return made && made->success();
}

void ArchivePasses(benchmark::State& bench, bool all_changed) {
  test_support::TempDir root;
  platform::AgentEnv env;
  env.paths.download_dir = root.path() / "files";
  if (!make_archive(env, root.path() / "a", "a.tgz", 'a') || !make_archive(env, root.path() / "b", "b.tgz", 'b')) {
    bench.SkipWithError("could not make the archives");
    return;
  }
  brenvo::agent::v1::FileDeploy deploy;
  deploy.set_dest_path((root.path() / "opt/pkg").string());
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
    if (!pass(all_changed && second ? "b.tgz" : "a.tgz")) {
      bench.SkipWithError("the pass failed");
      break;
    }
  }
  bench.counters["files"] = kFolders * kFilesPerFolder;
}

void ArchivePassUnchanged(benchmark::State& bench) { ArchivePasses(bench, false); }
void ArchivePassAllChanged(benchmark::State& bench) { ArchivePasses(bench, true); }

BENCHMARK(ArchivePassUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK(ArchivePassAllChanged)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

}  // namespace

BENCHMARK_MAIN();
