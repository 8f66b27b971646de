#pragma once
// Module registration: class tables and plain module tables go into package.loaded,
// never into the globals. These run inside protect() and raise on failure.
#include <expected>
#include <lua.hpp>
#include <span>

#include "lua/error.hpp"

namespace brenvo_agent::lua {

// package.loaded[name] = the value at the top, which is popped. `package` and its
// `loaded` are read afresh, by ordinary indexing.
void set_loaded(lua_State* L, const char* name);

struct Constant {
  const char* name;
  double value;
};

// A class table: empty but for `constants`, with a metatable holding only __call.
// Stored as package.loaded[module].
std::expected<void, Error> register_class(lua_State* L, const char* module, lua_CFunction constructor,
                                          std::span<const Constant> constants = {});

}  // namespace brenvo_agent::lua
