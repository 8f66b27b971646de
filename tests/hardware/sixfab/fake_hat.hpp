#pragma once
// A UPS HAT behind a fake bus, for single-threaded tests: each request it sees on
// the bus is answered at once with a well-formed response queued for reading.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "hardware/sixfab/hat_frames.hpp"
#include "support/fake_i2c_bus.hpp"

namespace brenvo_agent::hardware::sixfab::test {

class FakeHat {
 public:
  explicit FakeHat(std::shared_ptr<test_support::FakeI2cBus> bus) : bus_(std::move(bus)) {
    bus_->on_request = [this](int, const std::string& entry) { answer(entry); };
  }
  ~FakeHat() { bus_->on_request = nullptr; }
  FakeHat(const FakeHat&) = delete;
  FakeHat& operator=(const FakeHat&) = delete;

  // The data each reading answers with; a reading not listed gets no answer (its
  // response reads as 0xFF bytes).
  std::map<std::uint8_t, Bytes> data;
  // The status byte of the settings' replies.
  std::uint8_t status = 0;
  // Settings whose replies are garbage.
  std::vector<std::uint8_t> refused_settings;

  // The command of every reading request seen, in order.
  std::vector<std::uint8_t> readings_asked;
  // The command and data byte of every setting request seen, in order.
  std::vector<std::pair<std::uint8_t, std::uint8_t>> settings;

  void set_reading(std::uint8_t command, std::uint32_t value) {
    data[command] = {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                     static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  }

 private:
  static Bytes numbers_in(const std::string& entry) {
    std::istringstream in(entry.substr(entry.find('[') + 1));
    Bytes bytes;
    for (unsigned value; in >> value;) bytes.push_back(static_cast<std::uint8_t>(value));
    return bytes;
  }

  void queue(const Bytes& bytes) { bus_->replies.insert(bus_->replies.end(), bytes.begin(), bytes.end()); }

  void answer(const std::string& entry) {
    if (entry.starts_with("block-write 0x01 [")) {
      const auto request = numbers_in(entry);
      readings_asked.push_back(request.at(1));
      if (auto found = data.find(request.at(1)); found != data.end()) queue(response(found->second, {}, request[1]));
    } else if (entry.starts_with("write [")) {
      const auto request = numbers_in(entry);
      settings.emplace_back(request.at(1), request.at(5));
      const bool refused = std::find(refused_settings.begin(), refused_settings.end(), request[1]) != refused_settings.end();
      queue(refused ? Bytes(8, 0xFF) : status_reply(status, request[1]));
    }
  }

  std::shared_ptr<test_support::FakeI2cBus> bus_;
};

}  // namespace brenvo_agent::hardware::sixfab::test
