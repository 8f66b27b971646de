/*
 * Talks to a GPIO chip through the v1 ioctls: open_gpio_chip opens the device read-only and reads
 * its name, label and line count; parse_direction turns a direction word into request flags;
 * read_line and write_line each request a one-line handle with those flags and issue one value
 * ioctl, the handle being dropped on return. Errors come back as text.
 */
#include "lua/periphery/gpio/gpio_chip.hpp"

#include <fcntl.h>
#include <linux/gpio.h>

#include <cstring>

#include "util/utf8.hpp"

namespace brenvo_agent::lua::periphery::gpio {
namespace {

// The consumer name recorded for every line request, writes included.
constexpr const char* kConsumer = "periphery:read()";

std::string ioctl_failure(const char* kind, const util::IoError& error) {
  return std::string("Ioctl to ") + kind + " failed: " + error.symbolic_text();
}

// The kernel's 32-byte texts need not end in a NUL.
std::string bounded_text(const char (&field)[GPIO_MAX_NAME_SIZE]) {
  // strnlen stops at the field's size, so a name filling all 32 bytes without a NUL still ends
  // inside the array.
  return util::to_valid_utf8(std::string_view(field, ::strnlen(field, sizeof field)));
}

std::expected<platform::DeviceFd, std::string> request_line(const platform::DeviceFd& chip, std::uint32_t offset,
                                                            std::uint32_t flags) {
  gpiohandle_request request{};
  request.lineoffsets[0] = offset;
  request.flags = flags;
  request.default_values[0] = 0;
  // Copies at most one byte less than the field into the zeroed request, so the label always keeps
  // a terminating NUL.
  std::strncpy(request.consumer_label, kConsumer, sizeof request.consumer_label - 1);
  request.lines = 1;
  if (auto done = chip.ioctl(GPIO_GET_LINEHANDLE_IOCTL, &request); !done) {
    return std::unexpected(ioctl_failure("get line handle", done.error()));
  }
  // The handle is tied to the same DeviceIo as the chip.
  return platform::DeviceFd(chip.shared_io(), request.fd);
}

}  // namespace

std::expected<GpioChip, std::string> open_gpio_chip(const std::shared_ptr<platform::DeviceIo>& io,
                                                    const std::string& path) {
  auto fd = platform::open_device(io, path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error().text());
  gpiochip_info info{};
  if (auto done = fd->ioctl(GPIO_GET_CHIPINFO_IOCTL, &info); !done) {
    return std::unexpected(ioctl_failure("get chip info", done.error()));
  }
  return GpioChip{std::make_shared<platform::DeviceFd>(std::move(*fd)), bounded_text(info.name),
                  bounded_text(info.label), info.lines};
}

std::expected<std::uint32_t, std::string> parse_direction(const std::string& direction) {
  if (direction == "in") return GPIOHANDLE_REQUEST_INPUT;
  // out and high get the same flags; both start the line at default value 0 when requested.
  if (direction == "out" || direction == "high") return GPIOHANDLE_REQUEST_OUTPUT;
  if (direction == "low") return GPIOHANDLE_REQUEST_OUTPUT | GPIOHANDLE_REQUEST_ACTIVE_LOW;
  return std::unexpected("Invalid direction; use one of [in,out,low,high]");
}

std::expected<bool, std::string> read_line(const platform::DeviceFd& chip, std::uint32_t offset, std::uint32_t flags) {
  auto handle = request_line(chip, offset, flags);
  if (!handle) return std::unexpected(handle.error());
  gpiohandle_data data{};
  if (auto done = handle->ioctl(GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data); !done) {
    return std::unexpected(ioctl_failure("get line value", done.error()));
  }
  // Any nonzero value counts as high.
  return data.values[0] != 0;
}

std::expected<void, std::string> write_line(const platform::DeviceFd& chip, std::uint32_t offset, std::uint32_t flags,
                                            bool value) {
  auto handle = request_line(chip, offset, flags);
  if (!handle) return std::unexpected(handle.error());
  gpiohandle_data data{};
  data.values[0] = value ? 1 : 0;
  if (auto done = handle->ioctl(GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data); !done) {
    return std::unexpected(ioctl_failure("set line value", done.error()));
  }
  return {};
}

}  // namespace brenvo_agent::lua::periphery::gpio
