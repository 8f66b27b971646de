#include "lua/descriptors.hpp"

#include <cerrno>
#include <cstring>

namespace brenvo_agent::lua {
namespace {

// Registry keys: the state's Slot below, a table whose weak keys are the io files
// the state opened, and io.type as the library made it (a script may replace the
// global one).
const char kDevicesKey = 0;
const char kFilesKey = 0;
const char kIoTypeKey = 0;

struct Slot {
  std::shared_ptr<DeviceDescriptors> devices;
};

int release_slot(lua_State* L) {
  static_cast<Slot*>(lua_touserdata(L, 1))->~Slot();
  return 0;
}

void push_registry(lua_State* L, const char* key) {
  lua_pushlightuserdata(L, const_cast<char*>(key));
  lua_rawget(L, LUA_REGISTRYINDEX);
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

// Remembers the file at `index` as one of the state's; anything else is left.
void remember_file(lua_State* L, int index) {
  if (!lua_isuserdata(L, index)) return;
  push_registry(L, &kFilesKey);
  lua_pushvalue(L, index);
  lua_pushboolean(L, 1);
  lua_rawset(L, -3);
  lua_pop(L, 1);
}

// Calls the library's function (upvalue 1) on all the arguments.
int call_library(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

// io.open, io.popen, io.tmpfile: past the bound nil, the text and EMFILE, as their
// own failures are told.
int open_returning_file(lua_State* L) {
  if (!descriptor_room(L)) {
    lua_pushnil(L);
    lua_pushstring(L, kDescriptorBoundText);
    lua_pushinteger(L, EMFILE);
    return 3;
  }
  const int results = call_library(L);
  if (results > 0) remember_file(L, 1);
  return results;
}

// io.input and io.output with a file name: they raise on failure, so past the bound
// too.
int open_default_file(lua_State* L) {
  const bool opens = lua_type(L, 1) == LUA_TSTRING || lua_type(L, 1) == LUA_TNUMBER;
  if (opens && !descriptor_room(L)) return luaL_error(L, "%s", kDescriptorBoundText);
  const int results = call_library(L);
  if (opens && results > 0) remember_file(L, 1);
  return results;
}

// io.lines with a file name: the file is the iterator's first upvalue.
int open_lines(lua_State* L) {
  const bool opens = lua_gettop(L) > 0 && !lua_isnil(L, 1);
  if (opens && !descriptor_room(L)) return luaL_error(L, "%s", kDescriptorBoundText);
  const int results = call_library(L);
  if (opens && results > 0 && lua_isfunction(L, 1) && lua_getupvalue(L, 1, 1)) {
    remember_file(L, lua_gettop(L));
    lua_pop(L, 1);
  }
  return results;
}

void wrap(lua_State* L, const char* name, lua_CFunction wrapper) {
  lua_getfield(L, -1, name);
  lua_pushcclosure(L, wrapper, 1);
  lua_setfield(L, -2, name);
}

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
  wrap(L, "open", open_returning_file);
  wrap(L, "popen", open_returning_file);
  wrap(L, "tmpfile", open_returning_file);
  wrap(L, "input", open_default_file);
  wrap(L, "output", open_default_file);
  wrap(L, "lines", open_lines);
  lua_pop(L, 1);
}

std::shared_ptr<DeviceDescriptors> device_descriptors(lua_State* L) {
  push_registry(L, &kDevicesKey);
  auto* slot = static_cast<Slot*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return slot ? slot->devices : nullptr;
}

bool descriptor_room(lua_State* L) {
  const auto devices = device_descriptors(L);
  if (!devices) return true;
  return open_files(L) + devices->open.load() < kDescriptorBound;
}

}  // namespace brenvo_agent::lua
