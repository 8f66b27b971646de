/*
 * Sends the metric families queued in the data database to the server and deletes those the server
 * accepted. request_ends splits one batch into runs that fit the message limit,
 * upload_queued_metrics sends them in order through send_run, and the first refused run ends the
 * pass. The periodic task reads the agent id again before each pass and keeps the last one it read
 * across passes.
 */
#include "controller/apiclient/upload_metrics.hpp"

#include "controller/controller.hpp"
#include "log/log.hpp"
#include "proto/codec.hpp"

namespace brenvo_agent::controller::apiclient {

namespace v1 = ::brenvo::agent::v1;
namespace {

// The bytes a length-delimited field of `length` bytes takes: tag, length, content.
size_t field_size(size_t length) {
  size_t varint = 1;
  // One varint byte per 7 bits of the length: a length of 300 is 300 ≥ 128, then 2, so 2 bytes,
  // and the field takes 1 + 2 + 300 = 303.
  for (size_t rest = length; rest >= 0x80; rest >>= 7) ++varint;
  return 1 + varint + length;
}

// Sends one run and deletes its ids once accepted; false when the server refused it.
bool send_run(const api::AgentClient& client, datadb::DataDb& data_db, const std::string& agent_id,
              std::span<v1::MetricFamily> families, std::span<const std::uint64_t> ids) {
  v1::StoreMetricsRequest request;
  request.set_agent_id(agent_id);
  request.mutable_metric_families()->Reserve(static_cast<int>(families.size()));
  // The families are moved out of the queued batch, so each run is sent once and its entries are
  // not used again.
  for (auto& family : families) request.mutable_metric_families()->Add(std::move(family));
  if (auto sent = client.store_metrics(request); !sent) {
    log::error(kUploadLogTarget, "Failed uploading metrics: {}", sent.error().to_string());
    return false;
  }
  log::debug(kUploadLogTarget, "Uploaded {} previously stored metrics", families.size());
  // A failed delete still counts as sent: the pass goes on with the next run.
  if (auto deleted = data_db.delete_metrics_by_id(ids); !deleted) {
    log::error(kUploadLogTarget, "Failed deleting metrics: {}", deleted.error().debug());
  }
  return true;
}

// The agent id of the configuration in force now: empty while none is current;
// `last` when the configuration cannot be read this time, so a passing failure
// never sends the queue under another id.
std::string current_agent_id(configdb::ConfigDb& config_db, const std::string& last) {
  auto config = config_db.find_current_config();
  if (config) return (*config)->agent_id();
  // Only NotFound clears the id; any other error keeps `last`.
  if (config.error().kind == configdb::ConfigDbError::Kind::NotFound) return {};
  return last;
}

}  // namespace

std::vector<size_t> request_ends(std::span<const v1::MetricFamily> families, const std::string& agent_id, size_t limit) {
  // An empty id adds nothing, since protobuf does not encode an empty string field.
  const size_t fixed = agent_id.empty() ? 0 : field_size(agent_id.size());
  std::vector<size_t> ends;
  size_t size = fixed;
  size_t in_run = 0;
  for (size_t i = 0; i < families.size(); ++i) {
    const size_t one = field_size(proto::encoded_len(families[i]));
    // in_run > 0 lets a family larger than `limit` start a run of its own. With limit 100 and
    // fields of 60 and 60 bytes, ends are {1, 2}.
    if (in_run > 0 && size + one > limit) {
      ends.push_back(i);
      size = fixed;
      in_run = 0;
    }
    size += one;
    ++in_run;
  }
  // An empty batch gives no ends, so no request is sent.
  if (!families.empty()) ends.push_back(families.size());
  return ends;
}

void upload_queued_metrics(const api::AgentClient& client, datadb::DataDb& data_db, const std::string& agent_id) {
  auto queued = data_db.find_metrics(kUploadBatchLimit);
  if (!queued) {
    log::error(kUploadLogTarget, "Failed checking for queued metrics: {}", queued.error().to_string());
    return;
  }
  auto& families = queued->families;
  const auto& ids = queued->ids;
  size_t begin = 0;
  for (const size_t end : request_ends(families, agent_id)) {
    // ids and families share their indices, so the same subspan of each gives a run's ids.
    const auto run = std::span(families).subspan(begin, end - begin);
    if (!send_run(client, data_db, agent_id, run, std::span(ids).subspan(begin, end - begin))) return;
    begin = end;
  }
}

void spawn_upload_metrics(api::AgentClient client, std::shared_ptr<configdb::ConfigDb> config_db,
                          std::shared_ptr<datadb::DataDb> data_db, std::chrono::milliseconds period,
                          runtime::Clock& clock, runtime::ThreadFactory& threads) {
  // The shared string keeps the id from the previous pass, which current_agent_id falls back to.
  auto agent_id = std::make_shared<std::string>();
  spawn_periodic(
      kUploadLogTarget, period,
      [client = std::move(client), config_db = std::move(config_db), data_db = std::move(data_db), agent_id] {
        *agent_id = current_agent_id(*config_db, *agent_id);
        upload_queued_metrics(client, *data_db, *agent_id);
      },
      clock, threads);
}

}  // namespace brenvo_agent::controller::apiclient
