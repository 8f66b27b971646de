#pragma once
// An I2C bus for tests: decodes the i2c-dev requests, records each one, answers
// Receive Byte from a queue, and fails or throws where a test says so. Several
// threads may use it at once.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/device_io.hpp"

namespace brenvo_agent::test_support {

class FakeI2cBus : public platform::DeviceIo {
 public:
  // Descriptors count up from `first_fd`, so that two fakes can share one test.
  explicit FakeI2cBus(std::string path, int first_fd = 100) : path_(std::move(path)), next_fd_(first_fd) {}

  std::vector<std::string> log;
  std::deque<std::uint8_t> replies;  // for Receive Byte; 0xFF when empty
  int slave_errno = 0;
  std::map<int, int> transaction_errno;  // SMBus transaction number (from 0) -> errno
  int throw_at_transaction = -1;
  // Plain writes, apart from the SMBus transactions: every byte string offered, in
  // order, and what to do with the next ones.
  std::vector<std::vector<std::uint8_t>> plain_writes;
  int write_errno = 0;
  std::optional<std::size_t> write_accepts;  // a short write takes only this many bytes
  // Called with the descriptor and the log entry of every call once it is recorded,
  // before the call returns and outside the fake's own lock: a test can hold one
  // job inside an exchange here while others go on. Set it before any job starts.
  std::function<void(int fd, const std::string& entry)> on_request;

  std::size_t open_count() const {
    std::lock_guard lock(mutex_);
    return open_.size();
  }

  std::expected<int, int> open(const std::string& path, int flags) override {
    std::unique_lock lock(mutex_);
    if (path != path_) return std::unexpected(ENOENT);
    if ((flags & O_ACCMODE) != O_RDWR || !(flags & O_CLOEXEC)) return std::unexpected(EACCES);
    const int fd = next_fd_++;
    open_.insert(fd);
    record(lock, fd, "open " + path);
    return fd;
  }

  std::expected<int, int> ioctl(int fd, unsigned long request, std::uintptr_t argument) override {
    std::unique_lock lock(mutex_);
    if (!open_.count(fd)) return std::unexpected(EBADF);
    switch (request) {
      case I2C_SLAVE:
        record(lock, fd, hex("slave ", argument));
        if (slave_errno) return std::unexpected(slave_errno);
        return 0;
      case I2C_PEC:
        record(lock, fd, "pec " + std::to_string(argument));
        return 0;
      case I2C_SMBUS:
        return transaction(lock, fd, *reinterpret_cast<i2c_smbus_ioctl_data*>(argument));
      default:
        record(lock, fd, "unknown request");
        return std::unexpected(ENOTTY);
    }
  }

  std::expected<std::size_t, int> write(int fd, std::span<const std::uint8_t> bytes) override {
    std::unique_lock lock(mutex_);
    if (!open_.count(fd)) return std::unexpected(EBADF);
    std::string entry = "write [";
    for (std::size_t i = 0; i < bytes.size(); ++i) entry += (i ? " " : "") + std::to_string(bytes[i]);
    plain_writes.emplace_back(bytes.begin(), bytes.end());
    const int failing = write_errno;
    const std::size_t accepted = write_accepts ? std::min(*write_accepts, bytes.size()) : bytes.size();
    record(lock, fd, entry + "]");
    if (failing) return std::unexpected(failing);
    return accepted;
  }

  void close(int fd) override {
    std::unique_lock lock(mutex_);
    open_.erase(fd);
    record(lock, fd, "close");
  }

 private:
  static std::string hex(const char* prefix, std::uintptr_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%s0x%02lx", prefix, static_cast<unsigned long>(value));
    return text;
  }

  // Logs `entry`, then lets go of the fake's lock and hands the entry to the hook.
  void record(std::unique_lock<std::mutex>& lock, int fd, const std::string& entry) {
    log.push_back(entry);
    lock.unlock();
    if (on_request) on_request(fd, entry);
  }

  std::expected<int, int> transaction(std::unique_lock<std::mutex>& lock, int fd, i2c_smbus_ioctl_data& request) {
    const int number = transactions_++;
    if (number == throw_at_transaction) throw std::runtime_error("bus adapter vanished");
    std::string entry;
    if (request.read_write == I2C_SMBUS_READ && request.size == I2C_SMBUS_BYTE) {
      entry = "receive";
    } else if (request.read_write == I2C_SMBUS_WRITE && request.size == I2C_SMBUS_BLOCK_DATA) {
      entry = hex("block-write ", request.command) + " [";
      for (int i = 1; i <= request.data->block[0]; ++i)
        entry += (i > 1 ? " " : "") + std::to_string(request.data->block[i]);
      entry += "]";
    } else {
      entry = "other transaction";
    }
    std::expected<int, int> result = 0;
    if (auto failing = transaction_errno.find(number); failing != transaction_errno.end()) {
      result = std::unexpected(failing->second);
    } else if (request.read_write == I2C_SMBUS_READ) {
      request.data->byte = replies.empty() ? 0xFF : replies.front();
      if (!replies.empty()) replies.pop_front();
    }
    record(lock, fd, entry);
    return result;
  }

  mutable std::mutex mutex_;
  std::string path_;
  std::set<int> open_;
  int next_fd_;
  int transactions_ = 0;
};

}  // namespace brenvo_agent::test_support
