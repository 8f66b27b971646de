#pragma once
// The upload of queued metrics: families that a capture could not deliver wait in
// the data database's queue; every period this task sends up to 1000 of the oldest
// with StoreMetrics and deletes exactly those the server accepted.
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "configdb/config_db.hpp"
#include "api/agent_client.hpp"
#include "datadb/data_db.hpp"
#include "runtime/clock.hpp"
#include "runtime/threads.hpp"

namespace brenvo_agent::controller::apiclient {

namespace v1 = ::brenvo::agent::v1;

inline constexpr const char* kUploadLogTarget = "brenvo_agent::controller::apiclient::run_upload_metrics";
inline constexpr std::uint16_t kUploadBatchLimit = 1000;

// Where to cut `families` so that each StoreMetricsRequest carrying `agent_id` and
// one run of them stays within `limit` encoded bytes: the end index of each run.
// A family too large on its own makes a run of its own.
std::vector<size_t> request_ends(std::span<const v1::MetricFamily> families, const std::string& agent_id,
                                 size_t limit = api::kMaxReceiveMessageLength);

// One pass: sends the oldest queued families, in as many requests as the
// server's message limit asks for, deleting each accepted request's ids; the
// first refused request ends the pass and everything from it on stays queued.
void upload_queued_metrics(const api::AgentClient& client, datadb::DataDb& data_db, const std::string& agent_id);

// Spawns the upload task: a pass at once and every `period`, each with the agent
// id of the configuration in force at that pass (the empty text without one).
void spawn_upload_metrics(api::AgentClient client, std::shared_ptr<configdb::ConfigDb> config_db,
                          std::shared_ptr<datadb::DataDb> data_db, std::chrono::milliseconds period,
                          runtime::Clock& clock, runtime::ThreadFactory& threads);

}  // namespace brenvo_agent::controller::apiclient
