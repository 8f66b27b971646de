/*
 * Stands in for a GPIO character device. open hands out chip descriptors, ioctl routes each
 * request by whether its descriptor is a chip or a line handle, and close retires either kind.
 * Requesting a line handle stores one line value and whether it was asked for as output, and later
 * get and set calls on any handle read or change that shared state. Every call is appended to log
 * before any scripted failure, so a test also sees the attempts that failed.
 */
#pragma once
// A GPIO chip for tests: decodes the v1 uAPI requests (chip info, line handle, get and
// set values), records each one, and fails or throws where a test says so.
#include <fcntl.h>
#include <linux/gpio.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/device_io.hpp"

namespace brenvo_agent::test_support {

class FakeGpioChip : public platform::DeviceIo {
 public:
  FakeGpioChip(std::string path, std::uint32_t lines) : path_(std::move(path)), lines_(lines) {
    set_field(name, "gpiochip0");
    set_field(label, "pinctrl-bcm2711");
  }

  // The chip's 32-byte texts, exactly as the kernel would fill them.
  char name[GPIO_MAX_NAME_SIZE] = {};
  char label[GPIO_MAX_NAME_SIZE] = {};
  std::vector<std::string> log;
  std::map<std::string, int> errno_for;  // "chipinfo", "request", "get", "set" -> errno
  bool throw_on_get = false;
  bool throw_on_chip_info = false;
  std::uint8_t line_value = 0;

  // Zeroes the whole field first so no earlier text survives; a text of 32 bytes or more fills the
  // field with no terminating zero.
  static void set_field(char (&field)[GPIO_MAX_NAME_SIZE], const std::string& text) {
    std::memset(field, 0, sizeof field);
    std::memcpy(field, text.data(), std::min(text.size(), sizeof field));
  }

  std::size_t open_count() const { return chips_.size() + handles_.size(); }

  std::expected<int, int> open(const std::string& path, int flags) override {
    if (path != path_) return std::unexpected(ENOENT);
    // Only read-only plus close-on-exec is accepted; O_RDWR or a missing O_CLOEXEC gives EACCES
    // and uses up no descriptor.
    if ((flags & O_ACCMODE) != O_RDONLY || !(flags & O_CLOEXEC)) return std::unexpected(EACCES);
    chips_.insert(next_fd_);
    return next_fd_++;
  }

  // A request matches only on the right kind of descriptor: chip info or a line handle on a chip,
  // get or set on a handle. Both kinds come from one counter, so the two sets never overlap.
  std::expected<int, int> ioctl(int fd, unsigned long request, std::uintptr_t argument) override {
    void* record = reinterpret_cast<void*>(argument);
    if (chips_.count(fd) && request == GPIO_GET_CHIPINFO_IOCTL) return chip_info(*static_cast<gpiochip_info*>(record));
    if (chips_.count(fd) && request == GPIO_GET_LINEHANDLE_IOCTL) {
      return line_handle(*static_cast<gpiohandle_request*>(record));
    }
    if (handles_.count(fd) && request == GPIOHANDLE_GET_LINE_VALUES_IOCTL) {
      return get_values(*static_cast<gpiohandle_data*>(record));
    }
    if (handles_.count(fd) && request == GPIOHANDLE_SET_LINE_VALUES_IOCTL) {
      return set_values(*static_cast<gpiohandle_data*>(record));
    }
    log.push_back("unexpected request");
    return std::unexpected(ENOTTY);
  }

  // A GPIO chip takes no plain writes.
  std::expected<std::size_t, int> write(int, std::span<const std::uint8_t>) override {
    log.push_back("write");
    return std::unexpected(EINVAL);
  }

  void close(int fd) override {
    // Any descriptor that is not a live handle, even one never opened, is logged as "close chip".
    log.push_back(handles_.erase(fd) ? "release line" : "close chip");
    chips_.erase(fd);
  }

 private:
  std::optional<int> failure(const std::string& what) {
    auto found = errno_for.find(what);
    if (found == errno_for.end()) return std::nullopt;
    return found->second;
  }

  std::expected<int, int> chip_info(gpiochip_info& info) {
    log.push_back("chip info");
    // The throw is checked before the errno lookup, so with both set the call throws.
    if (throw_on_chip_info) throw std::runtime_error("chip driver crashed");
    if (auto e = failure("chipinfo")) return std::unexpected(*e);
    std::memcpy(info.name, name, sizeof name);
    std::memcpy(info.label, label, sizeof label);
    info.lines = lines_;
    return 0;
  }

  std::expected<int, int> line_handle(gpiohandle_request& request) {
    // Only the first offset and the first default value are logged and used, whatever
    // request.lines says.
    log.push_back(
        "request lines=" + std::to_string(request.lines) + " offset=" + std::to_string(request.lineoffsets[0]) +
        " flags=" + std::to_string(request.flags) + " default=" + std::to_string(request.default_values[0]) +
        " consumer=" +
        std::string(request.consumer_label, ::strnlen(request.consumer_label, sizeof request.consumer_label)));
    // A failed request assigns no descriptor and leaves the value and direction as they were.
    if (auto e = failure("request")) return std::unexpected(*e);
    request.fd = next_fd_++;
    handles_.insert(request.fd);
    // Each new handle replaces the previous state: the latest request sets the value and direction
    // seen through every handle.
    line_value = request.default_values[0];
    output_ = request.flags & GPIOHANDLE_REQUEST_OUTPUT;
    return 0;
  }

  std::expected<int, int> get_values(gpiohandle_data& data) {
    log.push_back("get");
    if (throw_on_get) throw std::runtime_error("chip driver crashed");
    if (auto e = failure("get")) return std::unexpected(*e);
    data.values[0] = line_value;
    return 0;
  }

  std::expected<int, int> set_values(gpiohandle_data& data) {
    log.push_back("set " + std::to_string(data.values[0]));
    // Direction is checked before the scripted errno. After a request without
    // GPIOHANDLE_REQUEST_OUTPUT, "set 1" is logged, EPERM comes back, and line_value is unchanged.
    if (!output_) return std::unexpected(EPERM);
    if (auto e = failure("set")) return std::unexpected(*e);
    line_value = data.values[0];
    return 0;
  }

  std::string path_;
  std::uint32_t lines_;
  std::set<int> chips_;
  std::set<int> handles_;
  // Chips and handles share this counter, so a first open gives 200 and a handle requested next
  // gives 201.
  int next_fd_ = 200;
  bool output_ = false;
};

}  // namespace brenvo_agent::test_support
