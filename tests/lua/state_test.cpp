/*
 * Tests State, the owner of a LuaJIT state with a memory cap and a restricted set of libraries,
 * together with its error reporting and protect_call. Some tests probe what scripts can reach: the
 * standard libraries, with debug, ffi, compiled modules, os.exit and the JIT controls removed or
 * refused. Others check that errors carry kind prefixes and have a one-line debug form. The memory
 * tests open states with small or default caps and push them to failure. They then show the state
 * is still usable afterwards. A state that is too small to load its libraries fails to open.
 */
#include "lua/state.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "support/lua_script.hpp"

namespace brenvo_agent::lua {
namespace {

using test_support::eval;

class StateTest : public testing::Test {
 protected:
  State state = std::move(State::open().value());
  lua_State* L = state.get();
};

struct Probe {
  const char* code;
  const char* expected;
};

TEST_F(StateTest, OpensTheStandardLibrariesButDebugFfiAndCompiledModules) {
  // Each probe pairs a snippet with the exact text eval must return.
  const Probe probes[] = {
      {"return type(string.format) .. type(table.concat) .. type(math.floor)", "functionfunctionfunction"},
      {"return type(io.open) .. type(os.time) .. type(bit.band) .. type(jit.version)",
       "functionfunctionfunctionstring"},
      {"return type(require) .. type(package.preload)", "functiontable"},
      {"return debug", "nil"},
      {"return package.preload.ffi", "nil"},
      {"return (pcall(require, 'ffi'))", "false"},
      {"return #package.loaders", "2"},
      {"local f, msg = package.loadlib('libc.so.6', 'puts'); return tostring(f) .. ' ' .. msg",
       "nil loading compiled modules is disabled"},
      {"local ok, e = pcall(os.exit, 3); return tostring(ok) .. ' ' .. e", "false os.exit is not available to scripts"},
      // The compiler is off and stays off; its parameters are not the scripts' either.
      {"return (jit.status())", "false"},
      {"local ok, e = pcall(jit.on) return tostring(ok) .. ' ' .. tostring(e)",
       "false jit.on is not available to scripts"},
      {"local ok, e = pcall(jit.attach, function() end, 'bc') return tostring(ok) .. ' ' .. tostring(e)",
       "false jit.attach is not available to scripts"},
      {"jit.off() return (jit.status())", "false"},
      {"local ok, e = pcall(jit.opt.start, 'maxmcode=4000000', 'maxtrace=100000') return tostring(ok) .. ' ' .. "
       "tostring(e)",
       "false jit.opt is not available to scripts"},
      {"local ok, e = pcall(require('jit.opt').start, 'hotloop=1') return tostring(ok) .. ' ' .. tostring(e)",
       "false jit.opt is not available to scripts"},
  };
  for (const auto& probe : probes) EXPECT_EQ(eval(L, probe.code), probe.expected) << probe.code;
}

// What LuaJIT's libraries register for `require` beyond themselves hands out raw
// memory (string.buffer), addresses (jit.util) or an exit on a failing callback
// (jit.profile): none of it is there.
TEST_F(StateTest, RequireGivesOnlyTheLibrariesScriptsHave) {
  // jit.p and jit.v are Lua files on the search path that need jit.profile and jit.util.
  const char* missing[] = {"string.buffer", "jit.profile", "jit.util", "table.new", "table.clear",
                           "ffi",           "debug",       "jit.p",    "jit.v"};
  for (const char* name : missing) {
    // jit.p and jit.v exist as files, so their error may name the dependency they fail to load
    // instead of themselves.
    const std::string error = test_support::error_of(L, std::string("return require('") + name + "')");
    EXPECT_TRUE(error.find(std::string("module '") + name + "' not found") != std::string::npos ||
                error.find("module 'jit.util' not found") != std::string::npos ||
                error.find("module 'jit.profile' not found") != std::string::npos)
        << name << ": " << error;
  }
  const char* given[] = {"string", "table", "io", "os", "math", "bit", "jit", "coroutine", "package", "_G"};
  for (const char* name : given) {
    // Each library that scripts do have, when required, is the same table as its global.
    EXPECT_EQ(eval(L, std::string("return require('") + name + "') == _G['" + name + "']"), "true") << name;
  }
}

TEST_F(StateTest, ReportsEachKindOfFailureWithItsPrefix) {
  // eval runs under the chunk name test, so messages start with "test:1:" after the kind prefix.
  EXPECT_TRUE(eval(L, "return +").error().starts_with("syntax error: test:1:"));
  const std::string runtime = eval(L, "local function f() error('boom') end f()").error();
  EXPECT_TRUE(runtime.starts_with("runtime error: test:1: boom\nstack traceback:")) << runtime;
  EXPECT_NE(runtime.find("in function 'f'"), std::string::npos) << runtime;
}

// The debug form keeps the whole message, traceback included, on one line.
TEST_F(StateTest, DebugFormNamesTheKindAndQuotesTheMessageAfterItsPrefix) {
  // exec takes the chunk name explicitly; "=test" gives the same "test:1:" prefix.
  const auto syntax = exec(L, "return +", "=test");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().debug(), "SyntaxError(\"test:1: unexpected symbol near '+'\")");
  const auto runtime = exec(L, "error('say \"no\"')", "=test");
  ASSERT_FALSE(runtime);
  const std::string debug = runtime.error().debug();
  // In the debug form, quotes and newlines in the message are escaped, so the traceback stays on
  // one line.
  EXPECT_TRUE(debug.starts_with("RuntimeError(\"test:1: say \\\"no\\\"\\nstack traceback:\\n\\t")) << debug;
  EXPECT_TRUE(debug.ends_with("\")")) << debug;
  EXPECT_EQ(debug.find('\n'), std::string::npos) << debug;
  // A 16 KiB cap fails while the state is still opening.
  EXPECT_EQ(State::open(16 * 1024).error().debug(), "MemoryError(\"not enough memory\")");
}

TEST(StateMemory, ACappedStateFailsWithAMemoryErrorAndStaysUsable) {
  auto state = State::open(4 << 20).value();
  lua_State* L = state.get();
  // Ten million strings of over 64 bytes each need far more than the 4 MiB cap allows.
  auto result = eval(L, "local t = {} for i = 1, 1e7 do t[i] = string.rep('x', 64) .. i end");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "memory error: not enough memory");
  // After a full collection the unreachable table is freed, so usage falls back under the cap.
  lua_gc(L, LUA_GCCOLLECT, 0);
  EXPECT_LE(state.bytes_in_use(), std::size_t{4} << 20);
  EXPECT_EQ(eval(L, "return 1 + 1"), "2");
}

TEST(StateMemory, TheDefaultCapRefusesAHugeStringAndTheStateGoesOn) {
  auto state = State::open().value();
  lua_State* L = state.get();
  const std::string error = eval(L, "local s = string.rep('x', 128 * 1024 * 1024) return #s").error();
  EXPECT_NE(error.find("not enough memory"), std::string::npos) << error;
  lua_gc(L, LUA_GCCOLLECT, 0);
  EXPECT_LE(state.bytes_in_use(), State::kDefaultMemoryCap);
  // After refusing the huge string, the same state still makes a 1 MiB one.
  EXPECT_EQ(eval(L, "return #string.rep('y', 1024 * 1024)"), "1048576");
}

// LuaJIT crashes when some of its built-in functions meet a failed allocation; the
// cap must end such a script with a Lua error all the same. Forked (no exec, so it
// also runs under a user-mode emulator) so that a crash fails only this test.
TEST(StateMemory, FillingUpToTheCapWithBuiltinsCallingOnIsALuaError) {
  // How many bytes stay free at the end depends on what the state held before; a
  // string of each length up to 16 first varies that.
  for (const char* builtin : test_support::kBuiltinCalls) {
    // Each builtin gets its own forked child, so a crash fails only that builtin's case.
    const std::string script = test_support::fill_then_call(builtin) + "return 'ended'";
    EXPECT_EXIT(
        {
          for (int pad = 0; pad < 16; ++pad) {
            auto state = State::open().value();
            const auto ended = eval(state.get(), "pad = string.rep('p', " + std::to_string(pad) + ") " + script);
            const std::string text = ended ? *ended : ended.error();
            // Any result other than a clean end or the memory error is printed to stderr and fails
            // the child with exit code 1.
            if (text != "ended" && text != "memory error: not enough memory") {
              std::fprintf(stderr, "%s\n", text.c_str());
              std::_Exit(1);
            }
          }
          std::_Exit(0);
        },
        testing::ExitedWithCode(0), "")
        << builtin;
  }
}

TEST(StateMemory, ACapTooSmallForTheLibrariesIsAMemoryError) {
  auto state = State::open(16 * 1024);
  ASSERT_FALSE(state);
  // A failed open still reports a Memory kind, not just text.
  EXPECT_EQ(state.error().kind, Error::Kind::Memory);
  EXPECT_EQ(state.error().text, "memory error: not enough memory");
}

TEST(StateMemory, CountsTheBytesOfTheStateAndIsMovable) {
  auto state = State::open().value();
  const std::size_t before = state.bytes_in_use();
  EXPECT_GT(before, 0u);
  ASSERT_TRUE(eval(state.get(), "big = string.rep('y', 1000000)"));
  // The count grows by at least the string's million bytes; allocator overhead can make the
  // difference larger.
  EXPECT_GE(state.bytes_in_use(), before + 1000000);
  State moved = std::move(state);
  // The moved-to State still has the global big, so the move carries over the same Lua state.
  EXPECT_EQ(eval(moved.get(), "return #big"), "1000000");
}

TEST(ProtectCall, PassesValuesBothWaysAndTurnsFailuresIntoErrors) {
  auto state = State::open().value();
  lua_State* L = state.get();
  lua_pushnumber(L, 20);
  lua_pushnumber(L, 22);
  // Two arguments go in and one result comes out: fn finds 20 and 22 at stack slots 1 and 2 and
  // leaves 42 on L.
  ASSERT_TRUE(protect_call(L, 2, 1, [](lua_State* s) {
    lua_pushnumber(s, lua_tonumber(s, 1) + lua_tonumber(s, 2));
    return 1;
  }));
  EXPECT_EQ(lua_tonumber(L, -1), 42);
  lua_pop(L, 1);

  // A C++ exception thrown inside fn comes back as a runtime error instead of escaping through
  // Lua.
  auto thrown = protect_call(L, 0, 0, [](lua_State*) -> int { throw std::runtime_error("bad state"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(test_support::first_line(thrown.error().text), "runtime error: bad state");
  auto raised = protect_call(L, 0, 0, [](lua_State* s) { return luaL_error(s, "raised"); });
  EXPECT_EQ(test_support::first_line(raised.error().text), "runtime error: raised");
  // The stack ends empty: the one result was popped, and neither failing call left anything
  // behind.
  EXPECT_EQ(lua_gettop(L), 0);
}

}  // namespace
}  // namespace brenvo_agent::lua
