#include "lua/descriptors.hpp"

#include <cstring>
#include <string>

#include "lua/collect.hpp"
#include "lua/entry_check.hpp"
#include "lua/finalizers.hpp"
#include "lua/stop_request.hpp"

namespace brenvo_agent::lua {
namespace {

// Registry keys: the state's Slot below, a table whose weak keys are the io files
// the state opened, io.type and io.close as the library made them (a script may
// replace the global ones), and insert_file below.
const char kDevicesKey = 0;
const char kFilesKey = 0;
const char kIoTypeKey = 0;
const char kIoCloseKey = 0;
const char kInsertKey = 0;

// An io.lines iterator is a C closure keeping its file and each format as upvalues,
// of which LuaJIT allows 60.
constexpr int kMaxLinesFormats = 59;

void push_registry(lua_State* L, const char* key) {
  lua_pushlightuserdata(L, const_cast<char*>(key));
  lua_rawget(L, LUA_REGISTRYINDEX);
}

// Finalized when the state closes, before the finalizers of objects that earlier
// finalizers made: from then on it is empty, and the state has no room at all.
struct Slot {
  std::shared_ptr<DeviceDescriptors> devices;
  bool released = false;
};

int release_slot(lua_State* L) {
  auto* slot = static_cast<Slot*>(lua_touserdata(L, 1));
  slot->devices.reset();
  slot->released = true;
  return 0;
}

Slot* slot_of(lua_State* L) {
  push_registry(L, &kDevicesKey);
  auto* slot = static_cast<Slot*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return slot;
}

// The io files still open, forgetting those closed since.
std::size_t open_files(lua_State* L) {
  push_registry(L, &kFilesKey);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return 0;
  }
  const int files = lua_gettop(L);
  push_registry(L, &kIoTypeKey);
  const int type = lua_gettop(L);
  std::size_t count = 0;
  lua_pushnil(L);
  while (lua_next(L, files) != 0) {
    lua_pop(L, 1);
    lua_pushvalue(L, type);
    lua_pushvalue(L, -2);
    lua_call(L, 1, 1);
    const char* kind = lua_tostring(L, -1);
    const bool open = kind && std::strcmp(kind, "file") == 0;
    lua_pop(L, 1);
    if (open) {
      ++count;
    } else {
      lua_pushvalue(L, -1);
      lua_pushnil(L);
      lua_rawset(L, files);  // assigning nil to a present key is allowed during lua_next
    }
  }
  lua_settop(L, files - 1);
  return count;
}

// (files, file): adds the file to the table.
int insert_file(lua_State* L) {
  lua_settop(L, 2);
  lua_pushboolean(L, 1);
  lua_rawset(L, 1);
  return 0;
}

// Remembers the file at `index` (absolute) as one of the state's; anything else is
// left. A file the state has no memory left to remember is closed again before the
// error goes on, so it never stays open uncounted. The functions called are kept in
// the registry, so calling them allocates nothing; this one, its callers and the
// closing are called also over the cap (entry_check.hpp), which an opening may
// just have crossed.
void remember_file(lua_State* L, int index) {
  if (!lua_isuserdata(L, index)) return;
  push_registry(L, &kInsertKey);
  push_registry(L, &kFilesKey);
  lua_pushvalue(L, index);
  if (lua_pcall(L, 2, 0, 0) == 0) return;
  push_registry(L, &kIoCloseKey);
  lua_pushvalue(L, index);
  if (lua_pcall(L, 1, 0, 0) != 0) lua_pop(L, 1);
  lua_error(L);
}

// Run by every opening of the io library, with the hooks on: the finalizers kept
// meanwhile run here first, so that the files a loop drops behind a kept script
// finalizer are closed and freed as it goes, not kept behind it up to the cap.
int has_room(lua_State* L) {
  run_kept_finalizers(L);
  raise_if_stopped(L);
  lua_pushboolean(L, descriptor_room(L));
  return 1;
}

// Remembers its first argument when it is a file; gives back all its arguments.
int remember_result(lua_State* L) {
  remember_file(L, 1);
  return lua_gettop(L);
}

// As remember_result, for the iterator of io.lines: its file is its first upvalue.
int remember_lines(lua_State* L) {
  if (lua_isfunction(L, 1) && lua_getupvalue(L, 1, 1)) {
    remember_file(L, lua_gettop(L));
    lua_pop(L, 1);
  }
  return lua_gettop(L);
}

// The io library's opening functions, counted against the bound. Past it, those that
// return their failures give nil, the text and EMFILE; those that raise raise it.
// Bad arguments go to the library's function by a tail call, so its error names the
// function and the script's line as before; a file that cannot be opened by
// io.lines, io.input or io.output is told with this chunk's line instead. A call of
// io.lines with more formats than its iterator can keep fails as the library's own
// would, but before the file is opened. Everything the chunk calls is an upvalue
// taken here, when the state opens, so no global a script assigns changes the bound.
constexpr const char* kBoundChunk = R"(
local room, remember, remember_lines, bound, max_formats = ...
local type, error, select = type, error, select
local open, popen, tmpfile, input, output, lines = io.open, io.popen, io.tmpfile, io.input, io.output, io.lines
local EMFILE = 24
local function names_a_file(name) return type(name) == 'string' or type(name) == 'number' end
io.open = function(...)
  if not names_a_file((...)) then return open(...) end
  if not room() then return nil, bound, EMFILE end
  return remember(open(...))
end
io.popen = function(...)
  if not names_a_file((...)) then return popen(...) end
  if not room() then return nil, bound, EMFILE end
  return remember(popen(...))
end
io.tmpfile = function(...)
  if not room() then return nil, bound, EMFILE end
  return remember(tmpfile(...))
end
io.input = function(file, ...)
  if not names_a_file(file) then return input(file, ...) end
  if not room() then error(bound, 2) end
  return remember(input(file, ...))
end
io.output = function(file, ...)
  if not names_a_file(file) then return output(file, ...) end
  if not room() then error(bound, 2) end
  return remember(output(file, ...))
end
io.lines = function(name, ...)
  if name == nil then return lines(name, ...) end
  if select('#', ...) > max_formats then error('too many results to unpack', 2) end
  if not room() then error(bound, 2) end
  return remember_lines(lines(name, ...))
end
)";

}  // namespace

void bound_descriptors(lua_State* L, std::shared_ptr<DeviceDescriptors> devices) {
  lua_pushlightuserdata(L, const_cast<char*>(&kDevicesKey));
  new (lua_newuserdata(L, sizeof(Slot))) Slot{std::move(devices)};
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, release_slot);
  lua_setfield(L, -2, "__gc");
  lua_setmetatable(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);

  lua_pushlightuserdata(L, const_cast<char*>(&kFilesKey));
  lua_newtable(L);
  lua_createtable(L, 0, 1);
  lua_pushliteral(L, "k");
  lua_setfield(L, -2, "__mode");
  lua_setmetatable(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);

  lua_getglobal(L, LUA_IOLIBNAME);
  lua_pushlightuserdata(L, const_cast<char*>(&kIoTypeKey));
  lua_getfield(L, -2, "type");
  lua_rawset(L, LUA_REGISTRYINDEX);
  lua_pushlightuserdata(L, const_cast<char*>(&kIoCloseKey));
  lua_getfield(L, -2, "close");
  call_over_cap(L, -1);
  lua_rawset(L, LUA_REGISTRYINDEX);
  lua_pop(L, 1);
  lua_pushlightuserdata(L, const_cast<char*>(&kInsertKey));
  lua_pushcfunction(L, insert_file);
  lua_rawset(L, LUA_REGISTRYINDEX);

  if (luaL_loadbuffer(L, kBoundChunk, std::char_traits<char>::length(kBoundChunk), "=descriptors") != 0) lua_error(L);
  lua_pushcfunction(L, has_room);
  lua_pushcfunction(L, remember_result);
  call_over_cap(L, -1);
  lua_pushcfunction(L, remember_lines);
  call_over_cap(L, -1);
  lua_pushstring(L, kDescriptorBoundText);
  lua_pushnumber(L, kMaxLinesFormats);
  lua_call(L, 5, 0);
}

std::shared_ptr<DeviceDescriptors> device_descriptors(lua_State* L) {
  const Slot* slot = slot_of(L);
  return slot ? slot->devices : nullptr;
}

// Files and devices a script dropped without closing them stay open until they are
// collected, so at the bound the state is collected in full and counted again. A
// finalizer that fails in that collection ends only itself; the opening goes on.
bool descriptor_room(lua_State* L) {
  const Slot* slot = slot_of(L);
  if (!slot) return true;
  if (slot->released) return false;
  const auto held = [&] { return open_files(L) + slot->devices->open.load(); };
  if (held() < kDescriptorBound) return true;
  (void)collect_fully(L);
  // The agent's finalizers of files kept behind script finalizers run with those.
  run_kept_finalizers(L);
  return !slot->released && held() < kDescriptorBound;
}

}  // namespace brenvo_agent::lua
