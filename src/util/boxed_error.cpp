/*
 * Builds a boxed error from plain text.
 */
#include "util/boxed_error.hpp"

#include "util/debug_text.hpp"

namespace brenvo_agent::util {

BoxedError BoxedError::from_text(std::string text) {
  // The quoted form is made before text is moved into the result.
  std::string debug = quoted(text);
  return BoxedError{std::move(text), std::move(debug)};
}

}  // namespace brenvo_agent::util
