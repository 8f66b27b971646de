#include "lua/text_chunks.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "lua/state.hpp"
#include "support/lua_script.hpp"
#include "support/temp_dir.hpp"

namespace brenvo_agent::lua {
namespace {

using test_support::eval;

// A script's own loading takes source text only: bytecode, damaged or not, is
// refused with an error instead of being run.
class TextChunksTest : public testing::Test {
 protected:
  void SetUp() override {
    write("text.lua", "return 'from text'");
    ASSERT_EQ(eval(L, "package.path = '" + dir / "?.lua" + "' "
                      "local f = io.open('" + dir / "binary.lua" + "', 'wb') "
                      "f:write(string.dump(function() return 'from bytecode' end)) f:close() return 'ok'"),
              "ok");
  }
  void write(const std::string& name, const std::string& text) { std::ofstream(dir / name, std::ios::binary) << text; }

  test_support::TempDir dir;
  State state = std::move(State::open().value());
  lua_State* L = state.get();
};

struct Probe {
  const char* code;
  const char* expected;
};

TEST_F(TextChunksTest, BytecodeIsRefusedByEveryLoadingFunction) {
  const std::string binary = dir / "binary.lua";
  const std::string dumped = "string.dump(function(a) return a + 1 end)";
  // Bytecode with three bytes changed: loaded and run, such a chunk can crash the process.
  const std::string damaged = "(function() local s = " + dumped + " return s:sub(1, 20) .. '\\255\\255\\255' .. "
                              "s:sub(24) end)()";
  const std::string refused = "attempt to load chunk with wrong mode";
  const struct {
    std::string code;
    std::string expected;
  } probes[] = {
      {"local f, e = load(" + damaged + ") if f then f(1) end return e", refused},
      {"local f, e = load(" + dumped + ") return e", refused},
      {"local f, e = load(" + dumped + ", 'name', 'b') return e", refused},
      {"local f, e = loadstring(" + damaged + ") if f then f(1) end return e", refused},
      {"local s = " + dumped + " local f, e = load(function() local c = s s = nil return c end) return e", refused},
      {"local f, e = loadfile('" + binary + "', 'bt') return e", refused},
      {"local ok, e = pcall(dofile, '" + binary + "') return e", refused},
      {"local ok, e = pcall(require, 'binary') return e",
       "error loading module 'binary' from file '" + binary + "':\n\t" + refused},
  };
  for (const auto& probe : probes) EXPECT_EQ(eval(L, probe.code), probe.expected) << probe.code;
}

TEST_F(TextChunksTest, SourceTextLoadsAsBefore) {
  const std::string text = dir / "text.lua";
  const Probe probes[] = {
      {"return load('return 1 + 1')()", "2"},
      {"return loadstring('return 3')()", "3"},
      {"return load('return x', 'name', 'bt', {x = 'env'})()", "env"},
      {"local parts = {'return ', '4'} return load(function() return table.remove(parts, 1) end)()", "4"},
      {"return select(2, load('return +'))", "[string \"return +\"]:1: unexpected symbol near '+'"},
      {"return select(2, pcall(function() load() end))",
       "test:1: bad argument #1 to 'load' (function expected, got no value)"},
      {"return select(2, pcall(function() loadstring() end))",
       "test:1: bad argument #1 to 'loadstring' (function expected, got no value)"},
      {"local parts = {'return ', '5'} return loadstring(function() return table.remove(parts, 1) end)()", "5"},
      {"return select(2, loadstring(function() error('from the reader') end))", "test:1: from the reader"},
      {"return select(2, pcall(function() loadstring({}) end))",
       "test:1: bad argument #1 to 'loadstring' (function expected, got table)"},
  };
  for (const auto& probe : probes) EXPECT_EQ(eval(L, probe.code), probe.expected) << probe.code;
  EXPECT_EQ(eval(L, "return loadfile('" + text + "')()"), "from text");
  EXPECT_EQ(eval(L, "return dofile('" + text + "')"), "from text");
  EXPECT_EQ(eval(L, "return require('text')"), "from text");
  EXPECT_EQ(eval(L, "return select(2, pcall(require, 'missing')):match('no file [^\\n]*')"),
            "no file '" + dir / "missing.lua" + "'");
}

// A reader function gives load what the library's load makes of it: a failure, also
// for want of memory while the pieces are joined, is given back as load's own, never
// raised past it.
TEST_F(TextChunksTest, AReadersFailuresAreLoadsOwn) {
  // 40 MiB of comment lines in 64 KiB pieces, each made anew: the library reads and
  // drops one piece at a time.
  const std::string pieces =
      "local i = 0 local function reader() i = i + 1 if i > 640 then return nil end "
      "return ('-'):rep(65530) .. string.format('%05d', i) .. '\\n' end ";
  const Probe probes[] = {
      {"local f, e = load(reader) return 'returned'", "returned"},
      {"local f, e = loadstring(reader) return 'returned'", "returned"},
  };
  for (const auto& probe : probes) {
    State fresh = std::move(State::open().value());
    EXPECT_EQ(eval(fresh.get(), pieces + probe.code), probe.expected) << probe.code;
  }
}

// The searcher finds Lua files on the path of the package library it belongs to, as
// the library's own does: a script that drops or replaces the global `package`
// still has require.
TEST_F(TextChunksTest, RequireFindsFilesWhateverTheGlobalPackageHolds) {
  const char* assignments[] = {"package = nil", "package = 'x'", "package = {path = '/nowhere/?.lua'}"};
  for (const std::string assignment : assignments) {
    State fresh = std::move(State::open().value());
    EXPECT_EQ(eval(fresh.get(), "package.path = '" + dir / "?.lua" + "' " + assignment + " return require('text')"),
              "from text")
        << assignment;
  }
}

}  // namespace
}  // namespace brenvo_agent::lua
