// The cost of one identify-LED update: the whole step of the chassis LED task
// (a fresh agent Lua state with `periphery`, the driver script loaded and
// initialised, one write, the state dropped) on a fake GPIO chip, against bare
// LuaJIT doing the nearest plain work: luaL_newstate, luaL_openlibs, loading and
// running the same script, lua_close. Goal: at most 3 times. After the runs the
// ratio of the median times is printed.
#include <benchmark/benchmark.h>

#include <lua.hpp>
#include <memory>

#include "controller/hardware/megalithic/ident_led.hpp"
#include "hardware/megalithic/megalithic.hpp"
#include "proto/messages.hpp"
#include "ratio_reporter.hpp"
#include "support/lua_thread.hpp"
#include "support/fake_gpio_chip.hpp"

namespace {

using namespace brenvo_agent;

void IdentLedUpdate(benchmark::State& bench) {
  auto chip = std::make_shared<test_support::FakeGpioChip>("/dev/gpio0", 54);
  const lua::periphery::Devices devices{chip};
  for (auto _ : bench) {
    chip->log.clear();
    if (!controller::hardware::megalithic::ident_led(devices, "/dev/gpio0", brenvo::agent::v1::IledLit)) {
      bench.SkipWithError("the update failed");
      break;
    }
  }
  if (chip->log.size() != 5) bench.SkipWithError("the update did not write the line");
}

void BareLuaJit(benchmark::State& bench) {
  const std::string_view script = hardware::megalithic::script();
  for (auto _ : bench) {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    if (luaL_loadbuffer(L, script.data(), script.size(), "=bench") != 0 || lua_pcall(L, 0, 1, 0) != 0) {
      bench.SkipWithError("the script failed");
    }
    lua_close(L);
  }
}

BENCHMARK(IdentLedUpdate)->Name("ident_led/agent")->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BareLuaJit)->Name("ident_led/bare_luajit")->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  brenvo_agent::bench::RatioReporter reporter(brenvo_agent::bench::RatioReporter::Clock::Real);
  // Lua runs only on a thread with the Lua stack, as in the agent.
  brenvo_agent::test_support::run_on_lua_thread([&] { benchmark::RunSpecifiedBenchmarks(&reporter); });
  reporter.print_ratio("ident_led/agent", "ident_led/bare_luajit", 3.0);
  benchmark::Shutdown();
  return 0;
}
