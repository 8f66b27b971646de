/*
 * Gives each CommandError one fixed English text.
 */
#include "hardware/sixfab/error.hpp"

namespace brenvo_agent::hardware::sixfab {

std::string_view to_string(CommandError error) {
  switch (error) {
    case CommandError::SendingFailed:
      return "Failed sending command";
    case CommandError::ReadingFailed:
      return "Failed reading response";
    case CommandError::NoStartByte:
      return "Failed to receive start byte";
    case CommandError::BufferOverrun:
      return "Buffer overrun";
    case CommandError::CrcMismatch:
      return "CRC check failed";
    case CommandError::UnexpectedStartByte:
      return "Received unexpected start byte";
    case CommandError::PerformingFailed:
      return "Failed performing command";
    case CommandError::LengthMismatch:
      return "Response length does not fit the expected byte count";
    case CommandError::ShortReading:
      return "Reading has fewer than 4 data bytes";
  }
  // Reached only by a value outside the nine enumerators, such as one cast from an integer.
  return "Unknown command error";
}

}  // namespace brenvo_agent::hardware::sixfab
