/*
 * Tests the conversions between nlohmann::json values and Lua values in both directions: to_json
 * writes the value on top of a Lua stack as JSON, and push_json pushes a JSON value onto it. The
 * JsonTest fixture gives each test a fresh State and two helpers: written loads and calls a chunk,
 * then converts its one result, and seen pushes a value as the global v, then evaluates a script
 * over it. The cases cover number formatting, arrays against objects, the null marker, refusals, a
 * nesting bound of 127 levels, a bound on text size, behaviour at a memory cap, and two seeded
 * fuzz runs.
 */
#include "lua/json.hpp"

#include <gtest/gtest.h>

#include <random>

#include "lua/state.hpp"
#include "support/allocation_count.hpp"
#include "support/lua_script.hpp"

namespace brenvo_agent::lua {
namespace {

using nlohmann::json;
using test_support::eval;

class JsonTest : public testing::Test {
 protected:
  // The JSON text of what `code` returns, or the error's text.
  std::string written(const std::string& code) {
    // Remembers the stack height so that the called chunk's result is removed once it has been
    // converted, whether or not the conversion succeeds.
    const int top = lua_gettop(L);
    // Load and call errors come back as their own text, so a test compares them the same way as
    // conversion errors.
    if (auto loaded = load(L, code, "=test"); !loaded) return loaded.error().text;
    // Exactly one result is asked for, so an empty chunk still leaves nil, which is written as
    // null.
    if (auto called = call(L, 0, 1); !called) return called.error().text;
    // to_json reads the top slot without popping it; dump() gives the compact form, e.g. {a = 1, b
    // = 'x'} becomes {"a":1,"b":"x"}.
    auto value = to_json(L, -1);
    lua_settop(L, top);
    return value ? value->dump() : value.error().text;
  }

  // Makes `value` the global `v` and runs `code` on it.
  std::expected<std::string, std::string> seen(const json& value, const std::string& code) {
    // A failed push returns before setglobal, so v keeps whatever the previous call set.
    if (auto pushed = push_json(L, value); !pushed) return std::unexpected(pushed.error().text);
    lua_setglobal(L, "v");
    return eval(L, code);
  }

  // value() throws if the state cannot be opened, failing the test before any case runs.
  State state = std::move(State::open().value());
  // Declared after state, so it is initialised from the state that is already open.
  lua_State* L = state.get();
};

struct Case {
  const char* code;
  const char* json;
};

TEST_F(JsonTest, WritesLuaValuesAsJson) {
  // Worked cases: whole doubles are written as integers (2.0 gives 2, and -2^63 fits), but 2^63 is
  // past the int64 range and stays a float. NaN and infinities become null. Bytes that are not
  // UTF-8, such as '\255', become an array of byte values. A hole at index 2 becomes null. The
  // __index and __len metamethods are not consulted.
  const Case cases[] = {
      {"return nil", "null"},
      {"", "null"},
      {"return true", "true"},
      {"return {1, 2, 3}", "[1,2,3]"},
      {"return {'a', x = 1}", "[\"a\"]"},
      {"return {}", "{}"},
      {"return {a = 1, b = 'x'}", "{\"a\":1,\"b\":\"x\"}"},
      {"return 2.0", "2"},
      {"return 1e-20", "0"},
      {"return -3.7", "-3.7"},
      {"return 0.1", "0.1"},
      {"return 2^53", "9007199254740992"},
      {"return -2^63", "-9223372036854775808"},
      {"return 2^63", "9.223372036854776e+18"},
      {"return 0/0", "null"},
      {"return 1/0", "null"},
      {"return -1/0", "null"},
      {"return '\\255'", "[255]"},
      {"return 'a\\0\"\\\\\\n\\1'", "\"a\\u0000\\\"\\\\\\n\\u0001\""},
      {"return '\\226\\130\\172'", "\"\xE2\x82\xAC\""},
      {"local t = {1, 2, 3, 4} t[2] = nil return t", "[1,null,3,4]"},
      {"local t = {1, 2} t[3] = 3 t[4] = 4 return t", "[1,2,3,4]"},
      {"local t = {} t[1.5] = 'a' t[-2] = 'b' t[true] = 'c' return t", "{\"-2\":\"b\",\"1.5\":\"a\",\"true\":\"c\"}"},
      {"return {[1e-20] = 'z'}", "{\"0\":\"z\"}"},
      {"local t = {1} return {t, t}", "[[1],[1]]"},
      {"return setmetatable({}, {__index = function() error('ran') end, __len = function() return 3 end})", "{}"},
      {"return {[{}] = nil, n = 1}", "{\"n\":1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.code), c.json) << c.code;
}

TEST_F(JsonTest, RefusesWhatJsonCannotHold) {
  // The NaN-key case builds its key from 0/0 == 0/0, which is false, so the key is 1/0, an
  // infinite float key. A string key that is not UTF-8 is refused, although the same string as a
  // value would be written as a byte array.
  const Case cases[] = {
      {"return print", "cannot serialize <function>"},
      {"return coroutine.create(print)", "cannot serialize <thread>"},
      {"return io.stdout", "cannot serialize <userdata>"},
      {"return {f = print}", "cannot serialize <function>"},
      {"local t = {} t.self = t return t", "recursive table detected"},
      {"local t = {} t[1] = {t} return t", "recursive table detected"},
      {"return {[{}] = 1}", "key must be a string"},
      {"return {['\\255'] = 1}", "key must be a string"},
      {"return {[0/0 == 0/0 and 1 or 1/0] = 1}", "float key must be finite (got NaN or +/-inf)"},
      {"return {[print] = 1}", "cannot serialize <function>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written(c.code), std::string("runtime error: ") + c.json) << c.code;
  }
}

TEST_F(JsonTest, NullAndTheNullMarkerAreOneAnother) {
  // A JSON null is pushed as a userdata marker, not nil, so the field stays in the table and is
  // written back as null; used as a key, it is refused.
  ASSERT_TRUE(push_json(L, json::parse(R"({"a":null})")));
  lua_setglobal(L, "v");
  EXPECT_EQ(eval(L, "return type(v.a)"), "userdata");
  EXPECT_EQ(eval(L, "return {[v.a] = 1} ~= nil"), "true");
  EXPECT_EQ(written("return v"), R"({"a":null})");
  EXPECT_EQ(written("return {[v.a] = 1}"), "runtime error: key must be a string");
  EXPECT_EQ(written("return {1, v.a, 3}"), "[1,null,3]");
}

TEST_F(JsonTest, ArraysCarryAProtectedMarkerSoEmptyOnesStayArrays) {
  // Arrays carry a metatable whose __metatable is false: getmetatable gives false, setmetatable
  // raises, and an empty array is still written as [], while an object has no metatable and is
  // written as {}.
  EXPECT_EQ(seen(json::parse("[1,2]"), "return getmetatable(v)"), "false");
  EXPECT_EQ(test_support::first_line(seen(json::array(), "setmetatable(v, {})").error()),
            "runtime error: test:1: cannot change a protected metatable");
  EXPECT_EQ(seen(json::array(), "return #v"), "0");
  EXPECT_EQ(written("return v"), "[]");
  EXPECT_EQ(seen(json::object(), "return getmetatable(v)"), "nil");
  EXPECT_EQ(written("return v"), "{}");
}

TEST_F(JsonTest, ReadsJsonNumbersStringsAndObjects) {
  // u is 2^64 - 1, which rounds to 2^64 as a double; big is 2^53 + 1, which rounds to 2^53.
  const json value =
      json::parse(R"({"i":-42,"u":18446744073709551615,"f":2.5,"s":"h\u00e9","b":false,"big":9007199254740993})");
  EXPECT_EQ(seen(value, "return v.i"), "-42");
  EXPECT_EQ(seen(value, "return v.u == 2^64"), "true");
  EXPECT_EQ(seen(value, "return v.f"), "2.5");
  EXPECT_EQ(seen(value, "return v.s == 'h\\195\\169'"), "true");
  EXPECT_EQ(seen(value, "return v.b"), "false");
  // Lua numbers are doubles: integers are exact up to 2^53 only.
  EXPECT_EQ(seen(value, "return v.big == 2^53"), "true");
  EXPECT_EQ(seen(value, "return getmetatable(v)"), "nil");
}

// Wraps 1 in the given number of arrays, e.g. 2 levels gives [[1]].
json nested_arrays(int levels) {
  json value = 1;
  for (int i = 0; i < levels; ++i) value = json::array({std::move(value)});
  return value;
}

TEST_F(JsonTest, NestingIsLimitedTo127LevelsBothWays) {
  ASSERT_TRUE(push_json(L, nested_arrays(127)));
  auto back = to_json(L, -1);
  lua_pop(L, 1);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, nested_arrays(127));

  auto deep = push_json(L, nested_arrays(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text, "error converting array to Lua table (recursion limit exceeded)");
  json objects = 1;
  for (int i = 0; i < 200; ++i) objects = json{{"k", std::move(objects)}};
  EXPECT_EQ(push_json(L, objects).error().text, "error converting object to Lua table (recursion limit exceeded)");

  // 127 tables around 1 write 127 '[' characters, the 1 and 127 ']' characters: 255 bytes.
  EXPECT_EQ(written("local t = 1 for i = 1, 127 do t = {t} end return t").size(), 2 * 127 + 1);
  EXPECT_EQ(written("local t = 1 for i = 1, 128 do t = {t} end return t"), "runtime error: recursion limit exceeded");
  // The '\255' string itself becomes the array [255], which takes a level, so only 126 tables fit:
  // 126 * 2 + 5 = 257 bytes.
  EXPECT_EQ(written("local t = '\\255' for i = 1, 126 do t = {t} end return t").size(), 2 * 127 + 3);
  EXPECT_EQ(written("local t = '\\255' for i = 1, 127 do t = {t} end return t"),
            "runtime error: recursion limit exceeded");
  EXPECT_EQ(written("local t = 1 for i = 1, 1e5 do t = {t} end return t"), "runtime error: recursion limit exceeded");
  // None of the failures above left anything on the stack.
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(JsonTest, TheWrittenTextIsLimitedToWhatOneReplyCarries) {
  const std::string too_large = "runtime error: JSON result larger than 4194240 bytes";
  // limit - 2 bytes of x plus the two quotes is exactly kJsonTextLimit; one more byte is refused.
  EXPECT_EQ(written("return string.rep('x', 4194240 - 2)").size(), kJsonTextLimit);
  EXPECT_EQ(written("return string.rep('x', 4194240 - 1)"), too_large);
  // A million quoted 8-byte strings with commas need about 11 MB, past the bound.
  EXPECT_EQ(written("local t = {} for i = 1, 1e6 do t[i] = 'abcdefgh' end return t"), too_large);
  EXPECT_EQ(written("return string.rep('\\255', 2e6)"), too_large);
}

// Each control byte is written as six: the bound holds while quoting, for keys and
// values alike, not only once the text is done.
TEST_F(JsonTest, ALongEscapedKeyOrValueIsRefusedWhileItIsQuoted) {
  const char* results[] = {"return { [string.rep('\\1', 25 * 2^20)] = 1 }", "return { string.rep('\\1', 3 * 2^20) }",
                           "return { k = string.rep('\\1', 3 * 2^20) }"};
  for (const char* result : results) {
    test_support::AllocationCount count;
    EXPECT_EQ(written(result), "runtime error: JSON result larger than 4194240 bytes") << result;
    EXPECT_LT(count.bytes(), 4 * kJsonTextLimit) << result;
  }
}

TEST(JsonMemory, AFullStateFailsWithAMemoryErrorAndStaysUsable) {
  // A 1 MiB cap cannot hold 100000 strings, so the push fails partway; the test then checks that
  // the stack is empty and the state still runs code.
  auto state = State::open(1 << 20).value();
  lua_State* L = state.get();
  json big = json::array();
  for (int i = 0; i < 100000; ++i) big.push_back("some text " + std::to_string(i));
  auto pushed = push_json(L, big);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().text, "memory error: not enough memory");
  EXPECT_EQ(lua_gettop(L), 0);
  lua_gc(L, LUA_GCCOLLECT, 0);
  EXPECT_EQ(eval(L, "return 1 + 1"), "2");
}

// Seeded fuzz: random JSON values survive the trip into Lua and back unchanged,
// as long as they hold only what Lua can keep exactly.
class RandomJson {
 public:
  explicit RandomJson(unsigned seed) : random_(seed) {}

  json value(int depth) {
    // Below depth 8, all eight kinds can be picked, containers included; from depth 8 on, only the
    // six scalar kinds can be, which bounds nesting well under the 127-level limit.
    switch (pick(depth < 8 ? 8 : 6)) {
      case 0:
        return nullptr;
      case 1:
        return pick(2) == 1;
      case 2:
        // An integer in [-2^52, 2^52), which a Lua double holds exactly.
        return static_cast<std::int64_t>(random_() % (std::uint64_t{1} << 53)) - (std::int64_t{1} << 52);
      case 3:
        // A real in [-999999.5, 1000000.5).
        return std::uniform_real_distribution<double>(-1e6, 1e6)(random_) + 0.5;
      case 4:
      case 5:
        return text();
      case 6: {
        json array = json::array();
        for (int n = pick(5); n > 0; --n) array.push_back(value(depth + 1));
        return array;
      }
      default: {
        json object = json::object();
        for (int n = pick(5); n > 0; --n) object[text()] = value(depth + 1);
        return object;
      }
    }
  }

 private:
  int pick(int n) { return static_cast<int>(random_() % n); }

  std::string text() {
    static const char* const kFragments[] = {
        "a", "Z", "\"", "\\", "\n", "\x01", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", " ", "{", "]", "\x7F"};
    std::string text;
    // Up to five fragments, mixing quotes, backslashes, control bytes and multi-byte UTF-8, so
    // escaping is exercised on both keys and values.
    for (int n = pick(6); n > 0; --n) text += kFragments[pick(std::size(kFragments))];
    return text;
  }

  std::mt19937_64 random_;
};

TEST_F(JsonTest, RandomValuesComeBackUnchanged) {
  // Fixed seeds make a failure reproducible from the seed printed with it.
  for (unsigned seed = 1; seed <= 300; ++seed) {
    const json value = RandomJson(seed).value(0);
    ASSERT_TRUE(push_json(L, value)) << seed;
    auto back = to_json(L, -1);
    lua_pop(L, 1);
    ASSERT_TRUE(back) << seed << ": " << back.error().text;
    EXPECT_EQ(*back, value) << "seed " << seed << ": " << value.dump();
  }
}

// Seeded fuzz: random Lua values built from hostile fragments either convert or fail
// with one of the writer's texts, and the state stays sound.
TEST_F(JsonTest, RandomLuaValuesConvertOrFailCleanly) {
  // random_value makes up to 40 insertions into tables that can refer to one another, so it can
  // build cycles, shared tables, function values and non-UTF-8 keys. The key == key check skips
  // NaN, and key ~= nil skips nil, because Lua refuses both as table keys.
  ASSERT_TRUE(eval(L, R"(
    local fragments = {
      function() return 0/0 end, function() return 1/0 end, function() return print end,
      function() return '\255\254' end, function() return 2^63 end, function() return -0.0 end,
      function() return io.stdout end, function() return true end, function() return 1e300 end,
    }
    function random_value(seed)
      math.randomseed(seed)
      local root = {}
      local tables = {root}
      for i = 1, math.random(1, 40) do
        local t = tables[math.random(#tables)]
        local r = math.random(6)
        local v = r == 1 and {} or r == 2 and tables[math.random(#tables)] or fragments[math.random(#fragments)]()
        if type(v) == 'table' then tables[#tables + 1] = v end
        local k = math.random(4)
        local key = k == 1 and #t + 1 or k == 2 and ('k' .. i) or k == 3 and fragments[math.random(#fragments)]() or v
        if key ~= nil and key == key then t[key] = v end
      end
      return root
    end)"));
  const std::string allowed[] = {"runtime error: cannot serialize <function>",
                                 "runtime error: cannot serialize <userdata>",
                                 "runtime error: recursive table detected",
                                 "runtime error: key must be a string",
                                 "runtime error: float key must be finite (got NaN or +/-inf)",
                                 "runtime error: recursion limit exceeded"};
  for (int seed = 1; seed <= 500; ++seed) {
    lua_getglobal(L, "random_value");
    lua_pushinteger(L, seed);
    ASSERT_TRUE(call(L, 1, 1));
    auto value = to_json(L, -1);
    lua_pop(L, 1);
    // Only failures are checked against the allowed texts; any successful conversion passes.
    if (!value) {
      EXPECT_NE(std::find(std::begin(allowed), std::end(allowed), value.error().text), std::end(allowed))
          << seed << ": " << value.error().text;
    }
  }
  EXPECT_EQ(lua_gettop(L), 0);
  EXPECT_EQ(eval(L, "return 1 + 1"), "2");
}

}  // namespace
}  // namespace brenvo_agent::lua
