#include "lua/periphery/i2c/i2c.hpp"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "lua/binding.hpp"
#include "lua/descriptors.hpp"
#include "lua/package.hpp"
#include "lua/periphery/devices/devices.hpp"
#include "lua/periphery/i2c/message_table.hpp"
#include "lua/protect.hpp"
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

// What the kernel takes in one combined transfer (I2C_RDWR): so many messages, each
// as long as the 16-bit length of an i2c_msg allows. A transfer past them is refused
// before the bus is taken, so no script holds a bus for millions of receive calls.
constexpr std::uint64_t kMaxMessages = I2C_RDWR_IOCTL_MAX_MSGS;
constexpr std::uint64_t kMaxMessageLength = std::numeric_limits<decltype(i2c_msg::len)>::max();

// Holds the place of a byte still to be read in a read message: a light userdata no
// script can make.
const char kPendingByte = 0;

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

std::optional<Failure> too_long(std::uint64_t i, std::uint64_t length) {
  if (length <= kMaxMessageLength) return std::nullopt;
  return Failure::runtime("I2C message " + std::to_string(i) + " is too long (" + std::to_string(length) +
                          " bytes, at most " + std::to_string(kMaxMessageLength) + ")");
}

// Reads message `i` of the list into the plan.
std::optional<Failure> plan_message(lua_State* L, int list, std::uint64_t i, Plan& plan) {
  lua_pushnumber(L, static_cast<double>(i));
  lua_gettable(L, list);
  const int message = lua_gettop(L);
  if (auto table = check_table(L, message); !table) return Failure::plain(table.error().text());
  auto length = table_length(L, message);
  if (auto failed = conversion(length)) return failed;
  if (auto failed = too_long(i, *length)) return failed;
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
  Plan plan{.table = lua_gettop(L), .count = 0, .read_lengths = {}};
  auto count = table_length(L, list);
  if (auto failed = conversion(count)) return std::unexpected(*failed);
  if (*count > kMaxMessages) {
    return std::unexpected(Failure::runtime("too many messages for one I2C transfer (" + std::to_string(*count) +
                                            ", at most " + std::to_string(kMaxMessages) + ")"));
  }
  for (std::uint64_t i = 1; i <= *count; ++i) {
    if (auto failed = plan_message(L, list, i, plan)) return std::unexpected(*failed);
  }
  plan.count = *count;
  return plan;
}

// Calls read(message, length) for each read message of the plan whose table is at
// `table`, with the message table at the top of the stack. Raw reads only.
template <typename F>
void each_read(lua_State* L, int table, const Plan& plan, F&& read) {
  std::size_t reads = 0;
  for (std::uint64_t i = 1; i <= plan.count; ++i) {
    lua_rawgeti(L, table, static_cast<int>(i));
    if (lua_istable(L, -1)) read(lua_gettop(L), plan.read_lengths[reads++]);
    lua_pop(L, 1);
  }
}

bool pending_at(lua_State* L, int message, int k) {
  lua_rawgeti(L, message, k);
  const bool pending = lua_touserdata(L, -1) == &kPendingByte;
  lua_pop(L, 1);
  return pending;
}

// Takes the places still held out of the read messages again. Only keys that exist
// are assigned, so nothing is allocated.
void release_pending(lua_State* L, const Plan& plan) {
  each_read(L, plan.table, plan, [L](int message, std::uint64_t length) {
    for (int k = 1; k <= static_cast<int>(length); ++k) {
      if (!pending_at(L, message, k)) continue;
      lua_pushnil(L);
      lua_rawseti(L, message, k);
    }
  });
}

// Gives every byte the read messages will hold its place in its table, so the
// state's memory cap refuses a read before the bus is taken and storing a byte
// read allocates nothing.
std::expected<void, Failure> make_room(lua_State* L, const Plan& plan) {
  lua_pushvalue(L, plan.table);
  auto reserved = protect_call(L, 1, 0, [&plan](lua_State* state) {
    each_read(state, 1, plan, [state](int message, std::uint64_t length) {
      for (int k = 1; k <= static_cast<int>(length); ++k) {
        lua_rawgeti(state, message, k);
        const bool empty = lua_isnil(state, -1);
        lua_pop(state, 1);
        if (!empty) continue;
        lua_pushlightuserdata(state, const_cast<char*>(&kPendingByte));
        lua_rawseti(state, message, k);
      }
    });
    return 0;
  });
  if (reserved) return {};
  release_pending(L, plan);
  return std::unexpected(Failure::plain(reserved.error().text));
}

// One Receive Byte per byte, each stored in its place in the message at once.
std::expected<void, Failure> receive(lua_State* L, int message, std::uint64_t length,
                                     const platform::DeviceFd& device) {
  for (int k = 1; k <= static_cast<int>(length); ++k) {
    auto got = platform::smbus_receive_byte(device);
    if (!got) return std::unexpected(Failure::runtime(got.error().symbolic_text()));
    lua_pushnumber(L, *got);
    lua_rawseti(L, message, k);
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
// and raw stores into places make_room made touch Lua here: no script code runs
// and nothing is allocated in the state.
std::expected<void, Failure> exchange(lua_State* L, const Plan& plan, const std::string& path,
                                      const platform::DeviceFd& device) {
  const platform::DeviceLock bus = platform::DeviceLock::acquire(path);
  std::size_t reads = 0;
  for (std::uint64_t i = 1; i <= plan.count; ++i) {
    lua_rawgeti(L, plan.table, static_cast<int>(i));
    const int entry = lua_gettop(L);
    std::expected<void, Failure> done;
    if (lua_type(L, entry) == LUA_TSTRING) {
      std::size_t size = 0;
      const char* block = lua_tolstring(L, entry, &size);
      done = send(std::string_view(block, size), device);
    } else {
      done = receive(L, entry, plan.read_lengths[reads++], device);
    }
    lua_pop(L, 1);
    if (!done) return done;
  }
  return {};
}

Outcome transfer(Call& call, I2c& self) {
  lua_State* L = call.L;
  lua_settop(L, 3);
  auto address = to_unsigned(L, 2, 16, "u16");
  if (!address) return std::unexpected(call.bad_argument(2, address.error()));
  if (auto table = check_table(L, 3); !table) return std::unexpected(call.bad_argument(3, table.error()));
  if (!descriptor_room(L)) return std::unexpected(Failure::runtime(kDescriptorBoundText));
  auto device = shielded([&]() -> std::expected<platform::DeviceFd, Failure> {
    auto opened = platform::open_i2c_device(self.io, self.path, static_cast<std::uint16_t>(*address));
    if (!opened) return std::unexpected(Failure::runtime(opened.error().text()));
    return std::move(*opened);
  });
  if (!device) return std::unexpected(device.error());
  auto plan = make_plan(L, 3);
  if (!plan) return std::unexpected(plan.error());
  if (auto room = make_room(L, *plan); !room) return std::unexpected(room.error());
  auto exchanged = shielded([&] { return exchange(L, *plan, self.path, *device); });
  release_pending(L, *plan);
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
