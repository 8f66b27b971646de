#include "controller/lambda/event_loop.hpp"

#include "controller/lambda/lambda_state.hpp"
#include "controller/lambda/runner.hpp"
#include "controller/lambda/script_file.hpp"
#include "log/log.hpp"
#include "lua/callback_error.hpp"
#include "lua/collect.hpp"
#include "lua/convert.hpp"
#include "lua/field.hpp"
#include "lua/finalizers.hpp"
#include "lua/hooks.hpp"
#include "lua/protect.hpp"
#include "util/cut_text.hpp"

namespace brenvo_agent::controller::lambda::run_event_loop {
namespace {

constexpr const char* kTarget = "brenvo_agent::controller::lambda::run_event_loop";

// Fixed places on the main state's stack for the life of the loop.
constexpr int kContext = 1;
constexpr int kParams = 2;
constexpr int kCoroutine = 3;
constexpr int kEvent = 4;

std::expected<void, lua::Error> push_tables(lua_State* L) {
  return lua::protect_call(L, 0, 2, [](lua_State* state) {
    lua_newtable(state);
    lua_newtable(state);
    return 2;
  });
}

// Replaces the function at the top with a new coroutine that will run it.
std::expected<void, lua::Error> make_coroutine(lua_State* L) {
  return lua::protect_call(L, 1, 1, [](lua_State* state) {
    lua_State* thread = lua_newthread(state);
    lua_pushvalue(state, 1);
    lua_xmove(state, thread, 1);
    return 1;
  });
}

// Leaves the coroutine at kCoroutine after init(context, params) has run.
std::expected<void, lua::Error> start_trigger(lua_State* L, const std::string& script) {
  if (auto evaluated = evaluate_script(L, script, "=trigger"); !evaluated) return evaluated;
  const int module = lua_gettop(L);
  if (auto init = lua::push_function_field(L, module, "init"); !init) return init;
  lua_pushvalue(L, kContext);
  lua_pushvalue(L, kParams);
  if (auto called = lua::call(L, 2, 0); !called) return called;
  if (auto run = lua::push_function_field(L, module, "run"); !run) return run;
  if (auto made = make_coroutine(L); !made) return made;
  lua_replace(L, module);
  return {};
}

// The error of a failed resume, with the traceback of the coroutine.
std::string resume_failure(lua_State* L, lua_State* coroutine, int status) {
  if (status == LUA_ERRMEM) return "memory error: not enough memory";
  if (auto text = lua::callback_error_text(coroutine, -1)) return std::string(*text);
  std::string message = "runtime error: ";
  size_t size = 0;
  const char* raw = lua_tolstring(coroutine, -1, &size);
  message +=
      raw ? std::string(raw, size) : std::string("(error object is a ") + luaL_typename(coroutine, -1) + " value)";
  auto traced = lua::protect_call(L, 0, 1, [&](lua_State* state) {
    luaL_traceback(state, coroutine, message.c_str(), 0);
    return 1;
  });
  if (!traced) return message;
  std::string text = lua_tostring(L, -1);
  lua_pop(L, 1);
  return text;
}

// Whether the coroutine waits in a yield or has not been resumed yet (its stack
// holds just its function). One that has returned or failed, also inside a
// lambda that resumed it itself, is never resumed again: lua_resume would call
// whatever its stack holds.
bool resumable(lua_State* coroutine) {
  const int status = lua_status(coroutine);
  return status == LUA_YIELD || (status == 0 && lua_gettop(coroutine) > 0);
}

// Resumes the coroutine with (context, params) and pushes the event it gives.
std::expected<void, std::string> next_event(lua_State* L) {
  lua_State* coroutine = lua_tothread(L, kCoroutine);
  if (!resumable(coroutine)) return std::unexpected(std::string("cannot resume inactive coroutine"));
  lua_pushvalue(L, kContext);
  lua_pushvalue(L, kParams);
  lua_xmove(L, coroutine, 2);
  const int status = lua_resume(coroutine, 2);
  if (status != 0 && status != LUA_YIELD) return std::unexpected(resume_failure(L, coroutine, status));
  if (!lua_istable(coroutine, 1)) {
    const std::string found = lua::type_name(coroutine, 1);
    lua_settop(coroutine, 0);
    return std::unexpected(lua::ConversionError{found, "table", {}}.text());
  }
  lua_pushvalue(coroutine, 1);
  lua_xmove(coroutine, L, 1);
  lua_settop(coroutine, 0);
  return {};
}

// Leaves the state fit for the next lambda, whatever the last run did to it: the
// collector running again (a script may have stopped it), and after a failure, or
// with the state near its memory cap (a lambda may have caught its own memory
// error), a full collection. LuaJIT does not collect when an allocation fails, so
// without it the garbage would stay and every later lambda and resume fail too.
// Then the script finalizers the collector kept run, with the stop live (a stop
// ends them where they are, and the loop after them); the finalizers that failed
// are logged in one line. First of all the hooks are put back, should the lambda
// have left them off (lua/hooks.hpp).
void settle(lua_State* L, bool failed) {
  (void)lua::keep_hooks_on(L);
  if (!lua_gc(L, LUA_GCISRUNNING, 0)) lua_gc(L, LUA_GCRESTART, 0);
  if (failed || lua::near_memory_cap(L)) {
    for (const auto& failure : lua::collect_fully(L)) lua::count_failed_finalizer(L, failure);
  }
  lua::run_kept_finalizers(L);
  lua::log_failed_finalizers(L);
}

// Runs each lambda of the trigger type on the event at kEvent, until a stop; the
// state is settled after each.
std::expected<void, std::string> run_lambdas(configdb::ConfigDb& config_db, const platform::Paths& paths, lua_State* L,
                                             const v1::Config& config, const v1::LambdaTriggerType& trigger_type,
                                             const lua::StopRequest& stop) {
  for (const auto& lambda : config.lambdas()) {
    if (lambda.trigger_type_id() != trigger_type.id()) continue;
    if (stop.requested()) return {};
    auto script = read_script(config_db, paths, lambda.script_file_id());
    if (!script) return std::unexpected(script.error());
    auto ran = run_lambda_lua(L, *script, kEvent, kContext);
    if (!ran && stop.requested() && ran.error().message().ends_with(stop.message())) {
      log::warn(kTarget, "A running lambda was stopped: {}", ran.error().message());
    } else if (!ran) {
      log::error(kTarget, "Failed running lambda: {}", util::cut_text(ran.error().text));
    }
    settle(L, !ran);
  }
  return {};
}

// Why the loop ends on a stop: the scheduler makes it after storing the change,
// which may have come after the loop last read the configuration, so the
// configuration is read again to tell a trigger type removed or given another
// script from one whose lambdas changed.
Change stopped_for(configdb::ConfigDb& config_db, const v1::LambdaTriggerType& trigger_type,
                   const std::string& script_file_id) {
  const Change now = configuration_change(config_db, trigger_type.id(), script_file_id);
  return now != Change::None ? now : Change::LambdasChanged;
}

// The loop; a stop ends it with Change::None, or with a failure the stop caused.
std::expected<Change, std::string> loop(configdb::ConfigDb& config_db, const platform::Paths& paths,
                                        const lua::periphery::Devices& devices, const v1::Config& config,
                                        const v1::LambdaTriggerType& trigger_type, const std::string& script_file_id,
                                        const std::shared_ptr<lua::StopRequest>& stop) {
  auto script = read_script(config_db, paths, script_file_id);
  if (!script) return std::unexpected(script.error());
  auto state = new_lambda_state(devices, stop);
  if (!state) return std::unexpected(state.error().text);
  lua_State* L = state->get();
  if (auto made = push_tables(L); !made) return std::unexpected(made.error().text);
  if (auto started = start_trigger(L, *script); !started) return std::unexpected(started.error().text);
  while (!stop->requested()) {
    if (auto event = next_event(L); !event) return std::unexpected(event.error());
    settle(L, false);
    const Change change = configuration_change(config_db, trigger_type.id(), script_file_id);
    if (change != Change::None) return change;
    auto ran = run_lambdas(config_db, paths, L, config, trigger_type, *stop);
    if (!ran) return std::unexpected(ran.error());
    lua_settop(L, kCoroutine);
  }
  return Change::None;
}

}  // namespace

std::expected<Change, std::string> handle(std::shared_ptr<configdb::ConfigDb> config_db,
                                          const platform::Paths& paths, const lua::periphery::Devices& devices,
                                          v1::Config config, v1::LambdaTriggerType trigger_type,
                                          std::string script_file_id, std::shared_ptr<lua::StopRequest> stop) {
  log::trace(kTarget, "run_event_loop::handle()");
  if (!stop) stop = std::make_shared<lua::StopRequest>();
  auto ended = loop(*config_db, paths, devices, config, trigger_type, script_file_id, stop);
  // Whatever a stop cut short (the trigger script, the state's set-up) ends the
  // loop as stopped, not as failed.
  if (stop->requested() && (!ended || *ended == Change::None)) {
    return stopped_for(*config_db, trigger_type, script_file_id);
  }
  return ended;
}

}  // namespace brenvo_agent::controller::lambda::run_event_loop
