/*
 * Reads a named function field from a table through a protected call, and turns a value that is
 * not a function into a conversion error.
 */
#include "lua/field.hpp"

#include "lua/convert.hpp"
#include "lua/protect.hpp"
#include "lua/stack.hpp"

namespace brenvo_agent::lua {

Error conversion_failure(lua_State* L, int index, const char* wanted) {
  return Error{Error::Kind::Conversion, ConversionError{type_name(L, index), wanted, {}}.text()};
}

std::expected<void, Error> push_function_field(lua_State* L, int index, const char* name) {
  // Made absolute before pushing, so a relative index still names the table, which the protected
  // call reads at 1.
  lua_pushvalue(L, absolute_index(L, index));
  auto got = protect_call(L, 1, 1, [name](lua_State* state) {
    lua_getfield(state, 1, name);
    return 1;
  });
  if (!got) return got;
  if (lua_isfunction(L, -1)) return {};
  auto error = conversion_failure(L, -1, "function");
  lua_pop(L, 1);
  return std::unexpected(error);
}

}  // namespace brenvo_agent::lua
