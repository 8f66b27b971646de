#include "lua/socket/socket.hpp"

#include <cerrno>
#include <ctime>

#include "lua/binding.hpp"
#include "lua/convert.hpp"
#include "lua/package.hpp"
#include "lua/protect.hpp"
#include "lua/socket/sleep_duration.hpp"

namespace brenvo_agent::lua::socket {
namespace {

Outcome gettime(Call&) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec < 0) return std::unexpected(Failure::runtime("second time provided was later than self"));
  const auto nanos = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000 + static_cast<std::uint64_t>(now.tv_nsec);
  return static_cast<double>(nanos) / 1e9;
}

// Blocks the thread for the whole duration, also across signals.
void sleep_for(SleepDuration duration) {
  constexpr std::uint64_t kChunk = std::uint64_t{1} << 62;  // fits time_t
  while (duration.seconds > 0 || duration.nanoseconds > 0) {
    const std::uint64_t chunk = duration.seconds > kChunk ? kChunk : duration.seconds;
    timespec request{static_cast<time_t>(chunk), static_cast<long>(duration.nanoseconds)};
    timespec left{};
    duration.seconds -= chunk;
    duration.nanoseconds = 0;
    while (::nanosleep(&request, &left) != 0 && errno == EINTR) request = left;
  }
}

Outcome sleep(Call& call) {
  auto seconds = to_float(call.L, 1);
  if (!seconds) return std::unexpected(call.bad_argument(1, seconds.error()));
  auto duration = to_sleep_duration(*seconds);
  if (!duration) return std::unexpected(Failure::runtime(duration.error()));
  sleep_for(*duration);
  return std::monostate{};
}

int gettime_entry(lua_State* L) {
  Call call{L, nullptr, "gettime", ArgStyle::Alone};
  return run_function(call, gettime);
}

int sleep_entry(lua_State* L) {
  Call call{L, nullptr, "sleep", ArgStyle::Alone};
  return run_function(call, sleep);
}

constexpr const char* kDnsChunk = "return require('socket.dns')";

void build_socket(lua_State* L) {
  lua_newtable(L);
  if (luaL_loadbuffer(L, kDnsChunk, std::char_traits<char>::length(kDnsChunk), "=socket") != 0) lua_error(L);
  lua_call(L, 0, 1);
  lua_setfield(L, -2, "dns");
  lua_pushcfunction(L, gettime_entry);
  lua_setfield(L, -2, "gettime");
  lua_pushcfunction(L, sleep_entry);
  lua_setfield(L, -2, "sleep");
  lua_newtable(L);
  lua_setmetatable(L, -2);
  set_loaded(L, "socket");
}

}  // namespace

std::expected<void, Error> preload(lua_State* L) {
  if (auto dns = dns::preload(L); !dns) return dns;
  return protect(L, build_socket);
}

}  // namespace brenvo_agent::lua::socket
