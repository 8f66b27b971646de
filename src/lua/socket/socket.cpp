#include "lua/socket/socket.hpp"

#include <poll.h>

#include <cerrno>
#include <ctime>

#include "lua/binding.hpp"
#include "lua/convert.hpp"
#include "lua/package.hpp"
#include "lua/protect.hpp"
#include "lua/socket/sleep_duration.hpp"
#include "lua/stop_request.hpp"

namespace brenvo_agent::lua::socket {
namespace {

Outcome gettime(Call&) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec < 0) return std::unexpected(Failure::runtime("second time provided was later than self"));
  const auto nanos = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000 + static_cast<std::uint64_t>(now.tv_nsec);
  return static_cast<double>(nanos) / 1e9;
}

// Waits `seconds` and `nanoseconds` by the monotonic clock, also across signals,
// unless `wake` (a descriptor, or -1 for none) becomes readable first; true then.
bool wait(std::uint64_t seconds, std::uint32_t nanoseconds, int wake) {
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(seconds);
  deadline.tv_nsec += nanoseconds;
  if (deadline.tv_nsec >= 1'000'000'000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1'000'000'000;
  }
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
    if (left.tv_nsec < 0) {
      left.tv_sec -= 1;
      left.tv_nsec += 1'000'000'000;
    }
    if (left.tv_sec < 0) return false;
    pollfd entry{wake, POLLIN, 0};
    const int ready = ::ppoll(&entry, 1, &left, nullptr);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) ::nanosleep(&left, nullptr);  // cannot wait on `wake`: wait out the time
  }
}

// Blocks the thread for the whole duration, also across signals, unless `wake`
// becomes readable first (a stop of the state).
void sleep_for(SleepDuration duration, int wake) {
  constexpr std::uint64_t kChunk = std::uint64_t{1} << 62;  // fits time_t, also added to the clock
  while (duration.seconds > 0 || duration.nanoseconds > 0) {
    const std::uint64_t chunk = duration.seconds > kChunk ? kChunk : duration.seconds;
    if (wait(chunk, duration.nanoseconds, wake)) return;
    duration.seconds -= chunk;
    duration.nanoseconds = 0;
  }
}

Outcome sleep(Call& call) {
  auto seconds = to_float(call.L, 1);
  if (!seconds) return std::unexpected(call.bad_argument(1, seconds.error()));
  auto duration = to_sleep_duration(*seconds);
  if (!duration) return std::unexpected(Failure::runtime(duration.error()));
  StopRequest* stop = stop_request_of(call.L);
  sleep_for(*duration, stop ? stop->wake_fd() : -1);
  return std::monostate{};
}

int gettime_entry(lua_State* L) {
  Call call{L, nullptr, "gettime", ArgStyle::Alone};
  return run_function(call, gettime);
}

// A sleep that a stop cut short ends with the stop's error.
int sleep_entry(lua_State* L) {
  Call call{L, nullptr, "sleep", ArgStyle::Alone};
  const int results = run_function(call, sleep);
  raise_if_stopped(L);
  return results;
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
