/*
 * Turns a script into a module table and calls its handler with an event and a context, converting
 * the first result to JSON. evaluate_script compiles and runs the chunk and requires a table.
 * run_lambda_lua takes the event and context from stack slots, and run_lambda first pushes them
 * from JSON. Both entry points restore the stack on return.
 */
#include "controller/lambda/runner.hpp"

#include <string>

#include "lua/field.hpp"
#include "lua/json.hpp"
#include "lua/protect.hpp"
#include "lua/stack.hpp"

namespace brenvo_agent::controller::lambda {
namespace {

// Input that begins with this marker counts as bytecode and is never given the "return " prefix.
bool is_bytecode(std::string_view script) { return script.starts_with("\x1bLJ"); }

std::expected<void, lua::Error> compile(lua_State* L, std::string_view script, const char* chunk_name) {
  if (!is_bytecode(script)) {
    const std::string expression = "return " + std::string(script);
    auto loaded = lua::load(L, expression, chunk_name);
    // Only a syntax error falls back to loading the text as a block; success and any other error
    // are returned as they are. For example, "x = 1" fails as "return x = 1" and then loads as a
    // block.
    if (loaded || loaded.error().kind != lua::Error::Kind::Syntax) return loaded;
  }
  return lua::load(L, script, chunk_name);
}

}  // namespace

std::expected<void, lua::Error> evaluate_script(lua_State* L, std::string_view script, const char* chunk_name) {
  if (auto compiled = compile(L, script, chunk_name); !compiled) return compiled;
  if (auto called = lua::call(L, 0, 1); !called) return called;
  if (lua_istable(L, -1)) return {};
  auto error = lua::conversion_failure(L, -1, "table");
  lua_pop(L, 1);
  return std::unexpected(error);
}

std::expected<nlohmann::json, lua::Error> run_lambda_lua(lua_State* L, std::string_view script, int event,
                                                         int context) {
  // Indices are made absolute before anything is pushed, so the relative -2 and -1 that run_lambda
  // passes still name the event and the context.
  event = lua::absolute_index(L, event);
  context = lua::absolute_index(L, context);
  lua::StackRestore restore(L);
  if (auto evaluated = evaluate_script(L, script, "=lambda"); !evaluated) return std::unexpected(evaluated.error());
  if (auto handler = lua::push_function_field(L, -1, "handler"); !handler) return std::unexpected(handler.error());
  lua_pushvalue(L, event);
  lua_pushvalue(L, context);
  if (auto called = lua::call(L, 2, 1); !called) return std::unexpected(called.error());
  return lua::to_json(L, -1);
}

std::expected<nlohmann::json, lua::Error> run_lambda(lua_State* L, std::string_view script, nlohmann::json event,
                                                     nlohmann::json context) {
  lua::StackRestore restore(L);
  if (auto pushed = lua::push_json(L, event); !pushed) return std::unexpected(pushed.error());
  if (auto pushed = lua::push_json(L, context); !pushed) return std::unexpected(pushed.error());
  return run_lambda_lua(L, script, -2, -1);
}

}  // namespace brenvo_agent::controller::lambda
