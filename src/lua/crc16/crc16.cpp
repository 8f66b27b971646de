/*
 * Registers the Lua module crc16 with one function, compute. preload builds the module table
 * inside protect, so a failure comes back as an Error, and stores it with set_loaded.
 * compute_entry hands compute to run_function with a Call naming it "compute".
 */
#include "lua/crc16/crc16.hpp"

#include "lua/binding.hpp"
#include "lua/convert.hpp"
#include "lua/package.hpp"
#include "lua/protect.hpp"
#include "util/utf8.hpp"
#include "util/crc16.hpp"

namespace brenvo_agent::lua::crc16 {
namespace {

Outcome compute(Call& call) {
  if (lua_type(call.L, 1) == LUA_TSTRING) {
    // The common case reads the string in place.
    size_t size = 0;
    const char* bytes = lua_tolstring(call.L, 1, &size);
    const std::string_view view(bytes, size);
    // Invalid UTF-8 fails with the same ConversionError that to_text gives, naming argument 1.
    if (auto error = util::check_utf8(view)) {
      return std::unexpected(call.bad_argument(1, ConversionError{"string", "&str", error->text()}));
    }
    // The checksum is returned as a double, since that is the number type the Lua API pushes.
    return static_cast<double>(util::crc16_xmodem(view));
  }
  // Other values go through to_text: the number 12 hashes the bytes "12", and anything else fails
  // as a bad argument.
  auto text = to_text(call.L, 1);
  if (!text) return std::unexpected(call.bad_argument(1, text.error()));
  return static_cast<double>(util::crc16_xmodem(*text));
}

int compute_entry(lua_State* L) {
  Call call{L, nullptr, "compute", ArgStyle::Anonymous};
  return run_function(call, compute);
}

}  // namespace

std::expected<void, Error> preload(lua_State* L) {
  return protect(L, [](lua_State* state) {
    lua_createtable(state, 0, 1);
    lua_pushcfunction(state, compute_entry);
    lua_setfield(state, -2, "compute");
    set_loaded(state, "crc16");
  });
}

}  // namespace brenvo_agent::lua::crc16
