// The cost of one blade metrics pass as the agent makes it (a fresh Lua state with
// the driver script, the port opened, get_status and get_meters: seven exchanges,
// the state dropped) against a bare C++ client doing the same seven exchanges,
// character by character with their echoes, on the same fake controller answering at
// once (goal: at most 3 times). Thread CPU time, so the fake's own thread and the
// waits on the line do not count. After the runs the ratio of the medians is printed.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "hardware/bitscope/bitscope.hpp"
#include "ratio_reporter.hpp"
#include "support/lua_thread.hpp"
#include "support/fake_blade_controller.hpp"
#include "util/unique_fd.hpp"

namespace {

using namespace brenvo_agent;
using hardware::bitscope::Driver;

void AgentPass(benchmark::State& bench) {
  test_support::FakeBladeController blade;
  for (auto _ : bench) {
    auto driver = Driver::open(lua::periphery::Devices::system(), blade.path());
    if (!driver) return bench.SkipWithError(driver.error().text.c_str());
    auto status = driver->get_status();
    auto meters = driver->get_meters();
    if (!status || !meters) return bench.SkipWithError("an exchange failed");
    benchmark::DoNotOptimize(meters);
  }
}

// The protocol with nothing but system calls: no Lua, no conversions, no lock.
class BareClient {
 public:
  explicit BareClient(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    termios t{};
    ::tcgetattr(fd_.get(), &t);
    ::cfsetspeed(&t, B115200);
    ::tcsetattr(fd_.get(), TCSANOW, &t);
  }

  bool valid() const { return fd_.valid(); }

  std::optional<std::array<unsigned long, 5>> status() {
    auto line = exchange("=", 14);
    if (!line) return std::nullopt;
    std::array<unsigned long, 5> words{};
    const char* cursor = line->c_str();
    for (auto& word : words) {
      char* end = nullptr;
      word = std::strtoul(cursor, &end, 16);
      if (end == cursor) return std::nullopt;
      cursor = end;
    }
    return words;
  }

  std::optional<double> meter(int index) {
    char command[8];
    std::snprintf(command, sizeof command, "[%2d]M", index);
    auto line = exchange(command, 4);
    if (!line) return std::nullopt;
    return hardware::bitscope::scale_meter(static_cast<std::uint8_t>(index),
                                           static_cast<std::uint16_t>(std::strtoul(line->c_str(), nullptr, 16)));
  }

 private:
  // Each character written and its echo read, then the newline and the reply line.
  std::optional<std::string> exchange(std::string_view command, std::size_t max_length) {
    for (char c : command) {
      if (::write(fd_.get(), &c, 1) != 1 || read_char() != c) return std::nullopt;
    }
    if (read_char() != '\n') return std::nullopt;
    std::string line;
    for (std::size_t i = 0; i <= max_length; ++i) {
      auto c = read_char();
      if (!c || *c == '\n') break;
      line += *c;
    }
    return line;
  }

  std::optional<char> read_char() {
    pollfd ready{fd_.get(), POLLIN, 0};
    if (::poll(&ready, 1, 50) != 1) return std::nullopt;
    char c = 0;
    if (::read(fd_.get(), &c, 1) != 1) return std::nullopt;
    return c;
  }

  util::UniqueFd fd_;
};

void BarePass(benchmark::State& bench) {
  test_support::FakeBladeController blade;
  for (auto _ : bench) {
    BareClient client(blade.path());
    if (!client.valid()) return bench.SkipWithError("the port did not open");
    auto status = client.status();
    bool ok = status.has_value();
    for (int index = 0; index < 6 && ok; ++index) ok = client.meter(index).has_value();
    if (!ok) return bench.SkipWithError("an exchange failed");
    benchmark::DoNotOptimize(status);
  }
}

BENCHMARK(AgentPass)->Name("blade_pass/agent")->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BarePass)->Name("blade_pass/bare")->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  brenvo_agent::bench::RatioReporter reporter(brenvo_agent::bench::RatioReporter::Clock::Cpu);
  // Lua runs only on a thread with the Lua stack, as in the agent.
  brenvo_agent::test_support::run_on_lua_thread([&] { benchmark::RunSpecifiedBenchmarks(&reporter); });
  reporter.print_ratio("blade_pass/agent", "blade_pass/bare", 3.0);
  benchmark::Shutdown();
  return 0;
}
