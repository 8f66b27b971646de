/*
 * Describes the exception currently being handled by rethrowing it, so it is only usable inside a
 * catch handler.
 */
#include "lua/lock.hpp"

#include <stdexcept>

namespace brenvo_agent::lua {

std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace brenvo_agent::lua
