#pragma once
// The terminal attributes as the kernel's termios2 record (TCGETS2/TCSETS2), which
// carries any speed. This header stays free of <asm/termbits.h>, which clashes with
// <termios.h>.
#include <array>
#include <cstdint>
#include <expected>

#include "util/io_error.hpp"

namespace brenvo_agent::lua::periphery::serial {

struct TermRecord {
  std::uint32_t iflag = 0;
  std::uint32_t oflag = 0;
  std::uint32_t cflag = 0;
  std::uint32_t lflag = 0;
  std::uint8_t line = 0;
  std::array<std::uint8_t, 19> cc{};
  std::uint32_t ispeed = 0;
  std::uint32_t ospeed = 0;
  bool operator==(const TermRecord&) const = default;
};

std::expected<TermRecord, util::IoError> get_attributes(int fd);

// Takes effect at once, without draining output or discarding input.
std::expected<void, util::IoError> set_attributes(int fd, const TermRecord& record);

}  // namespace brenvo_agent::lua::periphery::serial
