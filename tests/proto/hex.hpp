/*
 * Converts between space-separated hexadecimal text and raw bytes. from_hex pairs nibbles and
 * skips whitespace between them. to_hex writes uppercase pairs separated by single spaces.
 */
#pragma once
// Hex text <-> bytes for readable wire-format tables ("0A 01 61").
#include <cctype>
#include <string>
#include <string_view>

namespace brenvo_agent::proto::test {

inline std::string from_hex(std::string_view hex) {
  std::string bytes;
  int high = -1;
  for (char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int nibble = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10;
    if (high < 0) {
      high = nibble;
    } else {
      // A trailing odd nibble is never pushed, so "A" yields an empty string.
      bytes.push_back(static_cast<char>(high * 16 + nibble));
      high = -1;
    }
  }
  return bytes;
}

inline std::string to_hex(std::string_view bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char b : bytes) {
    if (!hex.empty()) hex.push_back(' ');
    hex.push_back(digits[b >> 4]);
    hex.push_back(digits[b & 15]);
  }
  return hex;
}

}  // namespace brenvo_agent::proto::test
