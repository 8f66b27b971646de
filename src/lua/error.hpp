#pragma once
// The failures of Lua work: what the agent gets back from a script (`Error`), what a
// member or constructor raises into a script (`Failure`), and an argument that does
// not convert (`ConversionError`).
#include <optional>
#include <string>
#include <string_view>

namespace brenvo_agent::lua {

struct Error {
  enum class Kind { Syntax, Runtime, Memory, Conversion };
  Kind kind = Kind::Runtime;
  // The whole text: "syntax error: ...", "runtime error: ...\nstack traceback:..." or
  // "memory error: ..." or a conversion error's text.
  std::string text;

  // The failure in one line for a log: the text without the traceback and, for the
  // common runtime kind, without "runtime error: ", so a device failure reads as the
  // system's own words ("No such file or directory (os error 2)"). Syntax and memory
  // errors keep their kind.
  std::string message() const;

  std::string to_string() const { return text; }
  // The kind and the text after its prefix, for log lines that show a failure in
  // full: RuntimeError("test:1: boom\nstack traceback:..."), SyntaxError("..."),
  // MemoryError("not enough memory"), ConversionError("error converting ...").
  std::string debug() const;
};

struct Failure {
  // The text raised before the traceback.
  std::string text;

  static Failure runtime(std::string_view message);
  static Failure external(std::string message) { return Failure{std::move(message)}; }
  // The binding's own texts (conversions, bad arguments) go out as they are.
  static Failure plain(std::string text) { return Failure{std::move(text)}; }
  static Failure not_implemented() { return runtime("NIY"); }
};

struct ConversionError {
  std::string from;
  std::string to;
  std::optional<std::string> detail;

  // "error converting Lua <from> to <to>" and " (<detail>)" when there is one.
  std::string text() const;
};

}  // namespace brenvo_agent::lua
