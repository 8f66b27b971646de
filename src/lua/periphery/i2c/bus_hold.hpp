#pragma once
// The bus lock for one transfer: every message of a transfer goes out while it is
// held, so no other job on the bus (the Sixfab tasks, another script, a scan)
// interleaves with them or takes a reply meant for them. A transfer started from
// inside another one on the same bus on this thread (from a metamethod of the outer
// transfer's messages) belongs to the same job and runs within the outer hold.
#include <optional>
#include <string>

#include "platform/device_lock.hpp"

namespace brenvo_agent::lua::periphery::i2c {

class BusHold {
 public:
  explicit BusHold(const std::string& path);
  ~BusHold();
  BusHold(const BusHold&) = delete;
  BusHold& operator=(const BusHold&) = delete;

 private:
  std::string path_;
  std::optional<platform::DeviceLock> lock_;  // empty within an outer hold
};

}  // namespace brenvo_agent::lua::periphery::i2c
