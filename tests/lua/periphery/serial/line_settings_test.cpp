/*
 * Tests the functions that set and read serial line settings in a termios2-style record.
 * apply_settings writes baud rate, data bits, parity, stop bits and flow control, and the decode
 * functions read them back. settings_applied compares a written record with one read from the
 * device. A fixed device-like record shows which flag bits each setting may change and which must
 * survive.
 */
#include "lua/periphery/serial/line_settings.hpp"

#include <asm/termbits.h>
#include <gtest/gtest.h>

namespace brenvo_agent::lua::periphery::serial {
namespace {

// A record as a device might hold it: canonical, echo, 9600 baud, 7E1, HUPCL.
TermRecord device_record() {
  TermRecord record;
  record.iflag = ICRNL | IXANY;
  record.oflag = OPOST | ONLCR;
  record.lflag = ICANON | ECHO;
  // The rate code sits in the output field and, shifted by IBSHIFT, in the input field. PARENB
  // without PARODD means even parity.
  record.cflag = B9600 | (B9600 << IBSHIFT) | CS7 | PARENB | CREAD | HUPCL | CLOCAL;
  record.cc[VMIN] = 1;
  record.line = 0;
  return record;
}

TEST(LineSettings, ApplyChangesOnlyTheFiveSettings) {
  // SerialSettings fields initialise in order: baud rate, data bits, parity, stop bits, flow
  // control. The defaults case shows what the fields left out give: 8 data bits, no parity, one
  // stop bit and no flow control.
  const struct {
    const char* name;
    SerialSettings settings;
    std::uint32_t cflag_set, cflag_clear, iflag_set, iflag_clear;
  } cases[] = {
      {"defaults", {115200}, CS8, PARENB | PARODD | CSTOPB | CRTSCTS, 0, IXON | IXOFF},
      {"odd 5 bits", {50, 5, Parity::Odd}, CS5 | PARENB | PARODD, CSIZE & ~CS5, 0, IXON | IXOFF},
      {"even two stop bits", {0, 6, Parity::Even, 2}, CS6 | PARENB | CSTOPB, PARODD, 0, 0},
      {"xon/xoff", {9600, 8, Parity::None, 1, FlowControl::XonXoff}, CS8, CRTSCTS | PARENB, IXON | IXOFF, 0},
      {"rts/cts", {9600, 8, Parity::None, 1, FlowControl::RtsCts}, CS8 | CRTSCTS, PARENB, 0, IXON | IXOFF},
  };
  for (const auto& c : cases) {
    TermRecord record = device_record();
    apply_settings(record, c.settings);
    // Every rate, even 0, is written as BOTHER in both speed fields, with the number itself in
    // ospeed and ispeed.
    EXPECT_EQ(record.cflag & CBAUD, static_cast<std::uint32_t>(BOTHER)) << c.name;
    EXPECT_EQ((record.cflag & CIBAUD) >> IBSHIFT, static_cast<std::uint32_t>(BOTHER)) << c.name;
    EXPECT_EQ(record.ospeed, c.settings.baudrate) << c.name;
    EXPECT_EQ(record.ispeed, c.settings.baudrate) << c.name;
    EXPECT_EQ(record.cflag & c.cflag_set, c.cflag_set) << c.name;
    // For example, odd 5 bits must clear every other CSIZE bit, so CS7 from the device record does
    // not linger.
    EXPECT_EQ(record.cflag & c.cflag_clear, 0u) << c.name;
    EXPECT_EQ(record.iflag & c.iflag_set, c.iflag_set) << c.name;
    EXPECT_EQ(record.iflag & c.iflag_clear, 0u) << c.name;
    // Untouched: the rest of every flag word, the line discipline and the control characters.
    const TermRecord before = device_record();
    EXPECT_EQ(record.cflag & (CREAD | HUPCL | CLOCAL), before.cflag & (CREAD | HUPCL | CLOCAL)) << c.name;
    // Only IXON and IXOFF may change in iflag, so ICRNL and IXANY stay.
    EXPECT_EQ(record.iflag & ~(IXON | IXOFF), before.iflag) << c.name;
    EXPECT_EQ(record.oflag, before.oflag) << c.name;
    EXPECT_EQ(record.lflag, before.lflag) << c.name;
    EXPECT_EQ(record.cc, before.cc) << c.name;
  }
}

TEST(LineSettings, DecodeReadsBackWhatApplyWrote) {
  TermRecord record = device_record();
  apply_settings(record, {230400, 7, Parity::Odd, 2, FlowControl::RtsCts});
  // A round trip through apply and the decoders returns every field as given.
  EXPECT_EQ(decode_baudrate(record), 230400u);
  EXPECT_EQ(decode_databits(record), 7);
  EXPECT_EQ(decode_stopbits(record), 2);
  EXPECT_EQ(decode_parity(record), Parity::Odd);
  EXPECT_EQ(decode_flow_control(record), FlowControl::RtsCts);
}

TEST(LineSettings, StandardSpeedCodesAndMixedFlowBits) {
  const struct {
    std::uint32_t code;
    const char* rate;
  } speeds[] = {{B50, "50"},       {B134, "134"},         {B38400, "38400"},
                {B57600, "57600"}, {B4000000, "4000000"}, {B0, "unrecognized baud rate"}};
  for (const auto& s : speeds) {
    TermRecord record;
    // Only a standard code is set, with no BOTHER. B0 maps to no rate and is reported as an error.
    record.cflag = s.code;
    auto rate = decode_baudrate(record);
    EXPECT_EQ(rate ? std::to_string(*rate) : rate.error(), s.rate) << s.code;
  }
  const struct {
    std::uint32_t iflag, cflag;
    const char* flow;
  } flows[] = {{0, 0, "none"},
               {IXON | IXOFF, 0, "xonxoff"},
               {0, CRTSCTS, "rtscts"},
               {IXON, 0, "unknown flow control configuration"},
               {IXOFF, 0, "unknown flow control configuration"},
               {IXON | IXOFF, CRTSCTS, "unknown flow control configuration"}};
  // Only both software flow bits together count as xonxoff, and only CRTSCTS alone as rtscts. One
  // software bit alone, or both kinds at once, is rejected.
  for (const auto& f : flows) {
    TermRecord record;
    record.iflag = f.iflag;
    record.cflag = f.cflag;
    auto flow = decode_flow_control(record);
    const char* shown = !flow                           ? flow.error().c_str()
                        : *flow == FlowControl::None    ? "none"
                        : *flow == FlowControl::XonXoff ? "xonxoff"
                                                        : "rtscts";
    EXPECT_STREQ(shown, f.flow);
  }
}

TEST(LineSettings, VerifyComparesAllButTheSpeedBits) {
  TermRecord written = device_record();
  apply_settings(written, {115200});
  TermRecord same_speed_as_code = written;
  // The same rate expressed as the standard code instead of BOTHER, with ospeed still 115200, must
  // still count as applied.
  same_speed_as_code.cflag = (same_speed_as_code.cflag & ~static_cast<std::uint32_t>(CBAUD | CIBAUD)) | B115200;
  EXPECT_TRUE(settings_applied(written, written));
  EXPECT_TRUE(settings_applied(written, same_speed_as_code));
  TermRecord other_speed = written;
  other_speed.ospeed = 9600;
  EXPECT_FALSE(settings_applied(written, other_speed));
  TermRecord no_parity = written;
  no_parity.cflag |= PARENB;
  // The 115200 defaults cleared PARENB, so setting it is a real difference.
  EXPECT_FALSE(settings_applied(written, no_parity));
  TermRecord other_cc = written;
  other_cc.cc[VTIME] = 5;
  EXPECT_FALSE(settings_applied(written, other_cc));
  TermRecord hung_up = written;
  // B0 in the speed code fails even though ospeed is unchanged.
  hung_up.cflag = (hung_up.cflag & ~static_cast<std::uint32_t>(CBAUD)) | B0;
  EXPECT_FALSE(settings_applied(written, hung_up));
}

}  // namespace
}  // namespace brenvo_agent::lua::periphery::serial
