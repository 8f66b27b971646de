#pragma once
// Text forms shared by every debug rendering the agent logs: quoted strings with
// escapes, shortest round-trip floats, and optional values.
#include <optional>
#include <string>
#include <string_view>

namespace brenvo_agent::util {

// Appends `text` between double quotes with the escapes of the debug form:
// \" \\ \0 \t \r \n, and \u{hex} for characters that are not printable or that
// extend a grapheme. Invalid UTF-8 bytes are shown as \u{fffd}.
void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

// Shortest decimal that reads back to the same value; positional form with at
// least one fractional digit for 0 and magnitudes in [1e-4, 1e16), exponent form
// otherwise; NaN, inf and -inf.
std::string float_text(double value);
std::string float_text(float value);

// None, or Some(<quoted>).
std::string optional_quoted(const std::optional<std::string>& value);


}  // namespace brenvo_agent::util
