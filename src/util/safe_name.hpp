#pragma once
// Names the server sends that become one path component or one command argument
// (file ids, service and package names). A hostile or broken configuration must
// not reach outside its directory or be read as an option.
#include <expected>
#include <string>
#include <string_view>

namespace brenvo_agent::util {

// Fails, with a text that quotes `name` and says why, when `name` is empty, "."
// or "..", holds "/", NUL or a control character, or starts with "-".
std::expected<void, std::string> check_safe_name(std::string_view kind, std::string_view name);

}  // namespace brenvo_agent::util
