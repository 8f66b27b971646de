// What one full collection of the node collectors costs on this machine, against
// Debian's prometheus-node-exporter answering one scrape with the same sources.
// Reports thread CPU time per collection (cpu_ns), heap allocations per collection
// (allocs) and the process's resident set (rss_kib); for the peer, its process CPU
// time per scrape (peer_cpu_ns).
//
// Then, side by side at a subscription's 1 s rate (so caches are as cold as on a
// device), one full capture as a capture task makes it (collect, gather,
// convert, encode and StoreMetrics to the test server on loopback) against one
// scrape of the peer, alternating which goes first; prints the median wall time
// of each and their ratio. Run: build/bench/metrics_bench
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/channel.hpp"
#include "api/test_settings.hpp"
#include "configdb/config_db.hpp"
#include "controller/metrics/capture.hpp"
#include "controller/metrics/metric_collectors.hpp"
#include "datadb/data_db.hpp"
#include "metrics/convert.hpp"
#include "support/node_exporter_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "capture_rig.hpp"

namespace {

std::atomic<long> g_allocations{0};

}  // namespace

// Counting replacement of the global allocation functions; GCC cannot see that
// the pointers freed here come from the matching replacement above.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace brenvo_agent;
using namespace brenvo_agent::controller::metrics;

double thread_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

double rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6));
  }
  return 0;
}

// utime + stime of a process, in nanoseconds.
double process_cpu_ns(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) * 1e9 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

MetricCollectors real_collectors(::brenvo_agent::metrics::Registry& registry) {
  return MetricCollectors::create(registry, {"/proc", "/sys", platform::KernelStats::real()}, nullptr, nullptr).value();
}

template <typename Body>
void measure(benchmark::State& state, Body body) {
  body();  // the first pass makes the series and grows the thread's buffers
  const double cpu_before = thread_cpu_ns();
  const long allocations_before = g_allocations.load();
  for (auto _ : state) body();
  const double n = static_cast<double>(state.iterations());
  state.counters["cpu_ns"] = (thread_cpu_ns() - cpu_before) / n;
  state.counters["allocs"] = static_cast<double>(g_allocations.load() - allocations_before) / n;
  state.counters["rss_kib"] = rss_kib();
}

void BM_Collection(benchmark::State& state) {
  ::brenvo_agent::metrics::Registry registry;
  const auto collectors = real_collectors(registry);
  measure(state, [&] { collectors.collect_all(); });
}
BENCHMARK(BM_Collection)->MinTime(2.0);

// Each node collector alone, by its place in the set (2 node_cpu ... 9 process).
void BM_OneCollector(benchmark::State& state) {
  ::brenvo_agent::metrics::Registry registry;
  const auto collectors = real_collectors(registry);
  auto& collector = *collectors.in_order[static_cast<size_t>(state.range(0))];
  measure(state, [&] { collector.collect(); });
}
BENCHMARK(BM_OneCollector)->DenseRange(2, 9)->MinTime(0.5);

// What a capture does before its upload: collect, gather and convert.
void BM_CollectGatherConvert(benchmark::State& state) {
  ::brenvo_agent::metrics::Registry registry;
  const auto collectors = real_collectors(registry);
  measure(state, [&] {
    collectors.collect_all();
    benchmark::DoNotOptimize(::brenvo_agent::metrics::convert_metric_families(registry.gather()));
  });
}
BENCHMARK(BM_CollectGatherConvert)->MinTime(2.0);

void BM_NodeExporterScrape(benchmark::State& state) {
  auto peer = test_support::NodeExporterPeer::start();
  if (!peer) {
    state.SkipWithError("prometheus-node-exporter is not installed (dev/setup.sh installs it)");
    return;
  }
  benchmark::DoNotOptimize(peer->scrape_text());
  const double before = process_cpu_ns(peer->pid());
  for (auto _ : state) benchmark::DoNotOptimize(peer->scrape_text());
  state.counters["peer_cpu_ns"] = (process_cpu_ns(peer->pid()) - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_NodeExporterScrape)->MinTime(5.0)->UseRealTime();

constexpr int kSideBySideRounds = 20;
constexpr auto kCaptureRate = std::chrono::seconds(1);

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// Wall time of `body` in milliseconds.
template <typename Body>
double wall_ms(Body body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}


void run_side_by_side() {
  auto peer = test_support::NodeExporterPeer::start();
  if (!peer) {
    std::printf("side by side: skipped, prometheus-node-exporter is not installed (dev/setup.sh installs it)\n");
    return;
  }
  bench::CaptureRig rig;
  rig.capture();  // the first makes the series and the connection
  peer->scrape_text();
  std::vector<double> captures, scrapes;
  auto next = std::chrono::steady_clock::now();
  for (int round = 0; round < kSideBySideRounds; ++round) {
    next += kCaptureRate;
    std::this_thread::sleep_until(next);
    const auto one_capture = [&] { captures.push_back(wall_ms([&] { rig.capture(); })); };
    const auto one_scrape = [&] { scrapes.push_back(wall_ms([&] { benchmark::DoNotOptimize(peer->scrape_text()); })); };
    if (round % 2 == 0) {
      one_capture();
      one_scrape();
    } else {
      one_scrape();
      one_capture();
    }
  }
  if (rig.uploads() != static_cast<size_t>(kSideBySideRounds) + 1 || rig.queued() != 0) {
    std::printf("side by side: an upload failed (%zu uploads, %zu families queued); no figures\n", rig.uploads(),
                rig.queued());
    return;
  }
  const double capture_ms = median(captures);
  const double scrape_ms = median(scrapes);
  std::printf("side by side, %d rounds at one a second, median wall time:\n", kSideBySideRounds);
  std::printf("  full capture (collect, gather, convert, encode, StoreMetrics): %.3f ms\n", capture_ms);
  std::printf("  node_exporter scrape of the same sources:                     %.3f ms\n", scrape_ms);
  std::printf("  capture / scrape = %.2f\n", capture_ms / scrape_ms);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  run_side_by_side();
  return 0;
}
