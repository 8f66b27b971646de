/*
 * Renders a ConfigDbError two ways: to_string as readable text, debug as the kind's name with its
 * payload, quoting the text of Sync and Other.
 */
#include "configdb/error.hpp"

#include "util/debug_text.hpp"

namespace brenvo_agent::configdb {

std::string ConfigDbError::to_string() const {
  switch (kind) {
    case Kind::NotFound: return "K/V pair does not exist";
    case Kind::IncompatibleValue: return "Value not compatible";
    case Kind::IO: return "I/O Error: " + io.text();
    case Kind::Sync: return "Sync Error: " + text;
    case Kind::Other: return "Error: " + text;
  }
  // Reached only for a kind value outside the enumeration, which yields an empty string.
  return {};
}

std::string ConfigDbError::debug() const {
  switch (kind) {
    case Kind::NotFound: return "NotFound";
    case Kind::IncompatibleValue: return "IncompatibleValue";
    case Kind::IO: return "IO(" + io.debug() + ")";
    case Kind::Sync: return "Sync(" + util::quoted(text) + ")";
    case Kind::Other: return "Other(" + util::quoted(text) + ")";
  }
  return {};
}

}  // namespace brenvo_agent::configdb
