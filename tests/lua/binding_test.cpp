/*
 * Exercises the Lua class binding through a small Counter type registered twice: as test.Counter
 * with getters, setters and methods, and as test.Other with one method. Each fixture gets a fresh
 * state in which both classes are registered and loaded through require, and a global c holds one
 * Counter. The tests cover key lookup, the texts of argument and conversion failures, and errors
 * carried as values with tracebacks. They also cover a lock poisoned by an exception, release on
 * collection, and where registration stores class tables.
 */
#include "lua/binding.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "lua/convert.hpp"
#include "lua/package.hpp"
#include "lua/state.hpp"
#include "support/lua_script.hpp"

namespace brenvo_agent::lua {
namespace {

using test_support::error_of;
using test_support::eval;

// A small class through the whole pattern: a locked counter whose work can throw.
struct Counter {
  std::shared_ptr<int> alive = std::make_shared<int>(0);  // use count shows release
  Lock lock;
  double count = 0;
  bool explode = false;
};

// Reads under the lock, so once the lock is poisoned a plain get fails too.
Outcome get_count(Call&, Counter& self) {
  return self.lock.guarded([&]() -> Outcome { return self.count; });
}
// A getter's failure reaches Lua as its own text, "nope", with no prefix.
Outcome get_broken(Call&, Counter&) { return std::unexpected(Failure::external("nope")); }
Outcome set_count(Call& call, Counter& self) {
  // Argument 2 is the assigned value after self. It must fit 32 unsigned bits, so -1 and a table
  // fail with bad-argument texts.
  auto value = to_unsigned(call.L, 2, 32, "u32");
  if (!value) return std::unexpected(call.bad_argument(2, value.error()));
  return self.lock.guarded([&]() -> Outcome {
    self.count = static_cast<double>(*value);
    return std::monostate{};
  });
}
Outcome set_explode(Call& call, Counter& self) {
  // Takes no lock, so it still works after the lock is poisoned.
  self.explode = to_boolean(call.L, 2);
  return std::monostate{};
}
Outcome bump(Call&, Counter& self) {
  return self.lock.guarded([&]() -> Outcome {
    // Throwing inside guarded poisons the lock for every later locked call on this Counter.
    if (self.explode) throw std::runtime_error("device went away");
    return ++self.count;
  });
}
// Throws outside any lock, so the call fails with "runtime error: unexpected" and the lock stays
// usable.
Outcome throw_plainly(Call&, Counter&) { throw std::logic_error("unexpected"); }

constexpr Getter<Counter> kGetters[] = {{"count", get_count}, {"broken", get_broken}};
constexpr Setter<Counter> kSetters[] = {{"count", set_count}, {"explode", set_explode}};
constexpr Method<Counter> kMethods[] = {{"bump", bump}, {"throw", throw_plainly}};
const ClassInfo<Counter> kCounter{"Counter", kGetters, kSetters, kMethods};
constexpr Method<Counter> kOtherMethods[] = {{"bump", bump}};
// Other reuses bump but is a different class, so each rejects the other's objects as self.
const ClassInfo<Counter> kOther{"Other", {}, {}, kOtherMethods};

// Watches the `alive` pointer of the latest Counter made, so a test can see that collection
// released it.
std::weak_ptr<int> last_made;

// One constructor per ClassInfo. The counter is moved into the userdata, taking its `alive`
// pointer with it.
template <const ClassInfo<Counter>& Info>
int construct(lua_State* L) {
  Counter counter;
  last_made = counter.alive;
  return push_object(L, Info, std::expected<Counter, Failure>(std::move(counter)));
}

class BindingTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(register_class(L, "test.Counter", construct<kCounter>));
    ASSERT_TRUE(register_class(L, "test.Other", construct<kOther>));
    // Registration alone creates no globals; the setup script requires both classes and makes c.
    ASSERT_TRUE(exec(L, "Counter = require('test.Counter') Other = require('test.Other') c = Counter()", "=setup"));
  }
  // state is declared before L, which reads it.
  State state = std::move(State::open().value());
  lua_State* L = state.get();
};

// Getters come first, then methods, and any other key, numbers included, gives nil. A method
// lookup gives the same function for any instance. getmetatable(c) returns false, and the class
// table does not expose methods.
TEST_F(BindingTest, LooksUpGettersThenMethodsThenNothing) {
  EXPECT_EQ(eval(L, "c.count = 41 return c.count"), "41");
  EXPECT_EQ(eval(L, "return c:bump()"), "42");
  EXPECT_EQ(eval(L, "return c.bump == c.bump and c.bump == Counter().bump"), "true");
  EXPECT_EQ(eval(L, "return c.nosuchkey"), "nil");
  EXPECT_EQ(eval(L, "return c[1]"), "nil");
  EXPECT_EQ(eval(L, "return getmetatable(c)"), "false");
  EXPECT_TRUE(eval(L, "return tostring(c)")->starts_with("userdata: "));
  EXPECT_EQ(eval(L, "return Counter.bump"), "nil");
}

// Dot calls pass no self or a wrong one, and conversion texts name the Lua type, so an integer and
// a float read differently. A setter rejects unknown fields, method names included.
TEST_F(BindingTest, FailureTextsOfTheBinding) {
  const struct {
    const char* code;
    const char* text;
  } cases[] = {
      {"c.x = 1", "attempt to set an unknown field 'x'"},
      {"c.bump = 1", "attempt to set an unknown field 'bump'"},
      {"c.count = {}",
       "bad argument #2 to `Counter.count`: error converting Lua table to u32 "
       "(expected number or string coercible to number)"},
      {"c.count = -1", "bad argument #2 to `Counter.count`: error converting Lua integer to u32 (out of range)"},
      {"c.bump()", "bad argument `self` to `Counter.bump`: error converting Lua missing argument to userdata"},
      {"c.bump(5)", "bad argument `self` to `Counter.bump`: error converting Lua integer to userdata"},
      {"c.bump(5.5)", "bad argument `self` to `Counter.bump`: error converting Lua number to userdata"},
      {"c.bump(nil)", "bad argument `self` to `Counter.bump`: error converting Lua nil to userdata"},
      {"c.bump(newproxy())", "bad argument `self` to `Counter.bump`: userdata is not expected type"},
      {"c.bump(Other())", "bad argument `self` to `Counter.bump`: userdata is not expected type"},
      {"Other().bump(c)", "bad argument `self` to `Other.bump`: userdata is not expected type"},
      {"return c.broken", "nope"},
      {"c:throw()", "runtime error: unexpected"},
      {"c:nosuchkey()", "runtime error: test:1: attempt to call method 'nosuchkey' (a nil value)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(L, c.code), c.text) << c.code;
}

// A caught error is a userdata with a hidden metatable. Its text is the message, a traceback and
// one final newline. Passed to a u32 setter, it converts as type "error".
TEST_F(BindingTest, CallbackErrorCarriesTheTracebackAndIsAnErrorValue) {
  auto shown = eval(L, "local ok, e = pcall(c.bump, 5) return tostring(e)");
  ASSERT_TRUE(shown);
  EXPECT_TRUE(
      shown->starts_with("bad argument `self` to `Counter.bump`: error converting Lua integer to userdata\n"
                         "stack traceback:\n"))
      << *shown;
  EXPECT_EQ(shown->back(), '\n');
  EXPECT_NE(shown->at(shown->size() - 2), '\n');
  EXPECT_EQ(eval(L, "local ok, e = pcall(c.bump, 5) return type(e) .. tostring(getmetatable(e))"), "userdatafalse");
  EXPECT_EQ(error_of(L, "local ok, e = pcall(c.bump, 5) c.count = e"),
            "bad argument #2 to `Counter.count`: error converting Lua error to u32 "
            "(expected number or string coercible to number)");
  // Uncaught, it reaches the agent with its own text.
  EXPECT_TRUE(eval(L, "c.bump(5)").error().starts_with("bad argument `self`"));
}

// A fresh Counter has its own lock, so its first bump returns 1.
TEST_F(BindingTest, AnExceptionUnderTheLockPoisonsIt) {
  EXPECT_EQ(error_of(L, "c.explode = true c:bump()"), "runtime error: device went away");
  EXPECT_EQ(error_of(L, "c.explode = false return c:bump()"),
            "runtime error: poisoned lock: another task failed inside");
  EXPECT_EQ(error_of(L, "return c.count"), "runtime error: poisoned lock: another task failed inside");
  EXPECT_EQ(eval(L, "return Counter():bump()"), "1");
}

// Two collections release the dropped Counter. The finalizer then calls into an object whose __gc
// has run, and both a method and a getter report "userdata has been destructed".
TEST_F(BindingTest, CollectionReleasesTheStateAndAFinalizerCannotReachIt) {
  ASSERT_TRUE(exec(L, "c = nil collectgarbage() collectgarbage()", "=drop"));
  EXPECT_TRUE(last_made.expired());
  // The proxy is made first, so its finalizer runs after the object's own __gc.
  ASSERT_EQ(eval(L, R"(
    local function make()
      local proxy = newproxy(true)
      local object = Counter()
      getmetatable(proxy).__gc = function()
        seen = {pcall(object.bump, object)}
        seen_get = {pcall(function() return object.count end)}
      end
    end
    make()
    collectgarbage() collectgarbage()
    return 'collected'
  )"),
            std::string("collected"));
  EXPECT_EQ(eval(L, "return tostring(seen[1]) .. ' ' .. tostring(seen[2]):match('[^\\n]*')"),
            "false bad argument `self` to `Counter.bump`: userdata has been destructed");
  EXPECT_EQ(eval(L, "return tostring(seen_get[2]):match('[^\\n]*')"),
            "bad argument `self` to `Counter.count`: userdata has been destructed");
}

// Constants go on the class table. The table reaches Lua only through package.loaded via require,
// not as a global. Registering fails with a runtime error once the global package is not a table.
TEST(BindingRegistration, StoresClassTablesOnlyInPackageLoaded) {
  auto state = State::open().value();
  lua_State* L = state.get();
  const Constant constants[] = {{"ONE", 1}, {"BIG", 32768}};
  ASSERT_TRUE(register_class(L, "test.Counter", construct<kCounter>, constants));
  EXPECT_EQ(eval(L, "local C = require('test.Counter') return C.ONE + C.BIG"), "32769");
  EXPECT_EQ(eval(L, "return rawget(_G, 'test.Counter') == nil and Counter == nil"), "true");
  ASSERT_TRUE(exec(L, "package = nil", "=drop"));
  auto failed = register_class(L, "test.Again", construct<kCounter>);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "runtime error: the global 'package' is not a table");
}

}  // namespace
}  // namespace brenvo_agent::lua
