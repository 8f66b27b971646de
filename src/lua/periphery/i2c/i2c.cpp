#include "lua/periphery/i2c/i2c.hpp"

#include <linux/i2c.h>

#include <array>
#include <vector>

#include "lua/binding.hpp"
#include "lua/package.hpp"
#include "lua/periphery/devices/devices.hpp"
#include "lua/periphery/i2c/bus_hold.hpp"
#include "lua/periphery/i2c/message_table.hpp"
#include "platform/i2c_device.hpp"

namespace brenvo_agent::lua::periphery::i2c {
namespace {

// An I2C object only names its bus; every transfer opens it afresh.
struct I2c {
  std::shared_ptr<platform::DeviceIo> io;
  std::string path;
};

constexpr std::size_t kBlockMax = 32;

std::optional<Failure> conversion(const Converted<std::uint64_t>& value) {
  if (value) return std::nullopt;
  return Failure::plain(value.error().text());
}

// One Receive Byte per byte, each stored at once, so bytes read before a failure stay.
std::optional<Failure> read_message(lua_State* L, int message, std::uint64_t length, const platform::DeviceFd& device) {
  for (std::uint64_t k = 1; k <= length; ++k) {
    auto byte = shielded([&]() -> std::expected<std::uint8_t, Failure> {
      auto got = platform::smbus_receive_byte(device);
      if (!got) return std::unexpected(Failure::runtime(got.error().symbolic_text()));
      return *got;
    });
    if (!byte) return byte.error();
    lua_pushnumber(L, static_cast<double>(k));
    lua_pushnumber(L, *byte);
    lua_rawset(L, message);
  }
  return std::nullopt;
}

// Every entry is converted first; one Block Write carries the first 32 bytes.
std::optional<Failure> write_message(lua_State* L, int message, std::uint64_t length,
                                     const platform::DeviceFd& device) {
  std::array<std::uint8_t, kBlockMax> block{};
  for (std::uint64_t k = 1; k <= length; ++k) {
    lua_pushnumber(L, static_cast<double>(k));
    lua_gettable(L, message);
    auto byte = to_unsigned(L, -1, 8, "u8");
    lua_pop(L, 1);
    if (!byte) return Failure::plain(byte.error().text());
    if (k <= kBlockMax) block[k - 1] = static_cast<std::uint8_t>(*byte);
  }
  const std::size_t count = length < kBlockMax ? static_cast<std::size_t>(length) : kBlockMax;
  auto written = shielded([&]() -> std::expected<void, Failure> {
    auto done = platform::smbus_block_write(device, 1, std::span(block.data(), count));
    if (!done) return std::unexpected(Failure::runtime(done.error().symbolic_text()));
    return {};
  });
  if (!written) return written.error();
  return std::nullopt;
}

std::optional<Failure> run_message(lua_State* L, int list, std::uint64_t i, const platform::DeviceFd& device) {
  lua_pushnumber(L, static_cast<double>(i));
  lua_gettable(L, list);
  const int message = lua_gettop(L);
  if (auto table = check_table(L, message); !table) return Failure::plain(table.error().text());
  auto length = table_length(L, message);
  if (auto failed = conversion(length)) return failed;
  auto flags = take_flags(L, message);
  if (!flags) return Failure::plain(flags.error().text());
  auto failure =
      (*flags & I2C_M_RD) ? read_message(L, message, *length, device) : write_message(L, message, *length, device);
  lua_settop(L, message - 1);
  return failure;
}

Outcome transfer(Call& call, I2c& self) {
  lua_State* L = call.L;
  lua_settop(L, 3);
  auto address = to_unsigned(L, 2, 16, "u16");
  if (!address) return std::unexpected(call.bad_argument(2, address.error()));
  if (auto table = check_table(L, 3); !table) return std::unexpected(call.bad_argument(3, table.error()));
  auto device = shielded([&]() -> std::expected<platform::DeviceFd, Failure> {
    auto opened = platform::open_i2c_device(self.io, self.path, static_cast<std::uint16_t>(*address));
    if (!opened) return std::unexpected(Failure::runtime(opened.error().text()));
    return std::move(*opened);
  });
  if (!device) return std::unexpected(device.error());
  const BusHold bus(self.path);
  auto count = table_length(L, 3);
  if (auto failed = conversion(count)) return std::unexpected(*failed);
  for (std::uint64_t i = 1; i <= *count; ++i) {
    if (auto failed = run_message(L, 3, i, *device)) return std::unexpected(*failed);
  }
  return std::monostate{};
}

Outcome close(Call&, I2c&) { return std::monostate{}; }

constexpr Method<I2c> kMethods[] = {{"close", close}, {"transfer", transfer, ArgStyle::Alone}};
const ClassInfo<I2c> kI2c{"I2c", {}, {}, kMethods};

constexpr Constant kFlags[] = {
    {"I2C_M_TEN", 0x0010},       {"I2C_M_RD", 0x0001},           {"I2C_M_STOP", 0x8000},
    {"I2C_M_NOSTART", 0x4000},   {"I2C_M_REV_DIR_ADDR", 0x2000}, {"I2C_M_IGNORE_NAK", 0x1000},
    {"I2C_M_NO_RD_ACK", 0x0800}, {"I2C_M_RECV_LEN", 0x0400},
};

int construct(lua_State* L) {
  if (lua_gettop(L) < 2) raise(L, "I2C needs a device path: I2C(path)");
  auto path = to_text_form(L, 2);
  if (!path) raise(L, path.error().text());
  return push_object(L, kI2c, std::expected<I2c, Failure>(I2c{devices_of(L).io, std::move(*path)}));
}

}  // namespace

std::expected<void, Error> preload(lua_State* L) {
  return register_class(L, "periphery.I2C", exception_safe<construct>, kFlags);
}

}  // namespace brenvo_agent::lua::periphery::i2c
