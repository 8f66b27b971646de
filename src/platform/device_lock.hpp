#pragma once
// One process-wide lock per device node, keyed by its path. A device such as an
// I2C bus or a serial line answers whoever reads first, so two jobs that talk to it
// at once would take each other's replies: each exchange holds the lock of its
// device from its first write to its last read. The lock belongs to the path, not to
// a descriptor, so users with handles of their own still take turns.
#include <memory>
#include <mutex>
#include <string>

namespace brenvo_agent::platform {

class DeviceLock {
 public:
  DeviceLock(DeviceLock&&) noexcept = default;
  // Assigning over a held lock would have to release it first; nothing needs that.
  DeviceLock& operator=(DeviceLock&&) = delete;
  ~DeviceLock();

  // Blocks until no other holder of `path` remains.
  static DeviceLock acquire(const std::string& path);

  struct Entry;  // the lock of one path; opaque

 private:
  DeviceLock(std::string path, std::shared_ptr<Entry> entry);

  std::string path_;
  std::shared_ptr<Entry> entry_;
};

}  // namespace brenvo_agent::platform
