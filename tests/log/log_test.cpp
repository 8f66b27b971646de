#include "log/log.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

using namespace brenvo_agent;
using log::Level;
using log::Record;

TEST(LogLines, UsualForm) {
  const std::pair<Record, std::string> cases[] = {
      {{Level::Info, "brenvo_agent", "Brenvo Agent 1.5.4+8"}, "[2024-05-01T09:30:00Z INFO  brenvo_agent] Brenvo Agent 1.5.4+8\n"},
      {{Level::Warn, "brenvo_agent", "w"}, "[2024-05-01T09:30:00Z WARN  brenvo_agent] w\n"},
      {{Level::Error, "brenvo_agent::datadb", "e"}, "[2024-05-01T09:30:00Z ERROR brenvo_agent::datadb] e\n"},
      {{Level::Trace, "brenvo_agent", "a\nb"}, "[2024-05-01T09:30:00Z TRACE brenvo_agent] a\n    b\n"},
  };
  for (const auto& [record, want] : cases) EXPECT_EQ(log::usual_line(record, "2024-05-01T09:30:00Z"), want);
}

TEST(LogLines, SystemdForm) {
  const std::pair<Record, std::string> cases[] = {
      {{Level::Info, "brenvo_agent", "Brenvo Agent 1.5.4+8"}, "[INFO] [brenvo_agent] Brenvo Agent 1.5.4+8\n"},
      {{Level::Error, "brenvo_agent::controller::download::run_downloads", "x"}, "[ERROR] [controller::download::run_downloads] x\n"},
      {{Level::Debug, "brenvo_agent::a::brenvo_agent::b", "y"}, "[DEBUG] [a::b] y\n"},
      {{Level::Warn, "brenvo_agent", "a\nb"}, "[WARN] [brenvo_agent] a\nb\n"},
  };
  for (const auto& [record, want] : cases) EXPECT_EQ(log::systemd_line(record), want);
}

TEST(LogFilter, LevelAndForeignTargets) {
  test_support::LogCapture capture(Level::Info);
  log::info("brenvo_agent", "kept {}", 1);
  log::debug("brenvo_agent", "dropped");
  log::error("grpc", "foreign records are never written");
  log::warn("brenvo_agent::configdb", "kept too");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "kept 1");
  EXPECT_EQ(records[1].target, "brenvo_agent::configdb");
}
