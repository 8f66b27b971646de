/*
 * Renders an argument vector as one printable line, each element double-quoted and separated by
 * blanks, with quotes, backslashes, control and non-ASCII bytes escaped.
 */
#include "controller/bundle/command_text.hpp"

#include <fmt/format.h>

namespace brenvo_agent::controller::bundle {
namespace {

void append_escaped(std::string& out, unsigned char byte) {
  switch (byte) {
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case '"': out += "\\\""; return;
    case '\'': out += "\\'"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  if (byte >= 0x20 && byte < 0x7F) {
    out += static_cast<char>(byte);
  } else {
    // For example, the UTF-8 byte 0xC3 becomes \xc3.
    out += fmt::format("\\x{:02x}", byte);
  }
}

}  // namespace

std::string command_text(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& element : argv) {
    if (!out.empty()) out += ' ';
    out += '"';
    // The cast keeps bytes above 0x7F from turning negative, so each one prints as exactly two hex
    // digits.
    for (char c : element) append_escaped(out, static_cast<unsigned char>(c));
    out += '"';
  }
  return out;
}

}  // namespace brenvo_agent::controller::bundle
