/*
 * Binds the Lua class periphery.GPIO: the constructor takes a path, line and direction either as
 * arguments or as a table, checks the state's descriptor room, opens the chip through the state's
 * devices and pushes a Gpio object. Each field sits behind its own Lock. Reads and writes parse
 * the current direction text into request flags and request the line for just that operation, so a
 * bad direction surfaces only then. Several getters and the methods close and poll fail as not
 * implemented.
 */
#include "lua/periphery/gpio/gpio.hpp"

#include "lua/binding.hpp"
#include "lua/convert.hpp"
#include "lua/descriptors.hpp"
#include "lua/package.hpp"
#include "lua/periphery/devices/devices.hpp"
#include "lua/periphery/gpio/gpio_chip.hpp"

namespace brenvo_agent::lua::periphery::gpio {
namespace {

// Pairs a value with its own Lock, so each Gpio field is read or written under guarded
// independently of the others.
template <typename T>
struct Guarded {
  Lock lock;
  T value;
};

// bias, drive, edge, inverted and label are only recorded; direction is parsed at
// every read and write. The chip stays open for the object's life.
struct Gpio {
  Guarded<std::string> bias;
  Guarded<GpioChip> chip;
  Guarded<std::string> direction;
  Guarded<std::string> drive;
  Guarded<std::string> edge;
  Guarded<bool> inverted;
  Guarded<std::string> label;
  // Holds the same shared chip descriptor as chip.fd; read and write lock this field, not chip,
  // while using it.
  Guarded<std::shared_ptr<platform::DeviceFd>> line;
  // Set only at construction, so get_line reads it without a lock.
  std::uint32_t line_offset = 0;
};

template <typename T>
Outcome read_field(Guarded<T>& field) {
  return field.lock.guarded([&]() -> Outcome { return field.value; });
}

template <Guarded<std::string> Gpio::*Field>
Outcome get_text(Call&, Gpio& self) {
  return read_field(self.*Field);
}

template <Guarded<std::string> Gpio::*Field>
Outcome set_text(Call& call, Gpio& self) {
  // Converted before locking, so a bad argument is reported without taking the field's lock.
  auto text = to_text(call.L, 2);
  if (!text) return std::unexpected(call.bad_argument(2, text.error()));
  auto& field = self.*Field;
  return field.lock.guarded([&]() -> Outcome {
    field.value = std::move(*text);
    return std::monostate{};
  });
}

template <std::string GpioChip::*Text>
Outcome get_chip_text(Call&, Gpio& self) {
  return self.chip.lock.guarded([&]() -> Outcome { return self.chip.value.*Text; });
}

Outcome get_inverted(Call&, Gpio& self) { return read_field(self.inverted); }

Outcome set_inverted(Call& call, Gpio& self) {
  const bool inverted = to_boolean(call.L, 2);
  return self.inverted.lock.guarded([&]() -> Outcome {
    self.inverted.value = inverted;
    return std::monostate{};
  });
}

// A u32 offset always fits exactly in a double.
Outcome get_line(Call&, Gpio& self) { return static_cast<double>(self.line_offset); }

Outcome not_implemented(Call&, Gpio&) { return std::unexpected(Failure::not_implemented()); }

// Copies the direction under its lock and parses it outside; the setter accepts any text, so an
// invalid direction fails only at the next read or write, with the parse message.
std::expected<std::uint32_t, Failure> request_flags(Gpio& self) {
  auto direction =
      self.direction.lock.guarded([&]() -> std::expected<std::string, Failure> { return self.direction.value; });
  if (!direction) return std::unexpected(direction.error());
  auto flags = parse_direction(*direction);
  if (!flags) return std::unexpected(Failure::runtime(flags.error()));
  return *flags;
}

Outcome read(Call&, Gpio& self) {
  auto flags = request_flags(self);
  if (!flags) return std::unexpected(flags.error());
  // The line request and the value ioctl are both made while holding the line field's lock.
  return self.line.lock.guarded([&]() -> Outcome {
    auto value = read_line(*self.line.value, self.line_offset, *flags);
    if (!value) return std::unexpected(Failure::runtime(value.error()));
    return *value;
  });
}

Outcome write(Call& call, Gpio& self) {
  const bool value = to_boolean(call.L, 2);
  auto flags = request_flags(self);
  if (!flags) return std::unexpected(flags.error());
  return self.line.lock.guarded([&]() -> Outcome {
    if (auto done = write_line(*self.line.value, self.line_offset, *flags, value); !done) {
      return std::unexpected(Failure::runtime(done.error()));
    }
    return std::monostate{};
  });
}

constexpr Getter<Gpio> kGetters[] = {
    {"bias", get_text<&Gpio::bias>},
    {"chip_fd", not_implemented},
    {"chip_label", get_chip_text<&GpioChip::label>},
    {"chip_name", get_chip_text<&GpioChip::name>},
    {"direction", get_text<&Gpio::direction>},
    {"drive", get_text<&Gpio::drive>},
    {"edge", get_text<&Gpio::edge>},
    {"fd", not_implemented},
    {"inverted", get_inverted},
    {"label", get_text<&Gpio::label>},
    {"line", get_line},
    {"name", not_implemented},
};
// Only bias, direction, drive, edge and inverted are settable; label, line and the chip fields are
// read-only from Lua.
constexpr Setter<Gpio> kSetters[] = {
    {"bias", set_text<&Gpio::bias>},   {"direction", set_text<&Gpio::direction>},
    {"drive", set_text<&Gpio::drive>}, {"edge", set_text<&Gpio::edge>},
    {"inverted", set_inverted},
};
constexpr Method<Gpio> kMethods[] = {
    {"close", not_implemented}, {"poll", not_implemented}, {"read", read}, {"write", write}};
const ClassInfo<Gpio> kGpio{"Gpio", kGetters, kSetters, kMethods};

// The constructor's options; optional texts stay empty and inverted false when the table omits
// them.
struct Arguments {
  std::string path;
  std::uint32_t line = 0;
  std::string direction;
  std::string bias, drive, edge, label;
  bool inverted = false;
};

[[noreturn]] void raise_conversion(lua_State* L, const ConversionError& error) { raise(L, error.text()); }

std::string text_at(lua_State* L, int index) {
  auto text = to_text(L, index);
  if (!text) raise_conversion(L, text.error());
  return std::move(*text);
}

std::uint32_t line_at(lua_State* L, int index) {
  auto line = to_unsigned(L, index, 32, "u32");
  if (!line) raise_conversion(L, line.error());
  return static_cast<std::uint32_t>(*line);
}

// Pushes table[key] by ordinary indexing.
void push_key(lua_State* L, const char* key) { lua_getfield(L, 2, key); }

// An optional key is indexed twice: once to test it for nil, once to convert it.
bool has_key(lua_State* L, const char* key) {
  push_key(L, key);
  const bool present = !lua_isnil(L, -1);
  lua_pop(L, 1);
  return present;
}

void optional_text(lua_State* L, const char* key, std::string& out) {
  if (!has_key(L, key)) return;
  push_key(L, key);
  out = text_at(L, -1);
  lua_pop(L, 1);
}

Arguments table_arguments(lua_State* L) {
  // The required path, line and direction are converted unconditionally, unlike the optional keys
  // below.
  if (auto table = check_table(L, 2); !table) raise_conversion(L, table.error());
  Arguments args;
  push_key(L, "path");
  args.path = text_at(L, -1);
  push_key(L, "line");
  args.line = line_at(L, -1);
  push_key(L, "direction");
  args.direction = text_at(L, -1);
  // Drops the three required values pushed above, leaving only the arguments.
  lua_settop(L, 2);
  optional_text(L, "bias", args.bias);
  optional_text(L, "drive", args.drive);
  optional_text(L, "edge", args.edge);
  if (has_key(L, "inverted")) {
    push_key(L, "inverted");
    args.inverted = to_boolean(L, -1);
    lua_pop(L, 1);
  }
  optional_text(L, "label", args.label);
  return args;
}

// The four-argument form: path, line and direction at positions 2 to 4, with no options.
Arguments positional_arguments(lua_State* L) {
  Arguments args;
  args.path = text_at(L, 2);
  args.line = line_at(L, 3);
  args.direction = text_at(L, 4);
  return args;
}

std::expected<Gpio, Failure> open_gpio(const std::shared_ptr<platform::DeviceIo>& io, Arguments args) {
  auto chip = open_gpio_chip(io, args.path);
  if (!chip) return std::unexpected(Failure::runtime(chip.error()));
  // Offsets count from 0, so a chip with 8 lines accepts 0 to 7 and refuses 8.
  if (args.line >= chip->lines) {
    return std::unexpected(Failure::runtime("Offset " + std::to_string(args.line) + " is out of range"));
  }
  // Copied before chip is moved into the object, since moving it would leave chip->fd empty.
  auto fd = chip->fd;
  return Gpio{{{}, std::move(args.bias)},  {{}, std::move(*chip)},     {{}, std::move(args.direction)},
              {{}, std::move(args.drive)}, {{}, std::move(args.edge)}, {{}, args.inverted},
              {{}, std::move(args.label)}, {{}, std::move(fd)},        args.line};
}

int construct(lua_State* L) {
  const int count = lua_gettop(L);
  // Position 1 is the class table passed by __call, so four values mean the positional form and
  // two the table form.
  if (count != 4 && count != 2) raise(L, Failure::runtime("Unsupported args").text);
  Arguments args = count == 4 ? positional_arguments(L) : table_arguments(L);
  // Checked before the chip is opened, so a state at its descriptor bound fails without touching
  // the device.
  if (!descriptor_room(L)) raise(L, Failure::runtime(kDescriptorBoundText).text);
  const auto& io = devices_of(L).io;
  return push_object(L, kGpio, shielded([&] { return open_gpio(io, std::move(args)); }));
}

}  // namespace

std::expected<void, Error> preload(lua_State* L) {
  // Registers without constants: the class table is empty apart from its __call.
  return register_class(L, "periphery.GPIO", exception_safe<construct>);
}

}  // namespace brenvo_agent::lua::periphery::gpio
