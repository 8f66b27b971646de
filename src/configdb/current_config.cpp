/*
 * Loads the current configuration for a periodic pass and turns any failure into null; NotFound
 * only means none is stored yet, so only the other kinds are logged.
 */
#include "configdb/current_config.hpp"

#include "log/log.hpp"

namespace brenvo_agent::configdb {

SharedConfig current_config_or_none(ConfigDb& config_db, std::string_view log_target, ErrorForm form) {
  auto config = config_db.find_current_config();
  if (config) return *config;
  if (config.error().kind != ConfigDbError::Kind::NotFound) {
    log::error(log_target, "Failed loading current config: {}",
               form == ErrorForm::Debug ? config.error().debug() : config.error().to_string());
  }
  return nullptr;
}

}  // namespace brenvo_agent::configdb
