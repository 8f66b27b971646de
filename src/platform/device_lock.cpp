#include "platform/device_lock.hpp"

#include <map>

namespace brenvo_agent::platform {

struct DeviceLock::Entry {
  std::mutex device;
  std::size_t users = 0;  // holders and waiters, guarded by the table's mutex
};

namespace {

// Entries live only while someone holds or waits for them, so scripts that name
// many paths leave nothing behind.
struct Table {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<DeviceLock::Entry>, std::less<>> entries;
};

Table& table() {
  static Table instance;
  return instance;
}

}  // namespace

DeviceLock::DeviceLock(std::string path, std::shared_ptr<Entry> entry)
    : path_(std::move(path)), entry_(std::move(entry)) {}

DeviceLock DeviceLock::acquire(const std::string& path) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard guard(table().mutex);
    auto& slot = table().entries[path];
    if (!slot) slot = std::make_shared<Entry>();
    ++slot->users;
    entry = slot;
  }
  entry->device.lock();
  return DeviceLock(path, std::move(entry));
}

DeviceLock::~DeviceLock() {
  if (!entry_) return;
  entry_->device.unlock();
  std::lock_guard guard(table().mutex);
  if (--entry_->users == 0) table().entries.erase(path_);
}

}  // namespace brenvo_agent::platform
