// A second agent-like process for the store tests: it holds or opens a store, or
// streams writes into both stores until it is killed.
//
//   store_child configdb-hold <file>   open, report "opened", wait to be killed
//   store_child configdb-open <file>   report "opening", open, report "opened", exit 0
//   store_child datadb-hold <dir>      likewise for the data db
//   store_child datadb-open <dir>
//   store_child stream <file> <dir>    record n: one family and one file info, then
//                                      "committed <n> <queue id>"; for ever
#include <unistd.h>

#include <cstdio>
#include <string>

#include "configdb/config_db.hpp"
#include "configdb/store_records.hpp"
#include "datadb/data_db.hpp"

using namespace brenvo_agent;

namespace {

void report(const std::string& line) {
  std::string text = line + "\n";
  (void)::write(STDERR_FILENO, text.data(), text.size());
}

[[noreturn]] void wait_for_kill() {
  while (true) ::pause();
}

template <typename Db>
int hold_or_open(const Db& db, bool hold) {
  if (!db) {
    report("error: " + db.error().to_string());
    return 1;
  }
  report("opened");
  if (hold) wait_for_kill();
  return 0;
}

int stream(const std::string& config_path, const std::string& data_path) {
  auto config = configdb::ConfigDb::open(config_path);
  auto data = datadb::DataDb::open(data_path);
  if (!config || !data) {
    report("error: cannot open the stores");
    return 1;
  }
  for (std::uint64_t n = 0;; ++n) {
    auto ids = (*data)->store_metrics({test_support::streamed_family(n)});
    auto stored = (*config)->store_file_info(test_support::streamed_file_info(n));
    if (!ids || !stored) {
      report("error: write failed");
      return 1;
    }
    report("committed " + std::to_string(n) + " " + std::to_string(ids->front()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string command = argv[1];
  const std::string path = argv[2];
  if (command == "stream" && argc == 4) return stream(path, argv[3]);
  if (command.starts_with("configdb-")) {
    if (command == "configdb-open") report("opening");
    return hold_or_open(configdb::ConfigDb::open(path), command == "configdb-hold");
  }
  if (command.starts_with("datadb-")) {
    if (command == "datadb-open") report("opening");
    return hold_or_open(datadb::DataDb::open(path), command == "datadb-hold");
  }
  return 2;
}
