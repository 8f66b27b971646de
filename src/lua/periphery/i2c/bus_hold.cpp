#include "lua/periphery/i2c/bus_hold.hpp"

#include <set>

namespace brenvo_agent::lua::periphery::i2c {
namespace {

// The buses this thread holds for transfers in progress.
std::set<std::string>& held_here() {
  thread_local std::set<std::string> paths;
  return paths;
}

}  // namespace

BusHold::BusHold(const std::string& path) : path_(path) {
  if (held_here().contains(path)) return;
  lock_.emplace(platform::DeviceLock::acquire(path));
  held_here().insert(path);
}

BusHold::~BusHold() {
  if (lock_) held_here().erase(path_);
}

}  // namespace brenvo_agent::lua::periphery::i2c
