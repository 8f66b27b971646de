#pragma once
// The five line settings a Serial object sets, written into a termios2 record, and
// what the getters read back out of one. Pure functions over TermRecord.
#include <cstdint>
#include <expected>
#include <string>

#include "lua/periphery/serial/termios2.hpp"

namespace brenvo_agent::lua::periphery::serial {

enum class Parity { None, Odd, Even };
enum class FlowControl { None, XonXoff, RtsCts };

struct SerialSettings {
  std::uint32_t baudrate = 0;
  std::uint8_t databits = 8;
  Parity parity = Parity::None;
  std::uint8_t stopbits = 1;
  FlowControl flow_control = FlowControl::None;
};

// Changes only the speed (always as a custom BOTHER speed), character size, parity,
// stop bits and flow control; every other attribute stays as the device had it.
void apply_settings(TermRecord& record, const SerialSettings& settings);

// A custom speed, or one of the thirty standard codes; else "unrecognized baud rate".
std::expected<std::uint32_t, std::string> decode_baudrate(const TermRecord& record);
std::uint8_t decode_databits(const TermRecord& record);
std::uint8_t decode_stopbits(const TermRecord& record);
Parity decode_parity(const TermRecord& record);
// Mixed bits are "unknown flow control configuration".
std::expected<FlowControl, std::string> decode_flow_control(const TermRecord& record);

const char* parity_name(Parity parity);

// Whether the record read back holds what was written: all fields but the speed
// bits alike, and the same decodable output speed.
bool settings_applied(const TermRecord& written, const TermRecord& read_back);

}  // namespace brenvo_agent::lua::periphery::serial
