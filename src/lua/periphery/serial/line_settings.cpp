/*
 * Translates between SerialSettings and the raw termios2 flag words in a TermRecord.
 * apply_settings writes the speed, character size, parity, flow control and stop bits. The decode
 * functions read each of these back for the Serial getters. settings_applied compares the record
 * that was written with the one the kernel returned, to tell whether the driver kept the request.
 */
#include "lua/periphery/serial/line_settings.hpp"

#include <asm/termbits.h>

#include <utility>

namespace brenvo_agent::lua::periphery::serial {
namespace {

constexpr std::pair<std::uint32_t, std::uint32_t> kStandardSpeeds[] = {
    {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},         {B150, 150},
    {B200, 200},         {B300, 300},         {B600, 600},         {B1200, 1200},       {B1800, 1800},
    {B2400, 2400},       {B4800, 4800},       {B9600, 9600},       {B19200, 19200},     {B38400, 38400},
    {B57600, 57600},     {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
    {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000}, {B1500000, 1500000},
    {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
};

constexpr std::uint32_t kCharacterSizes[] = {CS5, CS6, CS7, CS8};

void set_bits(std::uint32_t& flags, std::uint32_t bits, bool on) { flags = on ? (flags | bits) : (flags & ~bits); }

}  // namespace

void apply_settings(TermRecord& record, const SerialSettings& settings) {
  // Clears both the output and input speed codes and sets BOTHER in each, so the kernel takes the
  // numeric rates from ispeed and ospeed instead of from a standard code.
  record.cflag &= ~static_cast<std::uint32_t>(CBAUD | CIBAUD);
  record.cflag |= BOTHER | (BOTHER << IBSHIFT);
  record.ospeed = record.ispeed = settings.baudrate;
  set_bits(record.cflag, PARENB, settings.parity != Parity::None);
  set_bits(record.cflag, PARODD, settings.parity == Parity::Odd);
  record.cflag &= ~static_cast<std::uint32_t>(CSIZE);
  // Indexed by databits - 5, so databits must be 5 to 8; the default 8 picks CS8.
  record.cflag |= kCharacterSizes[settings.databits - 5];
  set_bits(record.iflag, IXON | IXOFF, settings.flow_control == FlowControl::XonXoff);
  set_bits(record.cflag, CRTSCTS, settings.flow_control == FlowControl::RtsCts);
  set_bits(record.cflag, CSTOPB, settings.stopbits == 2);
}

std::expected<std::uint32_t, std::string> decode_baudrate(const TermRecord& record) {
  const std::uint32_t code = record.cflag & CBAUD;
  if (code == BOTHER) return record.ospeed;
  for (const auto& [speed_code, rate] : kStandardSpeeds) {
    if (code == speed_code) return rate;
  }
  return std::unexpected("unrecognized baud rate");
}

std::uint8_t decode_databits(const TermRecord& record) {
  // In Linux's layout CSIZE holds the two bits starting at bit 4, so CS5 to CS8 shift down to 0 to
  // 3; CS8 gives 5 + 3 = 8.
  return static_cast<std::uint8_t>(5 + ((record.cflag & CSIZE) >> 4));
}

std::uint8_t decode_stopbits(const TermRecord& record) { return (record.cflag & CSTOPB) ? 2 : 1; }

Parity decode_parity(const TermRecord& record) {
  if (!(record.cflag & PARENB)) return Parity::None;
  return (record.cflag & PARODD) ? Parity::Odd : Parity::Even;
}

std::expected<FlowControl, std::string> decode_flow_control(const TermRecord& record) {
  const bool ixon = record.iflag & IXON, ixoff = record.iflag & IXOFF, rtscts = record.cflag & CRTSCTS;
  // Only three pure patterns decode. RTS/CTS together with IXON, or IXON without IXOFF, is an
  // error rather than either mode.
  if (!ixon && !ixoff && !rtscts) return FlowControl::None;
  if (rtscts && !ixon && !ixoff) return FlowControl::RtsCts;
  if (ixon && ixoff && !rtscts) return FlowControl::XonXoff;
  return std::unexpected("unknown flow control configuration");
}

const char* parity_name(Parity parity) {
  switch (parity) {
    case Parity::Odd:
      return "odd";
    case Parity::Even:
      return "even";
    case Parity::None:
      break;
  }
  return "none";
}

bool settings_applied(const TermRecord& written, const TermRecord& read_back) {
  const std::uint32_t speed_bits = CBAUD | CIBAUD;
  if (written.iflag != read_back.iflag || written.oflag != read_back.oflag || written.lflag != read_back.lflag ||
      written.line != read_back.line || written.cc != read_back.cc ||
      (written.cflag & ~speed_bits) != (read_back.cflag & ~speed_bits)) {
    return false;
  }
  // The speed is compared after decoding. A driver that answers a custom 115200 with the standard
  // B115200 code still counts as applied, while one that changes ospeed to another rate does not.
  auto wanted = decode_baudrate(written);
  auto got = decode_baudrate(read_back);
  return wanted && got && *wanted == *got;
}

}  // namespace brenvo_agent::lua::periphery::serial
