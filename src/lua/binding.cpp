/*
 * Implements the non-template half of the class pattern: turning an Outcome into Lua results,
 * checking self, raising the standard messages, and building each class metatable once per state
 * and caching it in the registry. The templated entries in binding.hpp reach these functions
 * through the closures whose upvalues push_metatable sets up.
 */
#include "lua/binding.hpp"

#include "lua/convert.hpp"
#include "lua/finalizers.hpp"

namespace brenvo_agent::lua {
namespace binding_detail {
namespace {

[[noreturn]] void raise_self_error(lua_State* L, const char* type_name, const char* member, const std::string& cause) {
  raise(L, "bad argument `self` to `" + std::string(type_name) + "." + member + "`: " + cause);
}

}  // namespace

// Pushes one result for a boolean, number or string and none for monostate; a failure raises, so
// this call does not return.
int finish(lua_State* L, Outcome& outcome) {
  if (!outcome) raise(L, outcome.error().text);
  const Value& value = *outcome;
  if (std::holds_alternative<std::monostate>(value)) return 0;
  if (auto* flag = std::get_if<bool>(&value)) {
    lua_pushboolean(L, *flag);
  } else if (auto* number = std::get_if<double>(&value)) {
    lua_pushnumber(L, *number);
  } else {
    const auto& text = std::get<std::string>(value);
    lua_pushlstring(L, text.data(), text.size());
  }
  return 1;
}

void* checked_userdata(lua_State* L, int metatable_index, const char* type_name, const char* member) {
  if (lua_gettop(L) < 1) {
    raise_self_error(L, type_name, member, ConversionError{"missing argument", "userdata", std::nullopt}.text());
  }
  if (lua_type(L, 1) != LUA_TUSERDATA) {
    raise_self_error(L, type_name, member, ConversionError{lua::type_name(L, 1), "userdata", std::nullopt}.text());
  }
  bool same = false;
  // Identity is compared, not contents, so a userdata of another class, or one with no metatable,
  // is refused.
  if (lua_getmetatable(L, 1)) {
    same = lua_rawequal(L, -1, metatable_index);
    lua_pop(L, 1);
  }
  if (!same) raise_self_error(L, type_name, member, "userdata is not expected type");
  return lua_touserdata(L, 1);
}

void raise_released(lua_State* L, const char* type_name, const char* member) {
  raise_self_error(L, type_name, member, "userdata has been destructed");
}

void raise_unknown_field(lua_State* L, int key_index) {
  // lua_isstring accepts numbers too, so a numeric key appears as its text; any other key appears
  // by its type name.
  std::string key =
      lua_isstring(L, key_index) ? std::string(lua_tostring(L, key_index)) : std::string(luaL_typename(L, key_index));
  raise(L, "attempt to set an unknown field '" + key + "'");
}

void push_metatable(lua_State* L, const MetatableParts& parts, const void* info,
                    void (*add)(lua_State*, const void*, int, int, int, lua_CFunction, int)) {
  lua_pushlightuserdata(L, const_cast<void*>(parts.key));
  lua_rawget(L, LUA_REGISTRYINDEX);
  // On a cache hit, the metatable is left on top of the stack and nothing else is built.
  if (lua_istable(L, -1)) return;
  lua_pop(L, 1);
  // Five hash slots are reserved for __name, __index, __newindex, __gc and __metatable.
  lua_createtable(L, 0, 5);
  const int metatable = lua_gettop(L);
  lua_newtable(L);
  lua_newtable(L);
  lua_newtable(L);
  const int methods = metatable + 1, getters = metatable + 2, setters = metatable + 3;
  add(L, info, methods, getters, setters, parts.method_entry, metatable);
  lua_pushstring(L, parts.type_name);
  lua_setfield(L, metatable, "__name");
  if (parts.index_entry) {
    lua_pushvalue(L, getters);
    lua_pushvalue(L, methods);
    lua_pushlightuserdata(L, const_cast<void*>(info));
    // The upvalue order here must match index_entry: getters, methods, then the ClassInfo.
    lua_pushcclosure(L, parts.index_entry, 3);
  } else {
    lua_pushvalue(L, methods);
  }
  lua_setfield(L, metatable, "__index");
  if (parts.newindex_entry) {
    lua_pushvalue(L, setters);
    lua_pushlightuserdata(L, const_cast<void*>(info));
    // The upvalue order must match newindex_entry: setters, then the ClassInfo.
    lua_pushcclosure(L, parts.newindex_entry, 2);
    lua_setfield(L, metatable, "__newindex");
  }
  lua_pushcfunction(L, parts.gc_entry);
  lua_setfield(L, metatable, "__gc");
  order_finalizer(L, metatable);
  // A false __metatable makes getmetatable return false and makes setmetatable raise, so scripts
  // cannot swap the metatable.
  lua_pushboolean(L, 0);
  lua_setfield(L, metatable, "__metatable");
  // Drops the three member tables from the stack; the closures and __index keep the ones that are
  // used.
  lua_settop(L, metatable);
  lua_pushlightuserdata(L, const_cast<void*>(parts.key));
  lua_pushvalue(L, metatable);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

}  // namespace binding_detail

// The Member style falls out of the switch to the fully qualified form.
Failure Call::bad_argument(int position, const ConversionError& cause) const {
  switch (style) {
    case ArgStyle::Alone:
      return Failure::plain(cause.text());
    case ArgStyle::Anonymous:
      return Failure::plain("bad argument #" + std::to_string(position) + ": " + cause.text());
    case ArgStyle::Member:
      break;
  }
  return Failure::plain("bad argument #" + std::to_string(position) + " to `" + qualified() + "`: " + cause.text());
}

// Plain functions have no type name, so only the member name is shown.
std::string Call::qualified() const { return type_name ? std::string(type_name) + "." + member : std::string(member); }

int run_function(Call& call, Outcome (*body)(Call&)) {
  // Routes the call through run_member so that a C++ exception from the body becomes a runtime
  // failure.
  return binding_detail::run_member(call.L, [&] { return body(call); });
}

}  // namespace brenvo_agent::lua
