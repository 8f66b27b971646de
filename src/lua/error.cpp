#include "lua/error.hpp"

namespace brenvo_agent::lua {

Failure Failure::runtime(std::string_view message) {
  std::string text = "runtime error: ";
  text += message;
  return Failure{std::move(text)};
}

std::string Error::message() const {
  constexpr std::string_view kRuntime = "runtime error: ";
  constexpr std::string_view kTraceback = "\nstack traceback:";
  std::string_view message = text;
  message = message.substr(0, message.find(kTraceback));
  if (message.starts_with(kRuntime)) message.remove_prefix(kRuntime.size());
  return std::string(message);
}

std::string ConversionError::text() const {
  std::string text = "error converting Lua " + from + " to " + to;
  if (detail) text += " (" + *detail + ")";
  return text;
}

}  // namespace brenvo_agent::lua
