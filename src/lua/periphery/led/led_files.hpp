#pragma once
// The sysfs files of one LED: <root>/<name>/brightness and max_brightness. Each use
// opens the file, reads or writes it once and closes it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace brenvo_agent::lua::periphery::led {

// An unsigned decimal with trailing Unicode white space, as the kernel writes it.
std::expected<std::uint32_t, std::string> parse_led_value(std::string_view content);

// A name that is empty, ".", "..", or holds "/" or a NUL byte would leave the LED's
// directory; it fails "Invalid argument (os error 22)" before any file is touched.
std::expected<std::uint32_t, std::string> read_led_value(const std::filesystem::path& root, const std::string& name,
                                                         const char* file);

std::expected<void, std::string> write_led_brightness(const std::filesystem::path& root, const std::string& name,
                                                      std::uint32_t value);

}  // namespace brenvo_agent::lua::periphery::led
