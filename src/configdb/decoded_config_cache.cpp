/*
 * Decodes stored configurations through a two-entry cache held under one mutex, so repeated reads
 * of unchanged bytes return the same shared copy.
 */
#include "configdb/decoded_config_cache.hpp"

#include <utility>

#include "configdb/bucket_io.hpp"

namespace brenvo_agent::configdb {

Result<brenvo::agent::v1::Config> decode_config(std::string_view bytes) {
  return bucket_io::decode<brenvo::agent::v1::Config>(bytes);
}

DecodedConfigCache::DecodedConfigCache(ConfigDecoder decode) : decode_(std::move(decode)) {}

Result<SharedConfig> DecodedConfigCache::get(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (entries_[0].config && entries_[0].bytes == bytes) return entries_[0].config;
  // A hit on the older entry swaps it to the front, so the latest read stays first.
  if (entries_[1].config && entries_[1].bytes == bytes) {
    std::swap(entries_[0], entries_[1]);
    return entries_[0].config;
  }
  auto decoded = decode_(bytes);
  if (!decoded) return std::unexpected(decoded.error());
  // The new entry overwrites the older slot and the swap moves it to the front, so what was second
  // is evicted.
  entries_[1] = Entry{std::string(bytes), std::make_shared<const brenvo::agent::v1::Config>(std::move(*decoded))};
  std::swap(entries_[0], entries_[1]);
  return entries_[0].config;
}

}  // namespace brenvo_agent::configdb
