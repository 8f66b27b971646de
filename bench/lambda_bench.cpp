// The cost of one lambda run as the agent makes it (compile the script, JSON event
// and context into Lua, protected calls, result written as JSON and read back)
// against the same work done with the bare LuaJIT C API (goal: at most 3 times).
// After the runs the ratio of the median CPU times is printed (CPU time, so other
// work on the machine does not skew it).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "controller/lambda/lambda_state.hpp"
#include "controller/lambda/runner.hpp"
#include "ratio_reporter.hpp"
#include "support/lua_thread.hpp"

namespace {

using namespace brenvo_agent;
using nlohmann::json;

constexpr const char* kScript =
    "{ handler = function(event, context) return { n = event.n + 1, name = event.name, tags = event.tags } end }";

// A handler that does its work in Lua (a loop of arithmetic and table access, some
// 20,000 VM instructions), so that what the state's hooks cost per instruction shows.
constexpr const char* kLoopScript =
    "{ handler = function(event, context) local t, sum = {}, 0 for i = 1, 1000 do t[i % 16 + 1] = i "
    "sum = sum + (t[(i * 7) % 16 + 1] or 0) end return { n = sum + event.n } end }";

void run_agent(benchmark::State& bench, const char* script) {
  auto state = controller::lambda::new_lambda_state(lua::periphery::Devices::system()).value();
  const json event = json::parse(R"({"n": 41, "name": "sensor-7", "tags": ["a", "b"]})");
  for (auto _ : bench) {
    auto result = controller::lambda::run_lambda(state.get(), script, event, json::object());
    if (!result) bench.SkipWithError(result.error().text.c_str());
    benchmark::DoNotOptimize(result);
  }
}

void AgentRun(benchmark::State& bench) { run_agent(bench, kScript); }

void AgentLoopRun(benchmark::State& bench) { run_agent(bench, kLoopScript); }

// The same work with nothing but the C API: no JSON, no checks, no tracebacks.
void BareRun(benchmark::State& bench) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  const std::string chunk = std::string("return ") + kScript;
  for (auto _ : bench) {
    luaL_loadbuffer(L, chunk.data(), chunk.size(), "=lambda");
    lua_pcall(L, 0, 1, 0);
    lua_getfield(L, -1, "handler");
    lua_createtable(L, 0, 3);
    lua_pushnumber(L, 41);
    lua_setfield(L, -2, "n");
    lua_pushstring(L, "sensor-7");
    lua_setfield(L, -2, "name");
    lua_createtable(L, 2, 0);
    lua_pushstring(L, "a");
    lua_rawseti(L, -2, 1);
    lua_pushstring(L, "b");
    lua_rawseti(L, -2, 2);
    lua_setfield(L, -2, "tags");
    lua_newtable(L);
    lua_pcall(L, 2, 1, 0);
    lua_getfield(L, -1, "n");
    benchmark::DoNotOptimize(lua_tonumber(L, -1));
    lua_settop(L, 0);
  }
  lua_close(L);
}

BENCHMARK(AgentRun)->Name("lambda/agent")->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BareRun)->Name("lambda/bare")->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(AgentLoopRun)->Name("lambda/agent-loop")->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  brenvo_agent::bench::RatioReporter reporter(brenvo_agent::bench::RatioReporter::Clock::Cpu);
  // Lua runs only on a thread with the Lua stack, as in the agent.
  brenvo_agent::test_support::run_on_lua_thread([&] { benchmark::RunSpecifiedBenchmarks(&reporter); });
  reporter.print_ratio("lambda/agent", "lambda/bare", 3.0);
  benchmark::Shutdown();
  return 0;
}
