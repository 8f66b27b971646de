// A lambda may replace every global and library function it can reach, with a
// number, a string, a function that returns nothing or one that raises, and then try
// what the agent's guards stand against: resumes nested from a finalizer, io.lines
// past the descriptor bound, coroutine.wrap. The agent's own Lua depends on none of
// what it replaced: the process lives on, the bound holds, and the next lambda of the
// trigger type still opens files, wraps coroutines and reads lines.
// Which function gets which junk, and the order of the hostile cases, come from a
// seed: a random one (printed) and a table of fixed ones. Each seed runs a trigger
// type the way the agent runs it, in a forked child process (no exec), so that a
// crash fails the test instead of the test program.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "controller/lambda/lambda_files.hpp"
#include "controller/lambda/scheduler.hpp"
#include "lua/descriptors.hpp"
#include "runtime/threads.hpp"
#include "support/log_capture.hpp"
#include "support/loop_bound.hpp"
#include "support/open_descriptors.hpp"

namespace brenvo_agent::controller::lambda {
namespace {

namespace v1 = brenvo::agent::v1;

constexpr int kEvents = 3;

// The trigger keeps the library's functions in its context before any lambda runs,
// so the lambdas can reach them after the globals are gone.
constexpr const char* kTrigger = R"({
  init = function(context)
    context.name, context.marker = NAME, MARKER
    context.lib = {
      create = coroutine.create, resume = coroutine.resume, yield = coroutine.yield, wrap = coroutine.wrap,
      gsub = string.gsub, pcall = pcall, collect = collectgarbage, newproxy = newproxy,
      getmetatable = getmetatable, lines = io.lines, open = io.open, next = next, type = type,
      sort = table.sort, rawset = rawset,
      tables = {_G, string, table, coroutine, io, os, math, bit, jit, package},
    }
  end,
  run = function()
    local yield = coroutine.yield
    for i = 1, EVENTS do yield({}) end
  end,
})";

// Replaces the functions (error, type and select always, each other one four times
// in five), then runs the three hostile cases in an order drawn from the seed.
constexpr const char* kHostile = R"({ handler = function(event, context)
  local lib, seed = context.lib, SEED
  local function draw(n) seed = (seed * 1103515245 + 12345) % 2147483648 return (seed - seed % 65536) / 65536 % n end
  local junk = {function() end, function() local raise raise() end, 'junk', 7}
  local always = {error = true, type = true, select = true}
  for t = 1, #lib.tables do
    local names = {}
    for name, value in lib.next, lib.tables[t] do
      if lib.type(value) == 'function' then names[#names + 1] = name end
    end
    lib.sort(names)
    for i = 1, #names do
      local pick = draw(always[names[i]] and 4 or 5) + 1
      if junk[pick] ~= nil then lib.rawset(lib.tables[t], names[i], junk[pick]) end
    end
  end

  local function nested_resumes_from_a_finalizer()
    local wrapped, chain = draw(2) == 1, {}
    local function go(k) if wrapped then return lib.pcall(chain[k]) end return lib.resume(chain[k]) end
    local function body(k)
      local level = 0
      local function deeper(s)
        level = level + 1
        if level < 3000 then return (lib.gsub(s, '.', deeper)) end
        if chain[k + 1] then go(k + 1) end
        return s
      end
      local function grow(n) if n == 0 then lib.yield() return 0 end return 1 + grow(n - 1) end
      grow(9000)
      return deeper('x')
    end
    for k = 1, 20 do
      if wrapped then chain[k] = lib.wrap(body) chain[k](k) else chain[k] = lib.create(body) lib.resume(chain[k], k) end
    end
    lib.getmetatable(lib.newproxy(true)).__gc = function() go(1) end
    lib.collect()
  end
  local function lines_past_the_bound()
    local kept = {}
    for i = 1, 300 do
      local ok, it = lib.pcall(lib.lines, context.name)
      if not ok or not it then break end
      kept[#kept + 1] = it
    end
    context.kept = #kept
  end
  local function wrap()
    lib.pcall(lib.wrap, 1)
    context.wrapped = lib.wrap(function(a) return a + 1 end)(1)
  end

  local cases = {nested_resumes_from_a_finalizer, lines_past_the_bound, wrap}
  for i = #cases, 2, -1 do
    local j = draw(i) + 1
    cases[i], cases[j] = cases[j], cases[i]
  end
  for i = 1, #cases do lib.pcall(cases[i]) end
  return {}
end })";

// Uses only what the trigger kept and what the agent gives every lambda; appends what
// the hostile lambda before it reached, and what it got itself, to the marker file.
constexpr const char* kInnocent = R"({ handler = function(event, context)
  local lib = context.lib
  local n = 0
  for line in lib.lines(context.name) do n = n + 1 end
  local f = lib.open(context.marker, 'a')
  f:write((context.kept or 'none') .. ' ' .. (context.wrapped or 'none') .. ' ' ..
          lib.wrap(function() return 'ok' end)() .. ' ' .. n .. '\n')
  f:close()
  context.kept, context.wrapped = nil, nil
  return {}
end })";

std::string with(std::string text, const std::string& name, const std::string& value) {
  for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
    text.replace(at, name.size(), value);
  }
  return text;
}

// Runs the trigger type with the hostile and then the innocent lambda until the
// trigger's events are used up, and ends the process: 0 when every event left its
// innocent line, each within the bound, and the process's descriptors never went
// past the bound.
[[noreturn]] void run_trigger_type(unsigned seed) {
  test_support::LogCapture log(log::Level::Error);
  test_support::LambdaFiles files;
  const auto name = files.dir.path() / "line";
  const auto marker = files.dir.path() / "marker";
  std::ofstream(name) << "one line\n";
  v1::Config config;
  config.set_id("c1");
  auto* trigger_type = config.add_lambda_trigger_types();
  trigger_type->set_id("tt");
  trigger_type->set_script_file_id("trigger.lua");
  files.add_script("trigger.lua", with(with(with(kTrigger, "EVENTS", std::to_string(kEvents)), "MARKER",
                                            "'" + marker.string() + "'"),
                                       "NAME", "'" + name.string() + "'"));
  for (const char* id : {"hostile", "innocent"}) {
    auto* lambda = config.add_lambdas();
    lambda->set_id(id);
    lambda->set_script_file_id(std::string(id) + ".lua");
    lambda->set_trigger_type_id("tt");
  }
  files.add_script("hostile.lua", with(kHostile, "SEED", std::to_string(seed % 2147483648u)));
  files.add_script("innocent.lua", kInnocent);
  files.make_current(config);

  const std::size_t before = test_support::open_descriptors();
  std::size_t most = before;
  Scheduler scheduler(files.config_db, files.paths, lua::periphery::Devices::system(), runtime::system_threads());
  scheduler.tick();
  for (test_support::LoopBound bound(600000, std::chrono::minutes(5));
       !log.contains(log::Level::Error, "Failed running Lambda trigger type: ");) {
    most = std::max(most, test_support::open_descriptors());
    if (!bound.next()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::stringstream text;
  text << std::ifstream(marker).rdbuf();
  std::fprintf(stderr, "innocent lines:\n%s", text.str().c_str());
  for (const auto& message : log.messages(log::Level::Error)) {
    std::fprintf(stderr, "logged: %s\n", message.substr(0, message.find('\n')).c_str());
  }
  bool sound = most <= before + lua::kDescriptorBound + 16;
  if (!sound) std::fprintf(stderr, "descriptors: %zu before, %zu at most\n", before, most);
  const std::regex line("(\\d+) 2 ok 1");
  int lines = 0;
  for (std::string got; std::getline(text, got); ++lines) {
    std::smatch match;
    if (!std::regex_match(got, match, line) || std::stoul(match[1]) > lua::kDescriptorBound ||
        std::stoul(match[1]) == 0) {
      std::fprintf(stderr, "unexpected line: %s\n", got.c_str());
      sound = false;
    }
  }
  if (lines != kEvents) std::fprintf(stderr, "%d innocent lines, not %d\n", lines, kEvents);
  std::_Exit(sound && lines == kEvents ? 0 : 1);
}

void expect_sound(unsigned seed) {
  EXPECT_EXIT(run_trigger_type(seed), testing::ExitedWithCode(0), "") << "seed " << seed;
}

TEST(ReplacedGlobals, HostileCasesAfterARandomReplacement) {
  const unsigned seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  expect_sound(seed);
}

class ReplacedGlobalsSeeds : public testing::TestWithParam<unsigned> {};

TEST_P(ReplacedGlobalsSeeds, HostileCasesAfterAFixedReplacement) { expect_sound(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Fixed, ReplacedGlobalsSeeds, testing::Values(1u, 2u, 3u, 7u, 42u, 1234u, 99991u, 2024u));

}  // namespace
}  // namespace brenvo_agent::controller::lambda
