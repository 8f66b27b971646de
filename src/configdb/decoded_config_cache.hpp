#pragma once
// Decoded configurations shared between the loops that read them. Every loop reads
// the configuration in force at each tick; decoding a large one that often costs
// CPU, and each thread's copy stays in its own malloc arena. So one immutable
// decoded copy is kept per stored form, keyed by its bytes: unchanged bytes give
// the copy decoded before, changed bytes are decoded once more.
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "configdb/result.hpp"
#include "proto/messages.hpp"

namespace brenvo_agent::configdb {

using SharedConfig = std::shared_ptr<const brenvo::agent::v1::Config>;
using ConfigDecoder = std::function<Result<brenvo::agent::v1::Config>(std::string_view bytes)>;

// A stored configuration's bytes as a Config; IncompatibleValue when they do not
// decode.
Result<brenvo::agent::v1::Config> decode_config(std::string_view bytes);

class DecodedConfigCache {
 public:
  explicit DecodedConfigCache(ConfigDecoder decode = decode_config);

  // The configuration stored as `bytes`. Safe from any thread; threads asking for
  // the same new bytes at once decode them once.
  Result<SharedConfig> get(std::string_view bytes);

 private:
  struct Entry {
    std::string bytes;
    SharedConfig config;
  };

  std::mutex mutex_;
  ConfigDecoder decode_;
  // The two most recently read, the latest first: the configuration in force and
  // the desired one differ while a change is rolled out.
  std::array<Entry, 2> entries_;
};

}  // namespace brenvo_agent::configdb
