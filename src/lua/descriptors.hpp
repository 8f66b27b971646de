#pragma once
// The descriptors one Lua state may hold open at once: files of the io library
// (io.open, io.lines, io.popen, io.tmpfile, io.input, io.output) and devices of the
// periphery modules. One script holding files open must not use up the process's
// descriptors, which every task of the agent needs. Past the bound, opening fails
// with kDescriptorBoundText while what is open stays usable.
#include <atomic>
#include <cstddef>
#include <lua.hpp>
#include <memory>

namespace brenvo_agent::lua {

inline constexpr std::size_t kDescriptorBound = 256;
inline constexpr const char* kDescriptorBoundText = "too many open descriptors in this script (at most 256)";

// The descriptors of a state's devices, kept by the code that opens and closes
// them (from any thread); the state's io files are counted when needed.
struct DeviceDescriptors {
  std::atomic<std::size_t> open{0};
};

// One device descriptor, counted for as long as this lives.
class CountedDescriptor {
 public:
  explicit CountedDescriptor(std::shared_ptr<DeviceDescriptors> devices) : devices_(std::move(devices)) {
    if (devices_) ++devices_->open;
  }
  CountedDescriptor(CountedDescriptor&& other) noexcept = default;
  CountedDescriptor& operator=(CountedDescriptor&&) = delete;
  ~CountedDescriptor() {
    if (devices_) --devices_->open;
  }

 private:
  std::shared_ptr<DeviceDescriptors> devices_;
};

// Keeps `devices` in the state (State owns it) and puts the bound on the io library's
// opening functions. Raises on failure; run it inside protect().
void bound_descriptors(lua_State* L, std::shared_ptr<DeviceDescriptors> devices);

// The state's device count; an empty pointer in a state made without one, and once
// the count is released while the state closes.
std::shared_ptr<DeviceDescriptors> device_descriptors(lua_State* L);

// True while the state holds fewer descriptors than the bound (always in a state made
// without a count, never once the count is released while the state closes).
bool descriptor_room(lua_State* L);

}  // namespace brenvo_agent::lua
