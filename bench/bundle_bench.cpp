// What one pass over an unpacked archive costs: an archive of 5,000 files of
// 512 bytes in 50 folders is unpacked into a destination that already holds the
// previous pass's tree, as happens every 5 s while the destination folder's size
// differs from the deploy's. Each pass runs tar and writes what it placed to
// disk; the time is wall-clock (the waits for the disk are the point).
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

// Makes the archive "pkg.tgz" in the download folder; false when tar failed.
bool make_archive(const platform::AgentEnv& env, const fs::path& scratch) {
  const std::string contents(512, 'x');
  for (int folder = 0; folder < kFolders; ++folder) {
    const auto dir = scratch / "pkg" / ("folder" + std::to_string(folder));
    fs::create_directories(dir);
    for (int file = 0; file < kFilesPerFolder; ++file) std::ofstream(dir / ("file" + std::to_string(file))) << contents;
  }
  fs::create_directories(env.paths.download_dir);
  auto made = env.runner->run(
      {"tar", "-czf", (env.paths.download_dir / "pkg.tgz").string(), "-C", scratch.string(), "pkg"});
  return made && made->success();
}

void ArchivePass(benchmark::State& bench) {
  test_support::TempDir root;
  platform::AgentEnv env;
  env.paths.download_dir = root.path() / "files";
  if (!make_archive(env, root.path() / "scratch")) {
    bench.SkipWithError("could not make the archive");
    return;
  }
  brenvo::agent::v1::FileDeploy deploy;
  deploy.set_dest_path((root.path() / "opt/pkg").string());
  deploy.set_unarchive(true);
  deploy.set_size(1);
  for (auto _ : bench) {
    auto placed = controller::bundle::provision_file_deploy(env, "pkg.tgz", deploy);
    if (!placed || !*placed) {
      bench.SkipWithError("the pass failed");
      break;
    }
  }
  bench.counters["files"] = kFolders * kFilesPerFolder;
}

BENCHMARK(ArchivePass)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

}  // namespace

BENCHMARK_MAIN();
