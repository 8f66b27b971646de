// The cost of the Lua class pattern: a field getter reached through __index against
// a bare lua_CFunction doing the same work (goal: at most 4 times), and
// crc16.compute over 4 KiB against the C++ function (goal: at most 1.25 times).
// After the runs the ratio of the median times is printed for each pair. Also the
// script finalizers: 10,000 proxies with a __gc, then collectgarbage(), against the
// same in a bare LuaJIT state (the agent keeps each finalizer in the collector and
// runs it afterwards with the hooks on, each in a protected call of its own).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "lua/crc16/crc16.hpp"
#include "lua/periphery/periphery.hpp"
#include "lua/protect.hpp"
#include "lua/state.hpp"
#include "support/fake_gpio_chip.hpp"
#include "util/crc16.hpp"
#include "ratio_reporter.hpp"
#include "support/lua_thread.hpp"

namespace {

using namespace brenvo_agent;

constexpr int kCallsPerLoop = 1000;

// A state with a GPIO object `g` on a fake chip, crc16, a 4 KiB text `data` and
// the bare function `bare_line(g)`.
lua::State make_state() {
  auto state = std::move(lua::State::open().value());
  lua_State* L = state.get();
  auto chip = std::make_shared<test_support::FakeGpioChip>("/dev/gpio0", 54);
  (void)lua::periphery::preload(L, lua::periphery::Devices{chip});
  (void)lua::crc16::preload(L);
  lua_pushcfunction(L, [](lua_State* state) -> int {
    if (!lua_touserdata(state, 1)) return luaL_error(state, "no object");
    lua_pushnumber(state, 12);
    return 1;
  });
  lua_setglobal(L, "bare_line");
  (void)lua::exec(L,
                  "g = require('periphery.GPIO')('/dev/gpio0', 12, 'out') "
                  "data = string.rep('0123456789abcdef', 256) crc = require('crc16').compute",
                  "=bench");
  return state;
}

void run_loop(benchmark::State& bench, const char* body) {
  auto state = make_state();
  lua_State* L = state.get();
  const std::string code = "local g, data, crc, bare_line = g, data, crc, bare_line return function() for i = 1, " +
                           std::to_string(kCallsPerLoop) + " do local x = " + body + " end end";
  (void)lua::load(L, code, "=loop");
  (void)lua::call(L, 0, 1);
  for (auto _ : bench) {
    lua_pushvalue(L, -1);
    if (!lua::call(L, 0, 0)) bench.SkipWithError("the loop failed");
  }
  bench.SetItemsProcessed(bench.iterations() * kCallsPerLoop);
}

void GetterThroughClass(benchmark::State& bench) { run_loop(bench, "g.line"); }
void GetterBareFunction(benchmark::State& bench) { run_loop(bench, "bare_line(g)"); }
void Crc16Lua(benchmark::State& bench) { run_loop(bench, "crc(data)"); }

void Crc16Cpp(benchmark::State& bench) {
  const std::string data = [] {
    std::string text;
    for (int i = 0; i < 256; ++i) text += "0123456789abcdef";
    return text;
  }();
  for (auto _ : bench) {
    for (int i = 0; i < kCallsPerLoop; ++i) benchmark::DoNotOptimize(util::crc16_xmodem(data));
  }
  bench.SetItemsProcessed(bench.iterations() * kCallsPerLoop);
}

BENCHMARK(GetterThroughClass)->Name("getter/class")->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(GetterBareFunction)->Name("getter/bare")->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(Crc16Lua)->Name("crc16_4KiB/lua")->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(Crc16Cpp)->Name("crc16_4KiB/cpp")->Repetitions(5)->ReportAggregatesOnly(true);
constexpr const char* kFinalizers =
    "local n = 0 for i = 1, 10000 do getmetatable(newproxy(true)).__gc = function() n = n + 1 end end "
    "collectgarbage() return n";

void FinalizersAgent(benchmark::State& bench) {
  auto state = std::move(lua::State::open().value());
  lua_State* L = state.get();
  for (auto _ : bench) {
    if (!lua::exec(L, kFinalizers, "=finalizers")) bench.SkipWithError("the finalizers failed");
  }
}

void FinalizersBare(benchmark::State& bench) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  for (auto _ : bench) {
    luaL_loadbuffer(L, kFinalizers, std::char_traits<char>::length(kFinalizers), "=finalizers");
    lua_pcall(L, 0, 0, 0);
  }
  lua_close(L);
}

BENCHMARK(FinalizersAgent)->Name("finalizers_10k/agent")->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(FinalizersBare)->Name("finalizers_10k/bare")->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  brenvo_agent::bench::RatioReporter reporter(brenvo_agent::bench::RatioReporter::Clock::Real);
  // Lua runs only on a thread with the Lua stack, as in the agent.
  brenvo_agent::test_support::run_on_lua_thread([&] { benchmark::RunSpecifiedBenchmarks(&reporter); });
  reporter.print_ratio("getter/class", "getter/bare", 4.0);
  reporter.print_ratio("crc16_4KiB/lua", "crc16_4KiB/cpp", 1.25);
  reporter.print_ratio("finalizers_10k/agent", "finalizers_10k/bare", 5.0);
  benchmark::Shutdown();
  return 0;
}
