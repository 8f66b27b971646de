// Throughput of the metrics queue of the data db: 10,000 families stored, read
// and deleted the way the capture tasks and the upload loop do it, on a real
// store in a temporary directory. Reports families per second (items_per_second).
#include <benchmark/benchmark.h>

#include <string>

#include "datadb/data_db.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace brenvo_agent;
namespace v1 = brenvo::agent::v1;

constexpr int kFamilies = 10000;
constexpr std::uint16_t kUploadBatch = 1000;  // the upload loop's limit

// A family shaped like a node collector's: eight labelled gauges.
v1::MetricFamily node_family(int n) {
  v1::MetricFamily family;
  family.set_name("node_cpu_seconds_total_" + std::to_string(n % 50));
  family.set_field_type(v1::Counter);
  for (int i = 0; i < 8; ++i) {
    auto* metric = family.add_metrics();
    metric->set_timestamp_ms(1700000000000 + n);
    auto* cpu = metric->add_labels();
    cpu->set_name("cpu");
    cpu->set_value(std::to_string(i));
    auto* mode = metric->add_labels();
    mode->set_name("mode");
    mode->set_value("user");
    metric->mutable_counter()->set_value(1234.5 + n);
  }
  return family;
}

class Store {
 public:
  Store() : db_(DataDb::open(dir_ / "data").value()) {}
  datadb::DataDb& db() { return *db_; }

  // Queues kFamilies families, `per_call` families per store_metrics call.
  void fill(int per_call) {
    for (int n = 0; n < kFamilies; n += per_call) {
      std::vector<v1::MetricFamily> batch;
      for (int i = n; i < n + per_call && i < kFamilies; ++i) batch.push_back(node_family(i));
      if (!db_->store_metrics(std::move(batch))) std::abort();
    }
  }

 private:
  using DataDb = datadb::DataDb;
  test_support::TempDir dir_;  // removed with the store
  std::shared_ptr<DataDb> db_;
};

// Range(0): families per store_metrics call (one capture's worth).
void BM_StoreMetrics(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      Store store;
      state.ResumeTiming();
      store.fill(static_cast<int>(state.range(0)));
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFamilies);
}
BENCHMARK(BM_StoreMetrics)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindMetrics(benchmark::State& state) {
  Store store;
  store.fill(100);
  for (auto _ : state) {
    auto queued = store.db().find_metrics(0);
    if (!queued || queued->ids.size() != kFamilies) std::abort();
    benchmark::DoNotOptimize(queued);
  }
  state.SetItemsProcessed(state.iterations() * kFamilies);
}
BENCHMARK(BM_FindMetrics)->Unit(benchmark::kMillisecond)->UseRealTime();

// The upload loop: read a batch of 1000, delete it, until the queue is empty.
void BM_DrainMetrics(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      Store store;
      store.fill(100);
      state.ResumeTiming();
      while (true) {
        auto batch = store.db().find_metrics(kUploadBatch);
        if (!batch) std::abort();
        if (batch->ids.empty()) break;
        if (!store.db().delete_metrics_by_id(batch->ids)) std::abort();
      }
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFamilies);
}
BENCHMARK(BM_DrainMetrics)->Unit(benchmark::kMillisecond)->UseRealTime();

// Deleting alone, in the upload loop's batches.
void BM_DeleteMetrics(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      Store store;
      store.fill(100);
      auto all = store.db().find_metrics(0).value();
      state.ResumeTiming();
      for (std::size_t start = 0; start < all.ids.size(); start += kUploadBatch) {
        std::span<const std::uint64_t> batch(all.ids.data() + start, kUploadBatch);
        if (!store.db().delete_metrics_by_id(batch)) std::abort();
      }
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFamilies);
}
BENCHMARK(BM_DeleteMetrics)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
