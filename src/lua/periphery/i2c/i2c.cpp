#include "lua/periphery/i2c/i2c.hpp"

#include <linux/i2c.h>

#include <string>
#include <string_view>
#include <vector>

#include "lua/binding.hpp"
#include "lua/package.hpp"
#include "lua/periphery/devices/devices.hpp"
#include "lua/periphery/i2c/message_table.hpp"
#include "platform/device_lock.hpp"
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

// What a transfer does on the bus, read from its message tables before the bus is
// taken: reading them runs script code (__len, __index), which must never run while
// the bus is held. The plan's table, on the Lua stack, holds for message i the string
// of bytes to write (its first 32) or the table of a read message, so its memory
// counts against the state's cap; only the read lengths are kept here.
struct Plan {
  int table = 0;
  std::uint64_t count = 0;
  std::vector<std::uint64_t> read_lengths;
};

// Every entry is converted; the first 32 bytes are the block to write.
std::expected<std::string, Failure> write_block(lua_State* L, int message, std::uint64_t length) {
  std::string block;
  for (std::uint64_t k = 1; k <= length; ++k) {
    lua_pushnumber(L, static_cast<double>(k));
    lua_gettable(L, message);
    auto byte = to_unsigned(L, -1, 8, "u8");
    lua_pop(L, 1);
    if (!byte) return std::unexpected(Failure::plain(byte.error().text()));
    if (k <= kBlockMax) block.push_back(static_cast<char>(*byte));
  }
  return block;
}

// Reads message `i` of the list into the plan.
std::optional<Failure> plan_message(lua_State* L, int list, std::uint64_t i, Plan& plan) {
  lua_pushnumber(L, static_cast<double>(i));
  lua_gettable(L, list);
  const int message = lua_gettop(L);
  if (auto table = check_table(L, message); !table) return Failure::plain(table.error().text());
  auto length = table_length(L, message);
  if (auto failed = conversion(length)) return failed;
  auto flags = take_flags(L, message);
  if (!flags) return Failure::plain(flags.error().text());
  lua_pushnumber(L, static_cast<double>(i));
  if (*flags & I2C_M_RD) {
    plan.read_lengths.push_back(*length);
    lua_pushvalue(L, message);
  } else {
    auto block = write_block(L, message, *length);
    if (!block) return block.error();
    lua_pushlstring(L, block->data(), block->size());
  }
  lua_rawset(L, plan.table);
  lua_settop(L, message - 1);
  return std::nullopt;
}

// Pushes the plan's table; the list is at `list`.
std::expected<Plan, Failure> make_plan(lua_State* L, int list) {
  lua_newtable(L);
  Plan plan{.table = lua_gettop(L)};
  auto count = table_length(L, list);
  if (auto failed = conversion(count)) return std::unexpected(*failed);
  for (std::uint64_t i = 1; i <= *count; ++i) {
    if (auto failed = plan_message(L, list, i, plan)) return std::unexpected(*failed);
  }
  plan.count = *count;
  return plan;
}

// The bytes received for each read message, in order; those of a read cut short by
// a failure are kept too.
using Received = std::vector<std::vector<std::uint8_t>>;

// One Receive Byte per byte.
std::expected<void, Failure> receive(std::uint64_t length, const platform::DeviceFd& device, Received& received) {
  auto& bytes = received.emplace_back();
  for (std::uint64_t k = 1; k <= length; ++k) {
    auto got = platform::smbus_receive_byte(device);
    if (!got) return std::unexpected(Failure::runtime(got.error().symbolic_text()));
    bytes.push_back(*got);
  }
  return {};
}

std::expected<void, Failure> send(std::string_view block, const platform::DeviceFd& device) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(block.data());
  auto done = platform::smbus_block_write(device, 1, std::span(data, block.size()));
  if (!done) return std::unexpected(Failure::runtime(done.error().symbolic_text()));
  return {};
}

// Runs the plan on the bus, under its lock. Only raw reads of the plan's own table
// touch Lua here: no script code runs and nothing is allocated in the state.
std::expected<void, Failure> exchange(lua_State* L, const Plan& plan, const std::string& path,
                                      const platform::DeviceFd& device, Received& received) {
  const platform::DeviceLock bus = platform::DeviceLock::acquire(path);
  std::size_t reads = 0;
  for (std::uint64_t i = 1; i <= plan.count; ++i) {
    lua_pushnumber(L, static_cast<double>(i));
    lua_rawget(L, plan.table);
    std::size_t size = 0;
    const char* block = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &size) : nullptr;
    lua_pop(L, 1);  // the plan's table keeps the string
    auto done = block ? send(std::string_view(block, size), device)
                      : receive(plan.read_lengths[reads++], device, received);
    if (!done) return done;
  }
  return {};
}

// Stores the received bytes into their read messages, by raw assignment.
void store_received(lua_State* L, const Plan& plan, const Received& received) {
  std::size_t reads = 0;
  for (std::uint64_t i = 1; i <= plan.count && reads < received.size(); ++i) {
    lua_pushnumber(L, static_cast<double>(i));
    lua_rawget(L, plan.table);
    if (lua_istable(L, -1)) {
      const int message = lua_gettop(L);
      const auto& bytes = received[reads++];
      for (std::size_t k = 0; k < bytes.size(); ++k) {
        lua_pushnumber(L, static_cast<double>(k + 1));
        lua_pushnumber(L, bytes[k]);
        lua_rawset(L, message);
      }
    }
    lua_pop(L, 1);
  }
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
  auto plan = make_plan(L, 3);
  if (!plan) return std::unexpected(plan.error());
  Received received;
  auto exchanged = shielded([&] { return exchange(L, *plan, self.path, *device, received); });
  store_received(L, *plan, received);
  if (!exchanged) return std::unexpected(exchanged.error());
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
