/*
 * Opens one Lua state for the agent. It uses the allocator with the memory cap kept in a
 * StateRecord, keeps the stop request, and then, under protect, opens the chosen libraries and
 * installs the guards in order. State owns the record, the stop request and the lua_State. A move
 * hands them over, and the destructor runs the kept finalizers, reports failures and closes the
 * state.
 */
#include "lua/state.hpp"

#include <utility>

#include "lua/c_stack.hpp"
#include "lua/collect.hpp"
#include "lua/descriptors.hpp"
#include "lua/entry_check.hpp"
#include "lua/error_handlers.hpp"
#include "lua/finalizers.hpp"
#include "lua/hooks.hpp"
#include "lua/jit_options.hpp"
#include "lua/protect.hpp"
#include "lua/text_chunks.hpp"

namespace brenvo_agent::lua {
namespace {

// Each opener is called with name as its one argument; the base library gets the empty string.
struct Library {
  const char* name;
  lua_CFunction open;
};

// luaL_openlibs is not used: it would also put `ffi` into package.preload.
constexpr Library kLibraries[] = {
    {"", luaopen_base},
    {LUA_LOADLIBNAME, luaopen_package},
    {LUA_TABLIBNAME, luaopen_table},
    {LUA_IOLIBNAME, luaopen_io},
    {LUA_OSLIBNAME, luaopen_os},
    {LUA_STRLIBNAME, luaopen_string},
    {LUA_MATHLIBNAME, luaopen_math},
    {LUA_BITLIBNAME, luaopen_bit},
    {LUA_JITLIBNAME, luaopen_jit},
};

int loadlib_disabled(lua_State* L) {
  lua_pushnil(L);
  lua_pushliteral(L, "loading compiled modules is disabled");
  return 2;
}

int exit_disabled(lua_State* L) { return luaL_error(L, "os.exit is not available to scripts"); }

// Only the preload and Lua-file searchers stay: the third and fourth load C modules.
void drop_compiled_module_loading(lua_State* L) {
  // Entry 4 is cleared before entry 3, so the loaders table never has a hole in the middle and its
  // length ends at 2.
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "loaders");
  lua_pushnil(L);
  lua_rawseti(L, -2, 4);
  lua_pushnil(L);
  lua_rawseti(L, -2, 3);
  lua_pop(L, 1);
  lua_pushcfunction(L, loadlib_disabled);
  lua_setfield(L, -2, "loadlib");
  lua_pop(L, 1);
}

// LuaJIT's libraries put their extension modules (string.buffer, table.new,
// jit.util, jit.profile, ...) into package.preload; scripts get none of them.
void drop_extension_modules(lua_State* L) {
  lua_getglobal(L, "package");
  lua_newtable(L);
  lua_setfield(L, -2, "preload");
  lua_pop(L, 1);
}

void open_libraries(lua_State* L) {
  // Each opener runs through lua_call, so an error it raises is caught by the protect around
  // open_libraries.
  for (const auto& library : kLibraries) {
    lua_pushcfunction(L, library.open);
    lua_pushstring(L, library.name);
    lua_call(L, 1, 0);
  }
  drop_compiled_module_loading(L);
  drop_extension_modules(L);
  allow_text_chunks_only(L);
  guard_nested_resumes(L);
  check_every_entry(L);
  prepare_hook_checks(L);
  seal_jit_options(L);
  bound_descriptors(L, std::make_shared<DeviceDescriptors>());
  guard_finalizers(L);
  guard_error_handlers(L);
  install_message_handler(L);
  keep_collector(L);
  // os.exit is replaced only after the os library has been opened, so that the library cannot put
  // its own function back.
  lua_getglobal(L, "os");
  lua_pushcfunction(L, exit_disabled);
  lua_setfield(L, -2, "exit");
  lua_pop(L, 1);
}

}  // namespace

State::State(std::unique_ptr<StateRecord> record, std::shared_ptr<StopRequest> stop, lua_State* state)
    : record_(std::move(record)), stop_(std::move(stop)), state_(state) {}

std::expected<State, Error> State::open(std::size_t memory_cap, std::shared_ptr<StopRequest> stop) {
  // Checked before anything is allocated, so a thread that is too small fails with the reason and
  // no state to close.
  if (auto fits = on_lua_stack(); !fits) return std::unexpected(fits.error());
  auto record = std::make_unique<StateRecord>();
  record->memory.cap = memory_cap;
  if (!stop) stop = std::make_shared<StopRequest>();
  // The record is the allocator's userdata, which StateRecord::of reads back; the unique_ptr keeps
  // it at the same address as long as the State lives.
  lua_State* L = lua_newstate(&allocate, record.get());
  if (!L) return std::unexpected(Error{Error::Kind::Memory, "memory error: not enough memory"});
  // The state is wrapped in a State before anything can fail, so when open_libraries fails the
  // destructor closes it.
  State state(std::move(record), std::move(stop), L);
  // The stop request is placed in the record before any library code runs.
  keep_stop_request(L, state.stop_.get());
  if (auto opened = protect(L, open_libraries); !opened) return std::unexpected(opened.error());
  return state;
}

State::State(State&& other) noexcept
    : record_(std::move(other.record_)),
      stop_(std::move(other.stop_)),
      state_(std::exchange(other.state_, nullptr)) {}

// Swapping leaves this object's old state in other, which closes it when other is destroyed.
State& State::operator=(State&& other) noexcept {
  std::swap(record_, other.record_);
  std::swap(stop_, other.stop_);
  std::swap(state_, other.state_);
  return *this;
}

State::~State() {
  // A moved-from State holds null and does nothing.
  if (!state_) return;
  // Kept finalizers run before the report, so their failures are included in it.
  finish_kept_finalizers(state_);
  log_failed_finalizers(state_);
  lua_close(state_);
}

}  // namespace brenvo_agent::lua
