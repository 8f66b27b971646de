/*
 * Checks one name against a fixed set of refusals and gives a message with the kind, the quoted
 * name and the first reason that applies.
 */
#include "util/safe_name.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "util/debug_text.hpp"

namespace brenvo_agent::util {
namespace {

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  // Bytes 0x00 to 0x1F and DEL; bytes above 0x7F pass.
  return byte < 0x20 || byte == 0x7F;
}

std::string_view unsafe_reason(std::string_view name) {
  if (name.empty()) return "it is empty";
  if (name == "." || name == "..") return "it names a directory";
  // Reasons are tried in order, so "-a/b" is refused for its "/" and not for its leading "-".
  if (name.find('/') != std::string_view::npos) return "it holds a \"/\"";
  if (std::ranges::any_of(name, is_control)) return "it holds a control character";
  if (name.front() == '-') return "it starts with \"-\"";
  return {};
}

}  // namespace

std::expected<void, std::string> check_safe_name(std::string_view kind, std::string_view name) {
  const auto reason = unsafe_reason(name);
  if (reason.empty()) return {};
  return std::unexpected(fmt::format("Refused {} {}: {}", kind, quoted(name), reason));
}

}  // namespace brenvo_agent::util
