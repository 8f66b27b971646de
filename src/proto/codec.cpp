/*
 * Formats a DecodeError: to_string puts each path pair as "message.field: " in stored order before
 * the description. For example, path (Inner, a), (Outer, b) with description x ends in "Inner.a:
 * Outer.b: x"; debug quotes every string.
 */
#include "proto/codec.hpp"

#include "util/debug_text.hpp"

namespace brenvo_agent::proto {

std::string DecodeError::to_string() const {
  std::string text = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : path) {
    text += message;
    text += '.';
    text += field;
    text += ": ";
  }
  text += description;
  return text;
}

std::string DecodeError::debug() const {
  std::string text = "DecodeError { description: ";
  util::append_quoted(text, description);
  text += ", stack: [";
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) text += ", ";
    text += '(';
    util::append_quoted(text, path[i].first);
    text += ", ";
    util::append_quoted(text, path[i].second);
    text += ')';
  }
  text += "] }";
  return text;
}

}  // namespace brenvo_agent::proto
