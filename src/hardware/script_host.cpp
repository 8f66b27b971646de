/*
 * Keeps driver scripts in a Lua state's registry and calls them. load_script_module runs the
 * script and stores the table it returns under the module name. init_script_module creates the
 * context table under the name + ".context" and passes it, with the params table, to init.
 * call_script_function fetches both entries and calls a named function with the context first.
 * Steps that can raise a Lua error run inside lua::protect_call. Each entry point's StackRestore
 * resets the stack on failure.
 */
#include "hardware/script_host.hpp"

#include "lua/field.hpp"
#include "lua/periphery/periphery.hpp"
#include "lua/protect.hpp"
#include "lua/stack.hpp"

namespace brenvo_agent::hardware {
namespace {

std::string context_key(std::string_view module_name) { return std::string(module_name) + ".context"; }

// Pushes registry[key], which must be a table.
std::expected<void, lua::Error> push_entry(lua_State* L, std::string_view key) {
  // lua_rawget skips metamethods. A missing key pushes nil, which the table check below rejects as
  // a conversion failure.
  auto got = lua::protect_call(L, 0, 1, [key](lua_State* state) {
    lua_pushlstring(state, key.data(), key.size());
    lua_rawget(state, LUA_REGISTRYINDEX);
    return 1;
  });
  if (!got) return got;
  // On success the table stays pushed for the caller. A value that is not a table is popped before
  // the error is returned.
  if (lua_istable(L, -1)) return {};
  auto error = lua::conversion_failure(L, -1, "table");
  lua_pop(L, 1);
  return std::unexpected(error);
}

// Pops the value at the top into registry[key].
std::expected<void, lua::Error> store_entry(lua_State* L, std::string_view key) {
  return lua::protect_call(L, 1, 0, [key](lua_State* state) {
    lua_pushlstring(state, key.data(), key.size());
    // Inside the protected call, the value to store is the function's only argument at index 1. It
    // is copied above the key so lua_rawset can take both.
    lua_pushvalue(state, 1);
    lua_rawset(state, LUA_REGISTRYINDEX);
    return 0;
  });
}

void push_param(lua_State* L, const ScriptParam& param) {
  if (const auto* text = std::get_if<std::string>(&param.second)) {
    lua_pushlstring(L, text->data(), text->size());
  } else {
    lua_pushnumber(L, static_cast<lua_Number>(std::get<std::int64_t>(param.second)));
  }
}

void push_arg(lua_State* L, const ScriptArg& arg) {
  if (const auto* number = std::get_if<std::uint64_t>(&arg)) {
    lua_pushnumber(L, static_cast<lua_Number>(*number));
  } else if (const auto* flag = std::get_if<bool>(&arg)) {
    lua_pushboolean(L, *flag);
  } else {
    const auto& text = std::get<std::string>(arg);
    lua_pushlstring(L, text.data(), text.size());
  }
}

// Pushes a new empty context table and a params table.
std::expected<void, lua::Error> push_init_tables(lua_State* L, std::span<const ScriptParam> params) {
  return lua::protect_call(L, 0, 2, [params](lua_State* state) {
    lua_newtable(state);
    // The params table is presized with one hash slot per param. A repeated name overwrites the
    // earlier value through lua_setfield.
    lua_createtable(state, 0, static_cast<int>(params.size()));
    for (const auto& param : params) {
      push_param(state, param);
      lua_setfield(state, -2, param.first.c_str());
    }
    return 2;
  });
}

std::expected<void, lua::Error> push_args(lua_State* L, std::span<const ScriptArg> args) {
  return lua::protect_call(L, 0, static_cast<int>(args.size()), [args](lua_State* state) {
    // With too many args, luaL_checkstack raises a Lua error instead of overflowing the stack, and
    // protect_call returns it as a lua::Error.
    luaL_checkstack(state, static_cast<int>(args.size()), "too many arguments");
    for (const auto& arg : args) push_arg(state, arg);
    return static_cast<int>(args.size());
  });
}

}  // namespace

std::expected<lua::State, lua::Error> new_script_state(const lua::periphery::Devices& devices) {
  auto state = lua::State::open();
  if (!state) return state;
  if (auto done = lua::periphery::preload(state->get(), devices); !done) return std::unexpected(done.error());
  return state;
}

std::expected<void, lua::Error> load_script_module(lua_State* L, std::string_view module_name,
                                                   std::string_view script) {
  lua::StackRestore restore(L);
  // The leading "=" makes Lua use the module name as written in error positions, as in
  // brenvo.hardware.megalithic:<line>.
  const std::string chunk_name = "=" + std::string(module_name);
  if (auto loaded = lua::load(L, script, chunk_name.c_str()); !loaded) return loaded;
  if (auto ran = lua::call(L, 0, 1); !ran) return ran;
  if (!lua_istable(L, -1)) return std::unexpected(lua::conversion_failure(L, -1, "table"));
  return store_entry(L, module_name);
}

std::expected<void, lua::Error> init_script_module(lua_State* L, std::string_view module_name,
                                                   std::span<const ScriptParam> params) {
  lua::StackRestore restore(L);
  if (auto module = push_entry(L, module_name); !module) return module;
  // module is the table's absolute index: the context table will sit at module + 1 and params at
  // module + 2.
  const int module = lua_gettop(L);
  if (auto tables = push_init_tables(L, params); !tables) return tables;
  // A copy of the context goes to the registry, so later calls get the same table that init fills.
  // The original stays as init's first argument.
  lua_pushvalue(L, module + 1);
  if (auto stored = store_entry(L, context_key(module_name)); !stored) return stored;
  if (auto init = lua::push_function_field(L, module, "init"); !init) return init;
  // Moving init below the two tables gives module, init, context, params. The call then consumes
  // exactly two arguments and leaves the module table for StackRestore to pop.
  lua_insert(L, module + 1);
  return lua::call(L, 2, 0);
}

std::expected<void, lua::Error> call_script_function(lua_State* L, std::string_view module_name, const char* name,
                                                     std::span<const ScriptArg> args, int nresults) {
  lua::StackRestore restore(L);
  if (auto module = push_entry(L, module_name); !module) return module;
  // After these three pushes the stack holds module, context, function. The insert swaps the last
  // two so the context becomes the function's first argument.
  if (auto context = push_entry(L, context_key(module_name)); !context) return context;
  if (auto function = lua::push_function_field(L, -2, name); !function) return function;
  lua_insert(L, -2);
  if (auto pushed = push_args(L, args); !pushed) return pushed;
  // The context counts as one more argument: with two args, the call takes three values and leaves
  // nresults values above the module table.
  if (auto called = lua::call(L, static_cast<int>(args.size()) + 1, nresults); !called) return called;
  // Leave only the results: drop the module table beneath them.
  lua_remove(L, restore.top() + 1);
  // Releasing stops the restore from popping the results. The caller must pop them, as the
  // bitscope wrappers do with their own StackRestore.
  restore.release();
  return {};
}

}  // namespace brenvo_agent::hardware
