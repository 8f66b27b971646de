/*
 * Gets and sets a descriptor's terminal attributes with the Linux TCGETS2 and TCSETS2 ioctls. It
 * copies field by field between the kernel's termios2 and TermRecord, so the rest of the serial
 * code never handles the kernel struct.
 */
#include "lua/periphery/serial/termios2.hpp"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <algorithm>

namespace brenvo_agent::lua::periphery::serial {
namespace {

// Guards the control-character copies below: both arrays must have the same length.
static_assert(sizeof(termios2{}.c_cc) == std::tuple_size_v<decltype(TermRecord{}.cc)>);

TermRecord from_kernel(const termios2& t) {
  TermRecord record{t.c_iflag, t.c_oflag, t.c_cflag, t.c_lflag, t.c_line, {}, t.c_ispeed, t.c_ospeed};
  std::copy(std::begin(t.c_cc), std::end(t.c_cc), record.cc.begin());
  return record;
}

termios2 to_kernel(const TermRecord& record) {
  // Value-initialised, so any part of the struct not assigned below is zero.
  termios2 t{};
  t.c_iflag = record.iflag;
  t.c_oflag = record.oflag;
  t.c_cflag = record.cflag;
  t.c_lflag = record.lflag;
  t.c_line = record.line;
  std::copy(record.cc.begin(), record.cc.end(), std::begin(t.c_cc));
  t.c_ispeed = record.ispeed;
  t.c_ospeed = record.ospeed;
  return t;
}

}  // namespace

std::expected<TermRecord, util::IoError> get_attributes(int fd) {
  termios2 t{};
  if (::ioctl(fd, TCGETS2, &t) != 0) return std::unexpected(util::IoError::last());
  return from_kernel(t);
}

std::expected<void, util::IoError> set_attributes(int fd, const TermRecord& record) {
  const termios2 t = to_kernel(record);
  if (::ioctl(fd, TCSETS2, &t) != 0) return std::unexpected(util::IoError::last());
  return {};
}

}  // namespace brenvo_agent::lua::periphery::serial
