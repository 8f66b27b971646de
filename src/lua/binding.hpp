#pragma once
// The class pattern shared by every Lua class of the agent: a class table whose
// __call builds an object, a full userdata owning the object's state, a metatable per
// class and state (kept under a private registry key) whose __index runs field
// getters and finds methods, __newindex for field setters, __gc releasing the state.
//
// Members are plain C++ functions returning an Outcome. Lua errors raised while a
// member reads its arguments unwind through it like C++ exceptions (LuaJIT's
// external unwinding); a C++ exception leaving a member becomes a runtime failure,
// so none crosses into Lua.
#include <expected>
#include <lua.hpp>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "lua/callback_error.hpp"
#include "lua/error.hpp"
#include "lua/lock.hpp"

namespace brenvo_agent::lua {

// What a member yields: nothing, a boolean, a number or a string.
using Value = std::variant<std::monostate, bool, double, std::string>;
using Outcome = std::expected<Value, Failure>;

// How a failed argument conversion is told: "bad argument #2 to `Serial.write`: ...",
// the conversion error alone, or "bad argument #1: ...".
enum class ArgStyle { Member, Alone, Anonymous };

// One call of a member or function; arguments are at their stack positions (self at 1).
struct Call {
  lua_State* L;
  const char* type_name;  // "Led"; nullptr for a plain function
  const char* member;
  ArgStyle style = ArgStyle::Member;

  Failure bad_argument(int position, const ConversionError& cause) const;
  std::string qualified() const;
};

template <typename T>
struct Getter {
  const char* name;
  Outcome (*get)(Call&, T&);
};

// The assigned value is argument 2.
template <typename T>
struct Setter {
  const char* name;
  Outcome (*set)(Call&, T&);
};

template <typename T>
struct Method {
  const char* name;
  Outcome (*run)(Call&, T&);
  ArgStyle style = ArgStyle::Member;
};

template <typename T>
struct ClassInfo {
  const char* type_name;
  std::span<const Getter<T>> getters;
  std::span<const Setter<T>> setters;
  std::span<const Method<T>> methods;
};

// The userdata of an object. After __gc the state is gone and members refuse it.
template <typename T>
struct Slot {
  std::optional<T> state;
};

namespace binding_detail {

int finish(lua_State* L, Outcome& outcome);

// The userdata at 1 when its metatable is the one at `metatable_index`; else raises
// the bad-argument error for self.
void* checked_userdata(lua_State* L, int metatable_index, const char* type_name, const char* member);
[[noreturn]] void raise_released(lua_State* L, const char* type_name, const char* member);
[[noreturn]] void raise_unknown_field(lua_State* L, int key_index);

struct MetatableParts {
  const void* key;
  const char* type_name;
  lua_CFunction method_entry;
  lua_CFunction index_entry;     // nullptr: __index is the methods table
  lua_CFunction newindex_entry;  // nullptr: no __newindex
  lua_CFunction gc_entry;
};
// Pushes the metatable of `parts.key`, building it on first use. `add_members`
// fills the methods (-1 after return) and getter and setter tables.
void push_metatable(lua_State* L, const MetatableParts& parts, const void* info,
                    void (*add_members)(lua_State* L, const void* info, int methods, int getters, int setters,
                                        lua_CFunction method_entry, int metatable));

template <typename F>
int run_member(lua_State* L, F&& body) {
  std::optional<Outcome> outcome;
  try {
    outcome.emplace(body());
  } catch (...) {
    if (handling_foreign_exception()) throw;
    outcome.emplace(std::unexpected(Failure::runtime(current_exception_text())));
  }
  return finish(L, *outcome);
}

}  // namespace binding_detail

// Wraps a lua_CFunction so that no C++ exception leaves it: one becomes a runtime
// error raised into Lua. Lua errors unwinding through it pass on untouched.
template <lua_CFunction Body>
int exception_safe(lua_State* L) {
  std::string text;
  try {
    return Body(L);
  } catch (...) {
    if (handling_foreign_exception()) throw;
    text = Failure::runtime(current_exception_text()).text;
  }
  raise(L, text);
}

namespace binding_detail {

template <typename T>
const ClassInfo<T>& info_at(lua_State* L, int index) {
  return *static_cast<const ClassInfo<T>*>(lua_touserdata(L, index));
}

template <typename T>
T& live_state(lua_State* L, void* userdata, const char* type_name, const char* member) {
  auto* slot = static_cast<Slot<T>*>(userdata);
  if (!slot->state) raise_released(L, type_name, member);
  return *slot->state;
}

// Upvalues: 1 the Method, 2 the object metatable, 3 the ClassInfo.
template <typename T>
int method_entry(lua_State* L) {
  const auto& method = *static_cast<const Method<T>*>(lua_touserdata(L, lua_upvalueindex(1)));
  const auto& info = info_at<T>(L, lua_upvalueindex(3));
  void* userdata = checked_userdata(L, lua_upvalueindex(2), info.type_name, method.name);
  T& self = live_state<T>(L, userdata, info.type_name, method.name);
  Call call{L, info.type_name, method.name, method.style};
  return run_member(L, [&] { return method.run(call, self); });
}

// (object, key). Upvalues: 1 getters, 2 methods, 3 the ClassInfo.
template <typename T>
int index_entry(lua_State* L) {
  lua_settop(L, 2);
  lua_pushvalue(L, 2);
  lua_rawget(L, lua_upvalueindex(1));
  if (!lua_islightuserdata(L, 3)) {
    lua_pushvalue(L, 2);
    lua_rawget(L, lua_upvalueindex(2));
    return 1;
  }
  const auto& getter = *static_cast<const Getter<T>*>(lua_touserdata(L, 3));
  const auto& info = info_at<T>(L, lua_upvalueindex(3));
  T& self = live_state<T>(L, lua_touserdata(L, 1), info.type_name, getter.name);
  lua_settop(L, 1);
  Call call{L, info.type_name, getter.name, ArgStyle::Member};
  return run_member(L, [&] { return getter.get(call, self); });
}

// (object, key, value). Upvalues: 1 setters, 2 the ClassInfo.
template <typename T>
int newindex_entry(lua_State* L) {
  lua_settop(L, 3);
  lua_pushvalue(L, 2);
  lua_rawget(L, lua_upvalueindex(1));
  if (!lua_islightuserdata(L, 4)) raise_unknown_field(L, 2);
  const auto& setter = *static_cast<const Setter<T>*>(lua_touserdata(L, 4));
  const auto& info = info_at<T>(L, lua_upvalueindex(2));
  T& self = live_state<T>(L, lua_touserdata(L, 1), info.type_name, setter.name);
  lua_settop(L, 3);
  lua_remove(L, 2);
  Call call{L, info.type_name, setter.name, ArgStyle::Member};
  run_member(L, [&] { return setter.set(call, self); });
  return 0;
}

template <typename T>
int gc_entry(lua_State* L) {
  static_cast<Slot<T>*>(lua_touserdata(L, 1))->state.reset();
  return 0;
}

template <typename T>
void add_members(lua_State* L, const void* raw_info, int methods, int getters, int setters, lua_CFunction method,
                 int metatable) {
  const auto& info = *static_cast<const ClassInfo<T>*>(raw_info);
  for (const auto& entry : info.methods) {
    lua_pushlightuserdata(L, const_cast<Method<T>*>(&entry));
    lua_pushvalue(L, metatable);
    lua_pushlightuserdata(L, const_cast<ClassInfo<T>*>(&info));
    lua_pushcclosure(L, method, 3);
    lua_setfield(L, methods, entry.name);
  }
  for (const auto& entry : info.getters) {
    lua_pushlightuserdata(L, const_cast<Getter<T>*>(&entry));
    lua_setfield(L, getters, entry.name);
  }
  for (const auto& entry : info.setters) {
    lua_pushlightuserdata(L, const_cast<Setter<T>*>(&entry));
    lua_setfield(L, setters, entry.name);
  }
}

}  // namespace binding_detail

// Pushes the object metatable of the class in this state, building it on first use.
template <typename T>
void push_object_metatable(lua_State* L, const ClassInfo<T>& info) {
  using namespace binding_detail;
  const MetatableParts parts{&info,
                             info.type_name,
                             &exception_safe<method_entry<T>>,
                             info.getters.empty() ? nullptr : &exception_safe<index_entry<T>>,
                             info.setters.empty() ? nullptr : &exception_safe<newindex_entry<T>>,
                             &gc_entry<T>};
  push_metatable(L, parts, &info, &add_members<T>);
}

// Wraps a newly built state into an object, or raises the constructor's failure.
template <typename T>
int push_object(lua_State* L, const ClassInfo<T>& info, std::expected<T, Failure> built) {
  static_assert(alignof(Slot<T>) <= alignof(void*), "userdata memory is pointer aligned");
  if (!built) raise(L, built.error().text);
  push_object_metatable(L, info);
  auto* slot = new (lua_newuserdata(L, sizeof(Slot<T>))) Slot<T>{};
  slot->state.emplace(std::move(*built));
  lua_insert(L, -2);
  lua_setmetatable(L, -2);
  return 1;
}

// Runs a plain Lua function's body (arguments from position 1).
int run_function(Call& call, Outcome (*body)(Call&));

}  // namespace brenvo_agent::lua
