/*
 * Keeps one Devices per Lua state in the registry, in a userdata whose __gc destroys it, and hands
 * it to the periphery classes. When the state bounds its descriptors, store_devices wraps the
 * device calls in CountingDeviceIo, which counts each descriptor opened through them until it is
 * closed. devices_of falls back to the system's devices when none were stored.
 */
#include "lua/periphery/devices/devices.hpp"

#include <mutex>
#include <new>
#include <set>

#include "lua/binding.hpp"
#include "lua/descriptors.hpp"

namespace brenvo_agent::lua::periphery {
namespace {

// Only its address matters: it is the light-userdata key of the slot in the registry.
const char kRegistryKey = 0;

// The state's device calls, counting the descriptors opened through them against the
// state's bound. Descriptors a request hands out (a GPIO line handle) are held only
// for that one operation and are not counted.
class CountingDeviceIo final : public platform::DeviceIo {
 public:
  CountingDeviceIo(std::shared_ptr<platform::DeviceIo> io, std::shared_ptr<DeviceDescriptors> devices)
      : io_(std::move(io)), devices_(std::move(devices)) {}

  std::expected<int, int> open(const std::string& path, int flags) override {
    auto fd = io_->open(path, flags);
    if (fd) {
      std::lock_guard lock(mutex_);
      // The count goes up only when a number enters the set and down only when one leaves it, so
      // it moves with the set's size and a number seen twice is counted once.
      if (opened_.insert(*fd).second) ++devices_->open;
    }
    return fd;
  }
  std::expected<int, int> ioctl(int fd, unsigned long request, std::uintptr_t argument) override {
    return io_->ioctl(fd, request, argument);
  }
  std::expected<std::size_t, int> write(int fd, std::span<const std::uint8_t> bytes) override {
    return io_->write(fd, bytes);
  }
  void close(int fd) override {
    io_->close(fd);
    std::lock_guard lock(mutex_);
    if (opened_.erase(fd) != 0) --devices_->open;
  }

 private:
  std::shared_ptr<platform::DeviceIo> io_;
  std::shared_ptr<DeviceDescriptors> devices_;
  std::mutex mutex_;
  std::set<int> opened_;
};

int release(lua_State* L) {
  // Runs as __gc; resetting the optional destroys the Devices and drops its reference to io.
  static_cast<Slot<Devices>*>(lua_touserdata(L, 1))->state.reset();
  return 0;
}

}  // namespace

Devices Devices::system() { return Devices{std::make_shared<platform::LinuxDeviceIo>()}; }

Devices Devices::on(std::shared_ptr<platform::DeviceIo> io, const platform::Paths& paths) {
  return Devices{std::move(io), paths.sys / "class" / "leds"};
}

void store_devices(lua_State* L, const Devices& devices) {
  Devices copy = devices;
  if (auto counted = device_descriptors(L)) copy.io = std::make_shared<CountingDeviceIo>(copy.io, std::move(counted));
  auto* slot = new (lua_newuserdata(L, sizeof(Slot<Devices>))) Slot<Devices>{};
  slot->state.emplace(std::move(copy));
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, release);
  lua_setfield(L, -2, "__gc");
  lua_setmetatable(L, -2);
  lua_pushlightuserdata(L, const_cast<char*>(&kRegistryKey));
  // Moves the key below the userdata so rawset stores registry[key] = userdata.
  lua_insert(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

const Devices& devices_of(lua_State* L) {
  lua_pushlightuserdata(L, const_cast<char*>(&kRegistryKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  auto* slot = static_cast<Slot<Devices>*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  if (slot && slot->state) return *slot->state;
  // Built once, on first need, and shared by every state without stored devices.
  static const Devices fallback = Devices::system();
  return fallback;
}

}  // namespace brenvo_agent::lua::periphery
