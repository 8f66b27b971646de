// Real second processes on the data database: the lock, and a writer killed
// mid-stream.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <sstream>

#include <google/protobuf/util/message_differencer.h>

#include "configdb/config_db.hpp"
#include "configdb/store_records.hpp"
#include "datadb/data_db.hpp"
#include "support/process.hpp"
#include "support/runnable.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace brenvo_agent;
using namespace brenvo_agent::test_support;
using namespace std::chrono_literals;
using google::protobuf::util::MessageDifferencer;

TEST(DataDbProcesses, SecondOpenerFailsAtOnce) {
  BRENVO_SKIP_UNLESS_RUNNABLE(BRENVO_STORE_CHILD);
  TempDir dir;
  const std::string path = dir / "agent-data.db";
  Process first({BRENVO_STORE_CHILD, "datadb-hold", path});
  ASSERT_TRUE(first.wait_for_stderr("opened", 60s)) << first.stderr_so_far();

  auto second = run_process({BRENVO_STORE_CHILD, "datadb-open", path});
  EXPECT_EQ(second.exit_status, 1);
  EXPECT_EQ(second.err, "opening\nerror: I/O Error: Resource temporarily unavailable (os error 11)\n");

  // The first one still holds the store; once it is gone the store opens again.
  first.signal(SIGKILL);
  first.wait();
  auto third = run_process({BRENVO_STORE_CHILD, "datadb-open", path});
  EXPECT_EQ(third.exit_status, 0) << third.err;
}

// Reads the child's "committed <n> <id>" lines: record number to queue id.
std::map<std::uint64_t, std::uint64_t> committed_records(const std::string& err) {
  std::map<std::uint64_t, std::uint64_t> out;
  std::istringstream lines(err);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string word;
    std::uint64_t n = 0, id = 0;
    if (fields >> word >> n >> id && word == "committed") out[n] = id;
  }
  return out;
}

TEST(StoreCrash, KilledWriterLeavesEveryCommittedRecordIntact) {
  BRENVO_SKIP_UNLESS_RUNNABLE(BRENVO_STORE_CHILD);
  TempDir dir;
  const std::string config_path = dir / "agent-config.db";
  const std::string data_path = dir / "agent-data.db";
  Process writer({BRENVO_STORE_CHILD, "stream", config_path, data_path});
  ASSERT_TRUE(writer.wait_for_stderr("committed 300 ", 60s)) << writer.stderr_so_far();
  writer.signal(SIGKILL);
  auto result = writer.wait();
  ASSERT_EQ(result.term_signal, SIGKILL);
  auto committed = committed_records(result.err);
  ASSERT_GE(committed.size(), 301u);

  auto config = configdb::ConfigDb::open(config_path);
  ASSERT_TRUE(config) << config.error().debug();
  auto data = datadb::DataDb::open(data_path);
  ASSERT_TRUE(data) << data.error().debug();

  // Every queued family decodes and is record n for the n-th entry: the queue is
  // a gap-free prefix of the stream, at least as long as what was reported.
  auto queued = (*data)->find_metrics(0);
  ASSERT_TRUE(queued) << queued.error().debug();
  ASSERT_GE(queued->ids.size(), committed.size());
  for (std::uint64_t n = 0; n < queued->ids.size(); ++n) {
    ASSERT_TRUE(MessageDifferencer::Equals(queued->families[n], streamed_family(n))) << n;
    if (n > 0) {
      ASSERT_GT(queued->ids[n], queued->ids[n - 1]);
    }
    if (committed.contains(n)) {
      ASSERT_EQ(queued->ids[n], committed[n]) << n;
    }
  }
  // Each reported file info is there; at most the one record in flight may be missing.
  for (const auto& [n, id] : committed) {
    auto info = (*config)->find_file_info(streamed_file_info(n).id());
    ASSERT_TRUE(info) << n << " " << info.error().debug();
    ASSERT_TRUE(MessageDifferencer::Equals(*info, streamed_file_info(n))) << n;
  }
  ASSERT_LE(queued->ids.size(), committed.size() + 1);

  // The id generator goes on above everything queued before the crash.
  auto next = (*data)->store_metrics({streamed_family(0)});
  ASSERT_TRUE(next);
  EXPECT_GT(next->front(), queued->ids.back());
}

}  // namespace
