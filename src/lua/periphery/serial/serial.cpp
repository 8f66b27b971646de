/*
 * Binds SerialPort to Lua as the Serial class. The constructor takes either a device path and baud
 * rate or a table of settings, checks the descriptor budget and opens the port. The object then
 * owns the port and a counted descriptor. Every getter and the read, write and flush methods run
 * their port call through the object's lock, and port error texts become external failures.
 * Getters decode the live termios attributes on each access instead of caching the settings.
 */
#include "lua/periphery/serial/serial.hpp"

#include "lua/binding.hpp"
#include "lua/convert.hpp"
#include "lua/descriptors.hpp"
#include "lua/package.hpp"
#include "lua/periphery/serial/serial_port.hpp"
#include "lua/stop_request.hpp"
#include "util/utf8.hpp"

namespace brenvo_agent::lua::periphery::serial {
namespace {

// The lock guards every port call below; counted is built from the state's device descriptors when
// the port opens.
struct Serial {
  Lock lock;
  SerialPort port;
  CountedDescriptor counted;
};

// Used when read gets no third argument: 15000 ms, that is 15 s.
constexpr std::uint64_t kDefaultReadTimeoutMs = 15000;

template <typename T>
std::expected<T, Failure> external(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(Failure::external(std::move(result.error())));
  return std::move(*result);
}

// Reads the attributes under the lock and decodes them with `decode`.
template <typename F>
Outcome with_attributes(Serial& self, F decode) {
  // Only the attribute fetch runs under the lock; decoding works on the returned copy after
  // guarded has returned.
  auto record = self.lock.guarded([&] { return external(self.port.attributes()); });
  if (!record) return std::unexpected(record.error());
  return decode(*record);
}

Outcome get_baudrate(Call&, Serial& self) {
  return with_attributes(self, [](const TermRecord& record) -> Outcome {
    auto rate = external(decode_baudrate(record));
    if (!rate) return std::unexpected(rate.error());
    return static_cast<double>(*rate);
  });
}

Outcome get_databits(Call&, Serial& self) {
  return with_attributes(self, [](const TermRecord& r) -> Outcome { return static_cast<double>(decode_databits(r)); });
}

Outcome get_stopbits(Call&, Serial& self) {
  return with_attributes(self, [](const TermRecord& r) -> Outcome { return static_cast<double>(decode_stopbits(r)); });
}

Outcome get_parity(Call&, Serial& self) {
  return with_attributes(self,
                         [](const TermRecord& r) -> Outcome { return std::string(parity_name(decode_parity(r))); });
}

template <FlowControl Wanted>
Outcome get_flow_flag(Call&, Serial& self) {
  return with_attributes(self, [](const TermRecord& record) -> Outcome {
    auto flow = external(decode_flow_control(record));
    if (!flow) return std::unexpected(flow.error());
    return *flow == Wanted;
  });
}

Outcome get_fd(Call&, Serial& self) {
  return self.lock.guarded([&]() -> Outcome { return static_cast<double>(self.port.fd()); });
}

Outcome not_implemented(Call&, Serial&) { return std::unexpected(Failure::not_implemented()); }

// Takes the lock first, so that a poisoned lock is what such a member reports.
Outcome locked_not_implemented(Call&, Serial& self) {
  return self.lock.guarded([]() -> Outcome { return std::unexpected(Failure::not_implemented()); });
}

Outcome read(Call& call, Serial& self) {
  // Index 1 is the object, so a call with no length fails here. Lengths must fit 64 bits, and the
  // port caps the actual read at 64 KiB.
  if (lua_gettop(call.L) < 2) return std::unexpected(Failure::runtime("A length <number> arg is required"));
  auto length = to_unsigned(call.L, 2, 64, "usize");
  if (!length) return std::unexpected(call.bad_argument(2, length.error()));
  std::uint64_t timeout = kDefaultReadTimeoutMs;
  if (lua_gettop(call.L) >= 3) {
    auto given = to_unsigned(call.L, 3, 64, "u64");
    if (!given) return std::unexpected(call.bad_argument(3, given.error()));
    timeout = *given;
  }
  // When a stop request is present, its wake descriptor is passed down so a stop ends the poll
  // early; with none, -1 means no wake.
  StopRequest* stop = stop_request_of(call.L);
  const int wake = stop ? stop->wake_fd() : -1;
  auto bytes = self.lock.guarded([&] { return external(self.port.read(*length, timeout, wake)); });
  raise_if_stopped(call.L);  // the wait may have ended for the stop
  if (!bytes) return std::unexpected(bytes.error());
  // Received bytes reach Lua only as valid UTF-8; any other input turns the whole read into a
  // failure.
  if (auto error = util::check_utf8(*bytes)) return std::unexpected(Failure::external(error->text()));
  return std::move(*bytes);
}

Outcome write(Call& call, Serial& self) {
  auto bytes = to_bytes(call.L, 2);
  if (!bytes) return std::unexpected(call.bad_argument(2, bytes.error()));
  // Outgoing data must also be valid UTF-8; the failure is shaped as a conversion error of the
  // argument text rather than a device error.
  if (auto error = util::check_utf8(*bytes)) {
    return std::unexpected(Failure::plain(ConversionError{"string", "&str", error->text()}.text()));
  }
  auto count = self.lock.guarded([&] { return external(self.port.write(*bytes)); });
  if (!count) return std::unexpected(count.error());
  // The count is what one non-blocking write took, which can be less than the string length.
  return static_cast<double>(*count);
}

Outcome flush(Call&, Serial& self) {
  return self.lock.guarded([&]() -> Outcome {
    if (auto done = self.port.flush(); !done) return std::unexpected(Failure::external(done.error()));
    return std::monostate{};
  });
}

constexpr Getter<Serial> kGetters[] = {
    {"baudrate", get_baudrate},
    {"databits", get_databits},
    {"stopbits", get_stopbits},
    {"parity", get_parity},
    {"xonxoff", get_flow_flag<FlowControl::XonXoff>},
    {"rtscts", get_flow_flag<FlowControl::RtsCts>},
    {"fd", get_fd},
};
// vmin and vtime exist only to fail as not implemented when they are assigned.
constexpr Setter<Serial> kSetters[] = {{"vmin", not_implemented}, {"vtime", not_implemented}};
constexpr Method<Serial> kMethods[] = {
    {"read", read, ArgStyle::Alone},
    {"write", write},
    {"flush", flush},
    {"close", not_implemented},
    {"poll", locked_not_implemented},
    {"input_waiting", locked_not_implemented},
    {"output_waiting", locked_not_implemented},
};
const ClassInfo<Serial> kSerial{"Serial", kGetters, kSetters, kMethods};

[[noreturn]] void raise_conversion(lua_State* L, const ConversionError& error) { raise(L, error.text()); }
[[noreturn]] void raise_runtime(lua_State* L, const char* message) { raise(L, Failure::runtime(message).text); }

// The conversion to 8 bits fails first, so 300 is a conversion error, while 9 passes here and is
// rejected by the caller's range check.
std::uint8_t small_number_at(lua_State* L, int index) {
  auto value = to_unsigned(L, index, 8, "u8");
  if (!value) raise_conversion(L, value.error());
  return static_cast<std::uint8_t>(*value);
}

// Pushes the table's `key` by ordinary indexing; false (and nothing pushed) when nil.
bool push_present(lua_State* L, const char* key) {
  lua_getfield(L, 2, key);
  if (!lua_isnil(L, -1)) return true;
  lua_pop(L, 1);
  return false;
}

void read_flow_control(lua_State* L, SerialSettings& settings) {
  // rtscts wins: when it is truthy, xonxoff is never consulted. A truthy xonxoff alone selects
  // XonXoff, and neither one leaves None.
  if (push_present(L, "rtscts")) {
    const bool on = to_boolean(L, -1);
    lua_pop(L, 1);
    if (on) {
      settings.flow_control = FlowControl::RtsCts;
      return;
    }
  }
  if (push_present(L, "xonxoff")) {
    if (to_boolean(L, -1)) settings.flow_control = FlowControl::XonXoff;
    lua_pop(L, 1);
  }
}

Parity parity_of(lua_State* L, const std::string& text) {
  if (text == "none") return Parity::None;
  if (text == "odd") return Parity::Odd;
  if (text == "even") return Parity::Even;
  raise_runtime(L, "Unsupported parity");
}

void read_table_settings(lua_State* L, std::string& device, SerialSettings& settings) {
  if (auto table = check_table(L, 2); !table) raise_conversion(L, table.error());
  // Unlike the keys below, baudrate and device are converted without a presence check. lua_settop
  // then drops the two pushed values, so only the first two stack slots remain.
  lua_getfield(L, 2, "baudrate");
  auto baudrate = to_unsigned(L, -1, 32, "u32");
  if (!baudrate) raise_conversion(L, baudrate.error());
  settings.baudrate = static_cast<std::uint32_t>(*baudrate);
  lua_getfield(L, 2, "device");
  auto path = to_text(L, -1);
  if (!path) raise_conversion(L, path.error());
  device = std::move(*path);
  lua_settop(L, 2);
  // Lookups use absolute index 2, so values left on the stack by earlier keys do not move the
  // table.
  if (push_present(L, "databits")) {
    settings.databits = small_number_at(L, -1);
    if (settings.databits < 5 || settings.databits > 8) {
      raise_runtime(L, "Supported databits; allowed values: [5,6,7,8]");
    }
  }
  if (push_present(L, "parity")) {
    auto text = to_text(L, -1);
    if (!text) raise_conversion(L, text.error());
    settings.parity = parity_of(L, *text);
  }
  read_flow_control(L, settings);
  if (push_present(L, "stopbits")) {
    settings.stopbits = small_number_at(L, -1);
    if (settings.stopbits != 1 && settings.stopbits != 2) {
      raise_runtime(L, "Supported stopbits; allowed values: [1,2]");
    }
  }
}

void read_pair_settings(lua_State* L, std::string& device, SerialSettings& settings) {
  auto path = to_text(L, 2);
  if (!path) raise_conversion(L, path.error());
  device = std::move(*path);
  auto baudrate = to_unsigned(L, 3, 32, "u32");
  if (!baudrate) raise_conversion(L, baudrate.error());
  settings.baudrate = static_cast<std::uint32_t>(*baudrate);
}

std::expected<Serial, Failure> open_port(const std::string& device, const SerialSettings& settings,
                                         std::shared_ptr<DeviceDescriptors> devices) {
  auto port = SerialPort::open(device, settings);
  if (!port) return std::unexpected(Failure::external(port.error()));
  return Serial{{}, std::move(*port), CountedDescriptor(std::move(devices))};
}

int construct(lua_State* L) {
  const int count = lua_gettop(L);
  // Index 1 is what the call was made on, so Serial(device, baudrate) gives 3 values and
  // Serial(table) gives 2.
  if (count != 2 && count != 3) raise_runtime(L, "Unsupported args");
  std::string device;
  SerialSettings settings;
  if (count == 3) {
    read_pair_settings(L, device, settings);
  } else {
    read_table_settings(L, device, settings);
  }
  // The descriptor budget is checked before opening, so a full budget fails without touching the
  // device.
  if (!descriptor_room(L)) raise_runtime(L, kDescriptorBoundText);
  auto devices = device_descriptors(L);
  return push_object(L, kSerial, shielded([&] { return open_port(device, settings, std::move(devices)); }));
}

}  // namespace

std::expected<void, Error> preload(lua_State* L) {
  return register_class(L, "periphery.Serial", exception_safe<construct>);
}

}  // namespace brenvo_agent::lua::periphery::serial
