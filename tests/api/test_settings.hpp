#pragma once
// The settings the API client sees in a test: a settings file under a private
// root and API_URL/API_KEY variables the test sets, never the process's own.
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "settings/settings.hpp"
#include "support/temp_dir.hpp"

namespace brenvo_agent::api {

class TestSettings {
 public:
  TestSettings() { std::filesystem::create_directories(root_.path() / "etc/brenvo"); }
  TestSettings(const TestSettings&) = delete;
  TestSettings& operator=(const TestSettings&) = delete;

  void set_url(const std::string& url) { set("API_URL", url); }
  void set_key(const std::string& key) { set("API_KEY", key); }
  // Writes the settings file (TOML).
  void write_settings(const std::string& toml) {
    std::ofstream(root_.path() / "etc/brenvo/agent.toml", std::ios::trunc) << toml;
  }

  // Reads this object's file and variables; it must not outlive this object.
  settings::SettingsSource source() const {
    return settings::SettingsSource{(root_.path() / "etc/brenvo/agent").string(),
                                    [this](const std::string& name) { return get(name); }};
  }

 private:
  void set(const std::string& name, const std::string& value) {
    std::lock_guard lock(mutex_);
    variables_[name] = value;
  }
  // Clients may read from several threads at once.
  std::optional<std::string> get(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto found = variables_.find(name);
    return found == variables_.end() ? std::nullopt : std::optional<std::string>(found->second);
  }

  test_support::TempDir root_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> variables_;
};

}  // namespace brenvo_agent::api
