#pragma once
// Google Benchmark's console output plus the ratio of two benchmarks' medians, so
// a run shows at once how it stands against its goal.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace brenvo_agent::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  enum class Clock { Real, Cpu };
  explicit RatioReporter(Clock clock) : clock_(clock) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.aggregate_name != "median") continue;
      times_[run.run_name.function_name] = clock_ == Clock::Cpu ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratio(const std::string& slow, const std::string& fast, double goal) const {
    auto a = times_.find(slow);
    auto b = times_.find(fast);
    if (a == times_.end() || b == times_.end()) return;
    std::printf("%s / %s = %.2f%s (goal <= %.2f)\n", slow.c_str(), fast.c_str(), a->second / b->second,
                clock_ == Clock::Cpu ? " in CPU time" : "", goal);
  }

 private:
  Clock clock_;
  std::map<std::string, double> times_;
};

}  // namespace brenvo_agent::bench
