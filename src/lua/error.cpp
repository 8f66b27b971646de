#include "lua/error.hpp"

namespace brenvo_agent::lua {

Failure Failure::runtime(std::string_view message) {
  std::string text = "runtime error: ";
  text += message;
  return Failure{std::move(text)};
}

std::string ConversionError::text() const {
  std::string text = "error converting Lua " + from + " to " + to;
  if (detail) text += " (" + *detail + ")";
  return text;
}

}  // namespace brenvo_agent::lua
