#include "lua/text_chunks.hpp"

#include <string>

namespace brenvo_agent::lua {
namespace {

// load, loadstring and loadfile call the library's own in text mode. The calls are
// tail calls, so the library's errors still name the function as the script called
// it ("bad argument #1 to 'loadstring'"); called with nothing, the library is given
// nothing, so that it says "got no value". A reader function is not given to the
// library's load or loadstring (the same function in LuaJIT): that calls it inside a
// protected call from C, which would leave LuaJIT's hooks off after a stop or a
// memory error raised in the reader (hooks.hpp). The reader is called here instead,
// under a Lua-level pcall, and the library gets the joined text; what the reader
// raises, or a want of memory while joining the pieces, comes back as the failure,
// as the library gives it. Unlike the library, the whole text is read before it is
// compiled, so a reader that never ends meets the memory cap rather than the first
// syntax error.
constexpr const char* kTextModeChunk = R"(
local load, loadstring, loadfile = load, loadstring, loadfile
local pcall, type, error, select, concat = pcall, type, error, select, table.concat
local function read_all(reader)
  local pieces, count = {}, 0
  local ok, result = pcall(function()
    while true do
      local piece = reader()
      if piece == nil or piece == '' then return concat(pieces) end
      local kind = type(piece)
      if kind ~= 'string' and kind ~= 'number' then error('reader function must return a string', 0) end
      count = count + 1
      pieces[count] = piece
    end
  end)
  if not ok then return nil, result end
  return result
end
local function text_mode(library_load)
  return function(...)
    if select('#', ...) == 0 then return library_load() end
    local chunk, name, mode, env = ...
    if type(chunk) ~= 'function' then return library_load(chunk, name, 't', env) end
    local text, failure = read_all(chunk)
    if not text then return nil, failure end
    return library_load(text, name or '=(load)', 't', env)
  end
end
_G.load = text_mode(load)
_G.loadstring = text_mode(loadstring)
_G.loadfile = function(name, mode, env) return loadfile(name, 't', env) end
)";

int dofile_text(lua_State* L) {
  const char* name = luaL_optstring(L, 1, nullptr);
  lua_settop(L, 1);
  if (luaL_loadfilex(L, name, "t") != 0) return lua_error(L);
  lua_call(L, 0, LUA_MULTRET);
  return lua_gettop(L) - 1;
}

// require's searcher of Lua files, as the library's but text-only: finds the file
// on the path of the package library (upvalue 2, as the library's own searcher
// does, whatever the global `package` holds) with package.searchpath (upvalue 1, as
// the library made it).
int load_lua_module(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  lua_settop(L, 1);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushvalue(L, 1);
  lua_getfield(L, lua_upvalueindex(2), "path");
  if (!lua_isstring(L, -1)) return luaL_error(L, LUA_QL("package.path") " must be a string");
  lua_call(L, 2, 2);
  if (lua_isnil(L, 2)) return 1;  // the message of where it looked
  const char* file = lua_tostring(L, 2);
  if (luaL_loadfilex(L, file, "t") != 0) {
    return luaL_error(L, "error loading module " LUA_QS " from file " LUA_QS ":\n\t%s", name, file,
                      lua_tostring(L, -1));
  }
  return 1;
}

}  // namespace

void allow_text_chunks_only(lua_State* L) {
  if (luaL_loadbuffer(L, kTextModeChunk, std::char_traits<char>::length(kTextModeChunk), "=text_chunks") != 0) {
    lua_error(L);
  }
  lua_call(L, 0, 0);
  lua_pushcfunction(L, dofile_text);
  lua_setglobal(L, "dofile");

  lua_getglobal(L, LUA_LOADLIBNAME);
  lua_getfield(L, -1, "loaders");
  lua_getfield(L, -2, "searchpath");
  lua_pushvalue(L, -3);
  lua_pushcclosure(L, load_lua_module, 2);
  lua_rawseti(L, -2, 2);
  lua_pop(L, 2);
}

}  // namespace brenvo_agent::lua
