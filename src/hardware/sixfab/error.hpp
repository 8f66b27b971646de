#pragma once
// Why an exchange with the UPS HAT failed. Each failure has one fixed text.
#include <string_view>

namespace brenvo_agent::hardware::sixfab {

enum class CommandError {
  SendingFailed,        // the request could not be written whole
  ReadingFailed,        // a response byte could not be read
  NoStartByte,          // a reading's response did not begin with 0xDC
  BufferOverrun,        // the length field claims more than 32 data bytes
  CrcMismatch,          // the response's CRC is not that of its bytes
  UnexpectedStartByte,  // a setting's reply did not begin with 0xDC
  PerformingFailed,     // every attempt of a reading got a bad response
  LengthMismatch,       // the frame, CRC included, does not end within the expected byte count
  ShortReading,         // a reading of 1 to 3 data bytes
};

std::string_view to_string(CommandError error);

}  // namespace brenvo_agent::hardware::sixfab
