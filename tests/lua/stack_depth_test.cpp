// How deep the C stack goes where no check stands: a finalizer runs with the hooks
// off, so a recursion through C functions there goes on until its Lua stack is full
// (or an allocation is refused). The reserve of c_stack.hpp must hold the deepest of
// these paths. Each case runs on a thread whose stack is mapped here, untouched, so
// the deepest page touched shows how much was used; the figures are printed.
// The cases run in a forked child process (no exec), so that a crash fails the test
// instead of the test program.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <alloca.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "lua/c_stack.hpp"
#include "lua/periphery/periphery.hpp"
#include "lua/state.hpp"
#include "support/lua_script.hpp"

namespace brenvo_agent::lua {
namespace {

using test_support::eval;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Runs `body` on a new thread with a stack of kScriptThreadStack mapped here, and
// gives back how many bytes at the stack's low end it never touched.
std::size_t untouched_after(const std::function<void()>& body) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t size = kScriptThreadStack;
  void* map = ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) std::abort();
  ::mprotect(map, page, PROT_NONE);
  char* low = static_cast<char*>(map) + page;
  ::madvise(low, size, MADV_NOHUGEPAGE);
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstack(&attr, low, size);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  if (::pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)) != 0) std::abort();
  ::pthread_join(thread, nullptr);
  ::pthread_attr_destroy(&attr);
  std::vector<unsigned char> resident(size / page);
  ::mincore(low, size, resident.data());
  std::size_t first = 0;
  while (first < resident.size() && !(resident[first] & 1)) ++first;
  ::munmap(map, size + page);
  return first * page;
}

// Each path recurses through a C function of the libraries or the agent, calling
// `level()` at every level. Nothing here allocates on the way down, so only the Lua
// stack ends it.
struct Path {
  const char* name;
  const char* code;
};

const Path kPaths[] = {
    {"gsub callback, tail call", "local function f(s) level() return gsub(s, '.', f) end f('x')"},
    {"gsub callback", "local function f(s) level() return (gsub(s, '.', f)) end f('x')"},
    {"gsub table replacement, __index", "local t t = setmetatable({}, {__index = function() level() gsub('x', '.', t) end}) "
                                        "gsub('x', '.', t)"},
    {"tostring, __tostring", "local o o = setmetatable({}, {__tostring = function() level() tostring(o) return '' end}) "
                             "tostring(o)"},
    {"string.format %s, __tostring",
     "local o o = setmetatable({}, {__tostring = function() level() format('%s', o) return '' end}) format('%s', o)"},
    {"pcall", "local function f() level() pcall(f) end f()"},
    {"xpcall", "local function h(e) return e end local function f() level() xpcall(f, h) end f()"},
    {"os.time, __index",
     "local t t = setmetatable({}, {__index = function() level() os.time(t) return 1 end}) os.time(t)"},
    {"table.sort comparator", "local t = {2, 1} local function c(a, b) level() sort(t, c) return a < b end sort(t, c)"},
    {"GPIO constructor, __index",
     "local GPIO = require('periphery.GPIO') local t t = setmetatable({}, {__index = function() level() GPIO(t) end}) "
     "GPIO(t)"},
    {"I2C constructor, __tostring",
     "local I2C = require('periphery.I2C') local t t = setmetatable({}, {__tostring = function() level() I2C(t) "
     "return '/nonexistent' end}) I2C(t)"},
    {"Serial constructor, __index",
     "local Serial = require('periphery.Serial') local t t = setmetatable({}, {__index = function() level() "
     "Serial(t) end}) Serial(t)"},
};

// The path runs from a finalizer, on the Lua stack of a fresh coroutine.
std::string in_a_finalizer(const Path& path) {
  return std::string(R"(
    local gsub, format, sort = string.gsub, string.format, table.sort
    local levels = 0
    local function level() levels = levels + 1 end
    local co = coroutine.create(function()
      local p = newproxy(true)
      getmetatable(p).__gc = function() pcall(function() )") +
         path.code + R"( end) end
      p = nil
      collectgarbage()
    end)
    coroutine.resume(co)
    return levels)";
}

// The deepest paths, one Lua stack each, fit in what the reserve keeps back.
TEST(StackDepth, EveryPathThroughOneLuaStackFitsInTheReserve) {
  EXPECT_EXIT(
      {
        bool fit = true;
        for (const auto& path : kPaths) {
          std::string levels;
          const std::size_t untouched = untouched_after([&] {
            auto state = State::open().value();
            (void)periphery::preload(state.get(), periphery::Devices::system());
            auto result = eval(state.get(), in_a_finalizer(path));
            levels = result ? *result : result.error();
          });
          const std::size_t used = kScriptThreadStack - untouched;
          std::printf("%-34s %6s levels %7.1f MiB\n", path.name, levels.c_str(), double(used) / double(kMiB));
          if (used >= c_stack_reserve()) fit = false;
        }
        std::fflush(stdout);
        std::_Exit(fit ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// The worst arrangement: the thread's stack used down to just above where calls are
// refused, then from a finalizer a resume of a coroutine whose Lua stack was grown to
// its largest beforehand, and the deepest path on all of it. It ends in a Lua error
// with stack to spare.
constexpr const char* kWorstArrangement = R"(
local gsub, yield = string.gsub, coroutine.yield
local levels, ended = 0, ''
local co = coroutine.create(function()
  local function level() levels = levels + 1 end
  local function f(s) level() return gsub(s, '.', f) end
  local function grow(n) if n == 0 then yield() return 0 end return 1 + grow(n - 1) end
  grow(20000)
  return pcall(f, 'x')
end)
coroutine.resume(co)
getmetatable(newproxy(true)).__gc = function() ended = select(3, coroutine.resume(co)) end
collectgarbage()
return levels .. ' levels, ' .. tostring(ended))";

TEST(StackDepth, TheWorstPathAtTheReserveLeavesStackToSpare) {
  EXPECT_EXIT(
      {
        std::string outcome;
        std::size_t reserve = 0;
        const std::size_t untouched = untouched_after([&] {
          auto state = State::open().value();
          reserve = c_stack_reserve();
          const std::size_t above = c_stack_left() - reserve - 256 * 1024;
          char* spent = static_cast<char*>(alloca(above));
          asm volatile("" : : "r"(spent) : "memory");
          auto result = eval(state.get(), kWorstArrangement);
          outcome = result ? *result : result.error();
        });
        std::printf("worst arrangement: %s, %.1f MiB of the %.1f MiB reserve left\n", outcome.c_str(),
                    double(untouched) / double(kMiB), double(reserve) / double(kMiB));
        std::fflush(stdout);
        std::_Exit(untouched > 0 && untouched < reserve ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brenvo_agent::lua
