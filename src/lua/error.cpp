/*
 * Builds the texts of Lua failures: the one-line and kind-tagged log forms of an Error, a runtime
 * Failure's prefixed text, and a conversion error's sentence.
 */
#include "lua/error.hpp"

#include "util/debug_text.hpp"

namespace brenvo_agent::lua {
namespace {

struct KindForm {
  const char* name;
  std::string_view prefix;  // what `text` starts with for this kind
};

// Conversion has an empty prefix because its text starts with the conversion sentence itself; the
// last return covers a value outside the enum.
KindForm form_of(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::Syntax: return {"SyntaxError", "syntax error: "};
    case Error::Kind::Runtime: return {"RuntimeError", "runtime error: "};
    case Error::Kind::Memory: return {"MemoryError", "memory error: "};
    case Error::Kind::Conversion: return {"ConversionError", ""};
  }
  return {"RuntimeError", ""};
}

}  // namespace

std::string Error::debug() const {
  const auto form = form_of(kind);
  std::string_view message = text;
  // "runtime error: test:1: boom" gives RuntimeError("test:1: boom"); an empty prefix always
  // matches and removes nothing.
  if (message.starts_with(form.prefix)) message.remove_prefix(form.prefix.size());
  return std::string(form.name) + "(" + util::quoted(message) + ")";
}

Failure Failure::runtime(std::string_view message) {
  std::string text = "runtime error: ";
  text += message;
  return Failure{std::move(text)};
}

std::string Error::message() const {
  constexpr std::string_view kRuntime = "runtime error: ";
  constexpr std::string_view kTraceback = "\nstack traceback:";
  std::string_view message = text;
  // With no traceback, find gives npos and substr keeps the whole text.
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
