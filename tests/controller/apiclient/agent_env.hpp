/*
 * Gives each test a private settings root and controlled API variables. The constructor first
 * saves API_URL, API_KEY and BRENVO_AGENT_TEST_ROOT. It then creates etc/brenvo under a temp dir,
 * points the root variable at it, and clears the URL and key. The destructor puts the saved values
 * back. setenv changes the whole process, so only one AgentEnv should be live at a time.
 */
#pragma once
// The settings the API client sees in a test: a private settings root (through
// BRENVO_AGENT_TEST_ROOT) and the API_URL/API_KEY variables, restored afterwards.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace brenvo_agent::controller::apiclient {

class AgentEnv {
 public:
  AgentEnv() {
    for (const char* name : {"API_URL", "API_KEY", "BRENVO_AGENT_TEST_ROOT"}) {
      const char* value = std::getenv(name);
      // An absent variable is saved as nullopt, so the destructor unsets it rather than setting it
      // empty.
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    // Made up front so write_settings can open the file in a directory that exists.
    std::filesystem::create_directories(root_.path() / "etc/brenvo");
    ::setenv("BRENVO_AGENT_TEST_ROOT", root_.path().c_str(), 1);
    ::unsetenv("API_URL");
    ::unsetenv("API_KEY");
  }
  ~AgentEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  // Copying is deleted so that only one destructor restores the saved variables.
  AgentEnv(const AgentEnv&) = delete;
  AgentEnv& operator=(const AgentEnv&) = delete;

  void set_url(const std::string& url) { ::setenv("API_URL", url.c_str(), 1); }
  void set_key(const std::string& key) { ::setenv("API_KEY", key.c_str(), 1); }
  void unset_key() { ::unsetenv("API_KEY"); }
  // Writes the settings file (TOML).
  void write_settings(const std::string& toml) {
    // trunc replaces any earlier settings. The temporary stream flushes and closes at the end of
    // the statement.
    std::ofstream(root_.path() / "etc/brenvo/agent.toml", std::ios::trunc) << toml;
  }
  const std::filesystem::path& root() const { return root_.path(); }

 private:
  test_support::TempDir root_;
  // The values seen at construction, keyed by variable name.
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace brenvo_agent::controller::apiclient
