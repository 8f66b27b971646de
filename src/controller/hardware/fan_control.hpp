#pragma once
// Fan speed control shared by the Argon40, Sixfab and chassis fan loops: each tick
// picks a raw speed from the configured Fan and the CPU temperature, smooths it
// over the last five ticks, and hands it to the hardware only when it differs from
// the speed last handed over. Speeds are percent of full speed in 0..255; nothing
// limits them to 100.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "configdb/config_db.hpp"
#include "proto/messages.hpp"

namespace brenvo_agent::controller::hardware {

namespace v1 = brenvo::agent::v1;

// The latest five samples; pushing a sixth drops the oldest.
class SampleWindow {
 public:
  static constexpr std::size_t kSize = 5;
  void push(float sample);
  // The single-precision sum divided by the count; never asked while empty.
  float mean() const;

 private:
  std::array<float, kSize> samples_{};
  std::size_t count_ = 0;
  std::size_t next_ = 0;
};

// Kept by each loop for its whole life.
struct FanLoopState {
  SampleWindow temperature_window;
  SampleWindow speed_window;
  std::optional<std::uint8_t> last_set_speed;
};

using TemperatureReader = std::function<std::expected<float, std::string>()>;

struct ChosenSpeed {
  std::uint8_t raw = 0;
  // The window's mean, when the scheme used the temperature and it was read.
  std::optional<float> mean_temperature;
  // The scheme needed the temperature and it could not be read (raw is then 5).
  bool reading_failed = false;
};

// `fan` is null when the configuration has none. Reads the temperature only for
// FanThresholds and FanInterpolate; a reading that is NaN or infinite counts as
// failed. Every other scheme value is off.
ChosenSpeed choose_fan_speed(const v1::Fan* fan, FanLoopState& state, const TemperatureReader& read_temperature);

// The last threshold in list order whose temp_c is at most `t` gives its speed_pct,
// limited to 255; none gives 0.
std::uint8_t threshold_speed(const google::protobuf::RepeatedPtrField<v1::FanThreshold>& thresholds, float t);

// Linear between the neighbouring thresholds around `t`, in single precision,
// limited to 255; at or past the last one its speed_pct, limited to 255 as well.
std::uint8_t interpolated_speed(const google::protobuf::RepeatedPtrField<v1::FanThreshold>& thresholds, float t);

// Pushes `raw` into the speed window and gives the window's mean, truncated.
std::uint8_t smooth_fan_speed(std::uint8_t raw, FanLoopState& state);

// What differs between the fan loops.
struct FanLoop {
  std::string log_target;
  // The hardware type identifiers this loop drives, compared exactly.
  std::vector<std::string> type_ids;
  // Where the configuration names the hardware: &v1::Config::hat_type_id or
  // &v1::Config::chassis_type_id.
  const std::string& (v1::Config::*type_id)() const;
  // "fan" or "chassis fan", as the log lines name it.
  std::string device;
  // Sets the speed on the hardware, or tells why it could not.
  std::function<std::expected<void, std::string>(std::uint8_t speed)> hand_over;
};

// One tick of a fan loop.
void run_fan_tick(const FanLoop& loop, FanLoopState& state, configdb::ConfigDb& config_db,
                  const TemperatureReader& read_temperature);

}  // namespace brenvo_agent::controller::hardware
