#pragma once
// A failure passed on without its type: its display text and its debug form.
#include <string>

namespace brenvo_agent::util {

struct BoxedError {
  std::string text;
  std::string debug;

  template <typename E>
  static BoxedError from(const E& error) {
    return BoxedError{error.to_string(), error.debug()};
  }
  // For errors known only by a text: the debug form is the quoted text.
  static BoxedError from_text(std::string text);
};

}  // namespace brenvo_agent::util
