// Our descriptor-driven codec against protobuf's generated serializer and parser,
// on a large configuration and on a 1,000-family metrics upload. After the runs
// the ratio ours/protobuf of the median times is printed for each operation.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "proto/codec.hpp"
#include "proto/messages.hpp"

namespace v1 = brenvo::agent::v1;
using namespace brenvo_agent::proto;

namespace {

// Builds a configuration with many repeated fields of each kind (50 subscriptions, 8 fan
// thresholds, 400 file ids, 100 bundles of 4 map-keyed deploys, 30 services, 30 lambdas, 20 tags),
// so both codecs go through strings, nested messages, map entries, enums, floats and bools.
v1::Config large_config() {
  v1::Config config;
  config.set_id("cfg-0123456789abcdef");
  config.set_agent_id("agent-0123456789abcdef");
  config.set_chassis_type_id("01234567890123456789");
  config.set_hat_type_id("abcdefghijabcdefghij");
  for (int i = 0; i < 50; ++i) {
    auto* s = config.add_subscriptions();
    s->set_id("sub-" + std::to_string(i));
    s->set_metric_family_regex("node_.*_" + std::to_string(i));
    s->set_capture_interval_ms(15000);
  }
  auto* fan = config.mutable_fan();
  fan->set_scheme(v1::FanInterpolate);
  for (int i = 0; i < 8; ++i) {
    auto* t = fan->add_thresholds();
    t->set_temp_c(40.0f + 5.0f * static_cast<float>(i));
    t->set_speed_pct(static_cast<unsigned>(10 * i));
  }
  for (int i = 0; i < 400; ++i) config.add_file_ids("file-" + std::to_string(i) + "-0123456789abcdef");
  for (int b = 0; b < 100; ++b) {
    auto* bundle = config.add_bundles();
    bundle->set_name("bundle-" + std::to_string(b));
    bundle->add_package_dependencies("libfoo");
    bundle->add_package_dependencies("python3-bar");
    for (int f = 0; f < 4; ++f) {
      // The key index b * 4 + f gives each deploy its own key, 400 in all; for example, bundle 2,
      // part 3 gets "file-11". operator[] creates the entry on first use.
      auto& deploy = (*bundle->mutable_file_deploys())["file-" + std::to_string(b * 4 + f)];
      deploy.set_dest_path("/opt/app/" + std::to_string(b) + "/part-" + std::to_string(f));
      deploy.set_unix_file_mode(0644);
      // Only the first deploy of each bundle unarchives, so both bool values appear in the
      // encoding.
      deploy.set_unarchive(f == 0);
      deploy.set_size(123456u + static_cast<unsigned>(f));
    }
  }
  for (int i = 0; i < 30; ++i) {
    auto* s = config.add_systemd_services();
    s->set_name("service-" + std::to_string(i));
    s->set_service_file_id("file-" + std::to_string(i));
    s->set_started(true);
  }
  for (int i = 0; i < 30; ++i) {
    auto* l = config.add_lambdas();
    l->set_id("lambda-" + std::to_string(i));
    l->set_script_file_id("file-" + std::to_string(i));
    l->set_script_content_type("text/x-lua");
    l->set_trigger_type_id("trigger-" + std::to_string(i % 3));
  }
  for (int i = 0; i < 20; ++i) config.add_tags("tag-" + std::to_string(i));
  config.set_indicator_led(v1::IledLit);
  return config;
}

// Builds 1,000 families of 4 metrics, each metric with 2 labels, giving 4,000 metrics and 8,000
// labels in the upload.
v1::StoreMetricsRequest metrics_request() {
  v1::StoreMetricsRequest request;
  request.set_agent_id("agent-0123456789abcdef");
  for (int f = 0; f < 1000; ++f) {
    auto* family = request.add_metric_families();
    family->set_name("node_metric_family_" + std::to_string(f));
    // The field type cycles through the numbers 0 to 4. The switch below chooses the value kind by
    // the same remainder, so each of the five kinds gets 200 families.
    family->set_field_type(static_cast<v1::MetricType>(f % 5));
    for (int m = 0; m < 4; ++m) {
      auto* metric = family->add_metrics();
      // Timestamps within a family differ only by m.
      metric->set_timestamp_ms(1700000000000 + m);
      for (const char* name : {"cpu", "mode"}) {
        auto* label = metric->add_labels();
        label->set_name(name);
        label->set_value("value-" + std::to_string(m));
      }
      switch (f % 5) {
        case 0: metric->mutable_counter()->set_value(12345.5 + m); break;
        case 1: metric->mutable_gauge()->set_value(0.25 * m); break;
        case 2: {
          auto* s = metric->mutable_summary();
          s->set_sample_count(100);
          s->set_sample_sum(42.5);
          for (double q : {0.5, 0.9, 0.99}) {
            auto* quantile = s->add_quantile();
            quantile->set_quantile(q);
            quantile->set_value(q * 10);
          }
          break;
        }
        case 3: metric->mutable_untyped()->set_value(7.0); break;
        default: {
          auto* h = metric->mutable_histogram();
          h->set_sample_count(100);
          h->set_sample_sum(42.5);
          for (int b = 0; b < 6; ++b) {
            auto* bucket = h->add_bucket();
            bucket->set_cumulative_count(static_cast<unsigned>(b * 10));
            // The bounds double from bucket to bucket: 0.1, 0.2, 0.4, 0.8, 1.6, 3.2 for b = 0 to
            // 5.
            bucket->set_upper_bound(0.1 * (1 << b));
          }
        }
      }
    }
  }
  return request;
}

// The function-local static builds the message once, on the first call, so its construction never
// falls inside a timed loop.
const v1::Config& config() {
  static const v1::Config value = large_config();
  return value;
}

const v1::StoreMetricsRequest& metrics() {
  static const v1::StoreMetricsRequest value = metrics_request();
  return value;
}

// The source is a template argument returning a base Message reference, so one body serves both
// messages and the codec works through the descriptor, not the generated type.
template <const google::protobuf::Message& (*Source)()>
void EncodeOurs(benchmark::State& state) {
  const auto& message = Source();
  for (auto _ : state) {
    std::string bytes = encode(message);
    benchmark::DoNotOptimize(bytes);
  }
  // Throughput is the iteration count times the encoded length, worked out once after the loop
  // rather than per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded_len(message)));
}

template <const google::protobuf::Message& (*Source)()>
void EncodeProtobuf(benchmark::State& state) {
  const auto& message = Source();
  for (auto _ : state) {
    std::string bytes;
    message.SerializeToString(&bytes);
    benchmark::DoNotOptimize(bytes);
  }
  // Uses protobuf's own size, so both encode benchmarks report bytes in the same way.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.ByteSizeLong()));
}

template <const google::protobuf::Message& (*Source)()>
void DecodeOurs(benchmark::State& state) {
  const auto& source = Source();
  // Both decode benchmarks read the bytes from our encoder, so they parse identical input. The
  // target comes from New(), an empty instance of the same concrete type, reused across
  // iterations.
  std::string bytes = encode(source);
  std::unique_ptr<google::protobuf::Message> message(source.New());
  for (auto _ : state) {
    auto result = decode(bytes, *message);
    if (!result) state.SkipWithError(result.error().to_string().c_str());
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

template <const google::protobuf::Message& (*Source)()>
void DecodeProtobuf(benchmark::State& state) {
  const auto& source = Source();
  std::string bytes = encode(source);
  std::unique_ptr<google::protobuf::Message> message(source.New());
  for (auto _ : state) {
    if (!message->ParseFromString(bytes)) state.SkipWithError("protobuf did not parse");
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// These adapters turn the typed references into Message references, so they fit the template
// parameter.
const google::protobuf::Message& config_message() { return config(); }
const google::protobuf::Message& metrics_message() { return metrics(); }

// Names follow the pattern message/op/implementation, which print_ratios rebuilds to pair runs.
// Five repetitions with aggregates only give each benchmark the median row the reporter keeps.
BENCHMARK(EncodeOurs<config_message>)->Name("Config/encode/ours")->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(EncodeProtobuf<config_message>)->Name("Config/encode/protobuf")->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(DecodeOurs<config_message>)->Name("Config/decode/ours")->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(DecodeProtobuf<config_message>)->Name("Config/decode/protobuf")->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(EncodeOurs<metrics_message>)->Name("StoreMetricsRequest/encode/ours")->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(EncodeProtobuf<metrics_message>)->Name("StoreMetricsRequest/encode/protobuf")->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(DecodeOurs<metrics_message>)->Name("StoreMetricsRequest/decode/ours")->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(DecodeProtobuf<metrics_message>)->Name("StoreMetricsRequest/decode/protobuf")->Repetitions(5)->ReportAggregatesOnly(true);

// Keeps the time of each run so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Only the median aggregate of each benchmark is kept, keyed by the run's function name, which
  // carries the name given at registration. Every run is still passed on to the console output.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.aggregate_name == "median") times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // For each message and operation, rebuilds both names and prints ours divided by protobuf. A
  // pair is skipped when either side is absent, for example when a filter left it out. Times of
  // 1.5 and 1.0 print 1.50, and anything above 1 means ours was slower.
  void print_ratios() const {
    for (const char* message : {"Config", "StoreMetricsRequest"}) {
      for (const char* op : {"encode", "decode"}) {
        std::string prefix = std::string(message) + "/" + op + "/";
        auto ours = times_.find(prefix + "ours");
        auto theirs = times_.find(prefix + "protobuf");
        if (ours == times_.end() || theirs == times_.end()) continue;
        std::printf("%-28s ours/protobuf = %.2f\n", (std::string(message) + " " + op).c_str(),
                    ours->second / theirs->second);
      }
    }
  }

 private:
  // Median real time of each benchmark, keyed by its name.
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Calling config() and metrics() here prints the sizes and also builds both static messages
  // before any benchmark starts.
  std::printf("Config: %zu bytes, StoreMetricsRequest: %zu bytes\n", encoded_len(config()), encoded_len(metrics()));
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Runs after all benchmarks have finished, once every median has been recorded.
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
