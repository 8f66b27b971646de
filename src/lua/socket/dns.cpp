/*
 * Registers the socket.dns module with one function, gethostname, which returns the host name as a
 * string.
 */
#include <unistd.h>

#include <climits>

#include "lua/binding.hpp"
#include "lua/package.hpp"
#include "lua/protect.hpp"
#include "lua/socket/socket.hpp"
#include "util/utf8.hpp"
#include "util/io_error.hpp"

namespace brenvo_agent::lua::socket::dns {
namespace {

Outcome gethostname(Call&) {
  // The buffer is two bytes over HOST_NAME_MAX and only size - 1 is passed, so the last byte stays
  // zero and the name ends in a terminator even when it is cut short.
  char name[HOST_NAME_MAX + 2] = {};
  if (::gethostname(name, sizeof name - 1) != 0) {
    return std::unexpected(Failure::external(util::IoError::last().text()));
  }
  std::string text(name);
  if (util::check_utf8(text)) return std::string();
  return text;
}

int gethostname_entry(lua_State* L) {
  Call call{L, nullptr, "gethostname", ArgStyle::Alone};
  return run_function(call, gethostname);
}

}  // namespace

std::expected<void, Error> preload(lua_State* L) {
  return protect(L, [](lua_State* state) {
    lua_createtable(state, 0, 1);
    lua_pushcfunction(state, gethostname_entry);
    lua_setfield(state, -2, "gethostname");
    set_loaded(state, "socket.dns");
  });
}

}  // namespace brenvo_agent::lua::socket::dns
