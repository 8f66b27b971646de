#pragma once
// An I2C bus for tests: decodes the i2c-dev requests, records each one, answers
// Receive Byte from a queue, and fails or throws where a test says so.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <map>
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

  std::size_t open_count() const { return open_.size(); }

  std::expected<int, int> open(const std::string& path, int flags) override {
    if (path != path_) return std::unexpected(ENOENT);
    if ((flags & O_ACCMODE) != O_RDWR || !(flags & O_CLOEXEC)) return std::unexpected(EACCES);
    log.push_back("open " + path);
    open_.insert(next_fd_);
    return next_fd_++;
  }

  std::expected<int, int> ioctl(int fd, unsigned long request, std::uintptr_t argument) override {
    if (!open_.count(fd)) return std::unexpected(EBADF);
    switch (request) {
      case I2C_SLAVE:
        log.push_back(hex("slave ", argument));
        if (slave_errno) return std::unexpected(slave_errno);
        return 0;
      case I2C_PEC:
        log.push_back("pec " + std::to_string(argument));
        return 0;
      case I2C_SMBUS:
        return transaction(*reinterpret_cast<i2c_smbus_ioctl_data*>(argument));
      default:
        log.push_back("unknown request");
        return std::unexpected(ENOTTY);
    }
  }

  std::expected<std::size_t, int> write(int fd, std::span<const std::uint8_t> bytes) override {
    if (!open_.count(fd)) return std::unexpected(EBADF);
    std::string entry = "write [";
    for (std::size_t i = 0; i < bytes.size(); ++i) entry += (i ? " " : "") + std::to_string(bytes[i]);
    log.push_back(entry + "]");
    plain_writes.emplace_back(bytes.begin(), bytes.end());
    if (write_errno) return std::unexpected(write_errno);
    return write_accepts ? std::min(*write_accepts, bytes.size()) : bytes.size();
  }

  void close(int fd) override {
    log.push_back("close");
    open_.erase(fd);
  }

 private:
  static std::string hex(const char* prefix, std::uintptr_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%s0x%02lx", prefix, static_cast<unsigned long>(value));
    return text;
  }

  std::expected<int, int> transaction(i2c_smbus_ioctl_data& request) {
    const int number = transactions_++;
    if (number == throw_at_transaction) throw std::runtime_error("bus adapter vanished");
    if (request.read_write == I2C_SMBUS_READ && request.size == I2C_SMBUS_BYTE) {
      log.push_back("receive");
    } else if (request.read_write == I2C_SMBUS_WRITE && request.size == I2C_SMBUS_BLOCK_DATA) {
      std::string entry = hex("block-write ", request.command) + " [";
      for (int i = 1; i <= request.data->block[0]; ++i)
        entry += (i > 1 ? " " : "") + std::to_string(request.data->block[i]);
      log.push_back(entry + "]");
    } else {
      log.push_back("other transaction");
    }
    if (auto failing = transaction_errno.find(number); failing != transaction_errno.end()) {
      return std::unexpected(failing->second);
    }
    if (request.read_write == I2C_SMBUS_READ) {
      request.data->byte = replies.empty() ? 0xFF : replies.front();
      if (!replies.empty()) replies.pop_front();
    }
    return 0;
  }

  std::string path_;
  std::set<int> open_;
  int next_fd_;
  int transactions_ = 0;
};

}  // namespace brenvo_agent::test_support
