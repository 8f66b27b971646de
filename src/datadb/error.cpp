/*
 * Turns a DataDbError into text. to_string gives a readable message per kind, adding the IO
 * error's text or the stored text; debug gives the kind's name with its payload in parentheses,
 * the text quoted.
 */
#include "datadb/error.hpp"

#include "util/debug_text.hpp"

namespace brenvo_agent::datadb {

std::string DataDbError::to_string() const {
  switch (kind) {
    case Kind::NotFound: return "K/V pair does not exist";
    case Kind::IncompatibleValue: return "Value not compatible";
    case Kind::IO: return "I/O Error: " + io.text();
    case Kind::Sync: return "Sync Error: " + text;
    case Kind::NotImplemented: return "Not implemented yet";
    case Kind::Other: return "Error: " + text;
  }
  // Reached only for a kind value outside the enumerators, and gives an empty string.
  return {};
}

std::string DataDbError::debug() const {
  switch (kind) {
    case Kind::NotFound: return "NotFound";
    case Kind::IncompatibleValue: return "IncompatibleValue";
    case Kind::IO: return "IO(" + io.debug() + ")";
    case Kind::Sync: return "Sync(" + util::quoted(text) + ")";
    case Kind::NotImplemented: return "NotImplemented";
    case Kind::Other: return "Other(" + util::quoted(text) + ")";
  }
  return {};
}

}  // namespace brenvo_agent::datadb
