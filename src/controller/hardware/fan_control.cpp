/*
 * Chooses and applies a fan speed on each fan-loop tick. run_fan_tick goes on only when the
 * configuration names one of the loop's types. choose_fan_speed turns the scheme and a windowed
 * mean temperature into a raw speed, smooth_fan_speed averages it with recent raws, and the result
 * is sent only when it differs from the last speed set. FanLoopState carries both windows and that
 * speed between ticks.
 */
#include "controller/hardware/fan_control.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "configdb/current_config.hpp"
#include "log/log.hpp"

namespace brenvo_agent::controller::hardware {
namespace {

constexpr std::uint8_t kSpeedWhenUnread = 5;
constexpr std::uint8_t kSpeedOn = 100;

// Truncates toward zero into 0..255; NaN gives 0.
std::uint8_t saturated_speed(float value) {
  if (!(value > 0.0f)) return 0;
  if (value >= 255.0f) return 255;
  return static_cast<std::uint8_t>(value);
}

// A configured speed above what the speed byte holds runs the fan at full, never
// wrapped round to a slow or stopped fan.
std::uint8_t clamped_speed(std::uint32_t speed_pct) { return static_cast<std::uint8_t>(std::min(speed_pct, 255u)); }

std::optional<float> read_finite(const TemperatureReader& read_temperature) {
  auto reading = read_temperature();
  if (!reading || !std::isfinite(*reading)) return std::nullopt;
  return *reading;
}

}  // namespace

void SampleWindow::push(float sample) {
  samples_[next_] = sample;
  next_ = (next_ + 1) % kSize;
  // count_ grows to kSize and stays there; once full, next_ wraps and overwrites the oldest
  // sample.
  count_ = std::min(count_ + 1, kSize);
}

float SampleWindow::mean() const {
  float sum = 0.0f;
  // Both callers here push before calling mean, so count_ is at least 1 and only pushed slots are
  // summed.
  for (std::size_t i = 0; i < count_; ++i) sum += samples_[i];
  return sum / static_cast<float>(count_);
}

std::uint8_t threshold_speed(const google::protobuf::RepeatedPtrField<v1::FanThreshold>& thresholds, float t) {
  // Walking from the end picks the last entry whose temp_c is at or below t. With entries at 40
  // and 60 °C and t = 55, the 40 °C speed wins; t below every entry gives 0.
  for (auto it = thresholds.rbegin(); it != thresholds.rend(); ++it) {
    if (it->temp_c() <= t) return clamped_speed(it->speed_pct());
  }
  return 0;
}

std::uint8_t interpolated_speed(const google::protobuf::RepeatedPtrField<v1::FanThreshold>& thresholds, float t) {
  const int n = thresholds.size();
  if (n == 0) return 0;
  if (t >= thresholds[n - 1].temp_c()) return clamped_speed(thresholds[n - 1].speed_pct());
  for (int j = n - 2; j >= 0; --j) {
    const auto& low = thresholds[j];
    const auto& high = thresholds[j + 1];
    if (!(t >= low.temp_c())) continue;
    // An open-ended last threshold holds the speed of the one below it.
    if (high.temp_c() == std::numeric_limits<float>::max()) return clamped_speed(low.speed_pct());
    // With 40 °C at 30% and 60 °C at 70%, t = 50 gives fraction 0.5 and a speed of 30 + 0.5 × 40 =
    // 50%.
    const float fraction = (t - low.temp_c()) / (high.temp_c() - low.temp_c());
    // Signed 64-bit, so a speed that falls between thresholds gives a negative difference instead
    // of wrapping.
    const auto difference = static_cast<std::int64_t>(high.speed_pct()) - static_cast<std::int64_t>(low.speed_pct());
    const float scaled = fraction * static_cast<float>(difference);
    return saturated_speed(scaled + static_cast<float>(low.speed_pct()));
  }
  // t below the first threshold, or NaN, reaches here and gives 0.
  return 0;
}

ChosenSpeed choose_fan_speed(const v1::Fan* fan, FanLoopState& state, const TemperatureReader& read_temperature) {
  if (!fan) return {};
  switch (fan->scheme()) {
    case v1::FanOn:
      return {.raw = kSpeedOn, .mean_temperature = std::nullopt};
    case v1::FanThresholds:
    case v1::FanInterpolate:
      break;
    default:
      return {};
  }
  const auto reading = read_finite(read_temperature);
  // A failed or non-finite reading is never pushed, so it cannot skew the mean.
  if (!reading) return {.raw = kSpeedWhenUnread, .mean_temperature = std::nullopt, .reading_failed = true};
  state.temperature_window.push(*reading);
  const float t = state.temperature_window.mean();
  const std::uint8_t raw = fan->scheme() == v1::FanThresholds ? threshold_speed(fan->thresholds(), t)
                                                              : interpolated_speed(fan->thresholds(), t);
  return {.raw = raw, .mean_temperature = t};
}

std::uint8_t smooth_fan_speed(std::uint8_t raw, FanLoopState& state) {
  state.speed_window.push(static_cast<float>(raw));
  // With raws 100, 100 and 0 in the window, the mean of 66.7 truncates to 66.
  return saturated_speed(state.speed_window.mean());
}

void run_fan_tick(const FanLoop& loop, FanLoopState& state, configdb::ConfigDb& config_db,
                  const TemperatureReader& read_temperature) {
  auto config = configdb::current_config_or_none(config_db, loop.log_target, configdb::ErrorForm::Text);
  if (!config) return;
  const v1::Config& current = *config;
  const std::string& type_id = (current.*loop.type_id)();
  // A configuration naming other hardware leaves the fan and the state untouched.
  if (std::find(loop.type_ids.begin(), loop.type_ids.end(), type_id) == loop.type_ids.end()) return;
  const auto chosen = choose_fan_speed(current.has_fan() ? &current.fan() : nullptr, state, read_temperature);
  if (chosen.reading_failed) {
    log::warn(loop.log_target, "Setting {} speed to {}% after failing to read system temp", loop.device,
              unsigned{kSpeedWhenUnread});
  }
  const std::uint8_t speed = smooth_fan_speed(chosen.raw, state);
  // An unchanged speed is not sent again, so the hardware sees only changes.
  if (state.last_set_speed == speed) return;
  if (chosen.mean_temperature) {
    log::debug(loop.log_target, "Setting {} speed to {}% for mean system temp {:.1f}°C", loop.device, unsigned{speed},
               *chosen.mean_temperature);
  } else {
    log::debug(loop.log_target, "Setting fan speed to {}%", unsigned{speed});
  }
  if (auto handed = loop.hand_over(speed); !handed) {
    log::error(loop.log_target, "Failed setting fan speed: {}", handed.error());
    return;
  }
  // Updated only after a successful hand-over, so a speed that failed is tried again on the next
  // tick.
  state.last_set_speed = speed;
}

}  // namespace brenvo_agent::controller::hardware
