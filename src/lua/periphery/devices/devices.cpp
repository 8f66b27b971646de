#include "lua/periphery/devices/devices.hpp"

#include <new>

#include "lua/binding.hpp"

namespace brenvo_agent::lua::periphery {
namespace {

const char kRegistryKey = 0;

int release(lua_State* L) {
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
  auto* slot = new (lua_newuserdata(L, sizeof(Slot<Devices>))) Slot<Devices>{};
  slot->state.emplace(std::move(copy));
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, release);
  lua_setfield(L, -2, "__gc");
  lua_setmetatable(L, -2);
  lua_pushlightuserdata(L, const_cast<char*>(&kRegistryKey));
  lua_insert(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

const Devices& devices_of(lua_State* L) {
  lua_pushlightuserdata(L, const_cast<char*>(&kRegistryKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  auto* slot = static_cast<Slot<Devices>*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  if (slot && slot->state) return *slot->state;
  static const Devices fallback = Devices::system();
  return fallback;
}

}  // namespace brenvo_agent::lua::periphery
