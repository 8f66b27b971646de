/*
 * Exposes one sysfs LED to Lua as an object with name, brightness and max_brightness getters and
 * close, read and write methods. The constructor first checks that the LED's max_brightness file
 * can be read and parsed, then keeps only the root and the name. Every getter and method after
 * that reads or writes through led_files afresh. Getter failures are external failures, while read
 * and write failures are runtime ones.
 */
#include "lua/periphery/led/led.hpp"

#include "lua/binding.hpp"
#include "lua/convert.hpp"
#include "lua/package.hpp"
#include "lua/periphery/devices/devices.hpp"
#include "lua/periphery/led/led_files.hpp"

namespace brenvo_agent::lua::periphery::led {
namespace {

// An LED object remembers only its name; every member reads or writes sysfs afresh.
struct Led {
  std::filesystem::path root;
  std::string name;
};

// Turns a parsed sysfs value into a Lua number, or turns its error text into a failure of the kind
// `kind` builds; a uint32 always fits a double exactly.
Outcome value_or(std::expected<std::uint32_t, std::string> value, Failure (*kind)(std::string)) {
  if (!value) return std::unexpected(kind(std::move(value.error())));
  return static_cast<double>(*value);
}

Failure as_external(std::string message) { return Failure::external(std::move(message)); }

Outcome get_name(Call&, Led& self) { return self.name; }

Outcome get_brightness(Call&, Led& self) {
  return value_or(read_led_value(self.root, self.name, "brightness"), as_external);
}

Outcome get_max_brightness(Call&, Led& self) {
  return value_or(read_led_value(self.root, self.name, "max_brightness"), as_external);
}

Outcome close(Call&, Led&) { return std::monostate{}; }

Outcome read(Call&, Led& self) {
  auto value = read_led_value(self.root, self.name, "brightness");
  if (!value) return std::unexpected(Failure::runtime(value.error()));
  // Any brightness above zero counts as on, so 1 out of 255 reads as true.
  return *value != 0;
}

Outcome write(Call& call, Led& self) {
  std::uint32_t brightness = 0;
  // A truthy argument means fully on, which is the LED's own max_brightness read at this moment; a
  // falsy one writes 0.
  if (to_boolean(call.L, 2)) {
    auto max = read_led_value(self.root, self.name, "max_brightness");
    if (!max) return std::unexpected(Failure::runtime(max.error()));
    brightness = *max;
  }
  if (auto written = write_led_brightness(self.root, self.name, brightness); !written) {
    return std::unexpected(Failure::runtime(written.error()));
  }
  return std::monostate{};
}

constexpr Getter<Led> kGetters[] = {
    {"name", get_name}, {"brightness", get_brightness}, {"max_brightness", get_max_brightness}};
constexpr Method<Led> kMethods[] = {{"close", close}, {"read", read}, {"write", write}};
const ClassInfo<Led> kLed{"Led", kGetters, {}, kMethods};

std::expected<Led, Failure> open_led(std::filesystem::path root, std::string name) {
  // Read only to prove that the LED exists and its value parses; the value itself is dropped.
  auto max = read_led_value(root, name, "max_brightness");
  if (!max) return std::unexpected(Failure::external(max.error()));
  return Led{std::move(root), std::move(name)};
}

int construct(lua_State* L) {
  if (lua_gettop(L) < 2) raise(L, "LED needs a name: LED(name)");
  auto name = to_text_form(L, 2);
  if (!name) raise(L, name.error().text());
  return push_object(L, kLed, shielded([&] { return open_led(devices_of(L).led_root, std::move(*name)); }));
}

}  // namespace

std::expected<void, Error> preload(lua_State* L) {
  return register_class(L, "periphery.LED", exception_safe<construct>);
}

}  // namespace brenvo_agent::lua::periphery::led
