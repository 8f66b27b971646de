/*
 * Runs one lambda of the current configuration for a tunnel request. It finds the lambda by id,
 * checks its script type, parses the event, reads the script file, runs it in a new Lua state and
 * writes the result back as compact JSON. Each step's failure becomes the reply's status at once,
 * so later steps never run on bad input. The event is parsed before the script is read, so a bad
 * event costs no file read. The caller's stop request and keep_open slot pass through to run,
 * which creates the state.
 */
#include "controller/apiclient/handlers/run_lambda_request.hpp"

#include <nlohmann/json.hpp>

#include "controller/apiclient/handlers/config_db_status.hpp"
#include "controller/file/file_path.hpp"
#include "controller/lambda/lambda_state.hpp"
#include "controller/lambda/runner.hpp"
#include "controller/lambda/script_file.hpp"
#include "lua/json.hpp"

namespace brenvo_agent::controller::apiclient::handlers {
namespace {

namespace v1 = brenvo::agent::v1;
constexpr std::string_view kLuaType = "text/x-lua";

// A missing file is NotFound and a refused read PermissionDenied, as gRPC maps
// I/O errors; every other failure is Unknown.
api::Status status_from_script_error(const lambda::ScriptFileError& error) {
  // os_code holds an errno value. For example, a script file removed after download gives ENOENT,
  // which becomes NotFound.
  switch (error.os_code) {
    case ENOENT:
      return api::Status(api::Code::NotFound, error.text);
    case EACCES:
    case EPERM:
      return api::Status(api::Code::PermissionDenied, error.text);
    default:
      return api::Status(api::Code::Unknown, error.text);
  }
}

std::expected<nlohmann::json, api::Status> parse_event(const std::string& text) {
  // A parse error becomes Internal with the library's message. The event may be any JSON value,
  // not only an object.
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(api::Status(api::Code::Internal, e.what()));
  }
}

std::expected<v1::Lambda, api::Status> find_lambda(configdb::ConfigDb& config_db, const std::string& id) {
  auto config = config_db.find_current_config();
  if (!config) return std::unexpected(status_from_config_db_error(config.error()));
  // The first lambda with a matching id is used; later duplicates are never reached.
  for (const auto& lambda : (*config)->lambdas()) {
    if (lambda.id() == id) return lambda;
  }
  return std::unexpected(api::Status(api::Code::NotFound, "No such lambda in config"));
}

std::expected<std::string, api::Status> read_lambda_script(const platform::AgentEnv& env, configdb::ConfigDb& config_db,
                                                      const v1::Lambda& lambda) {
  auto info = config_db.find_file_info(lambda.script_file_id());
  // Any failed lookup of the script's FileInfo is reported as a missing script.
  if (!info) return std::unexpected(api::Status(api::Code::InvalidArgument, "A script is required"));
  // The path is built from env.paths and the FileInfo's id; an id that is refused fails as
  // InvalidArgument with the path error's text.
  auto path = file::file_path(env.paths, info->id());
  if (!path) return std::unexpected(api::Status(api::Code::InvalidArgument, path.error()));
  // The same bounded, length-checked read as the lambda loop: a script larger than
  // a Lua state may hold is refused unread.
  auto script = lambda::read_script_file(*path, *info);
  if (!script) return std::unexpected(status_from_script_error(script.error()));
  return std::move(*script);
}

std::expected<nlohmann::json, api::Status> run(const platform::AgentEnv& env, const std::string& script,
                                          nlohmann::json event, std::shared_ptr<lua::StopRequest> stop,
                                          std::optional<lua::State>* keep_open) {
  // Each run gets its own Lua state, with the device bindings for this environment.
  auto state = lambda::new_lambda_state(lua::periphery::Devices::on(env.devices, env.paths), std::move(stop));
  if (!state) return std::unexpected(api::Status(api::Code::Internal, state.error().text));
  auto result = lambda::run_lambda(state->get(), script, std::move(event), nlohmann::json::object());
  // The state is handed over before the result is checked, so the caller still closes it when the
  // script failed. Without keep_open, it is closed when `state` goes at the end of this call.
  if (keep_open) keep_open->emplace(std::move(*state));
  if (!result) return std::unexpected(api::Status(api::Code::Internal, result.error().text));
  return std::move(*result);
}

}  // namespace

std::expected<v1::RunLambdaResponse, api::Status> handle_run_lambda_request(const platform::AgentEnv& env,
                                                                      configdb::ConfigDb& config_db,
                                                                      const v1::RunLambdaRequest& request,
                                                                      std::shared_ptr<lua::StopRequest> stop,
                                                                      std::optional<lua::State>* keep_open) {
  auto lambda = find_lambda(config_db, request.lambda_id());
  if (!lambda) return std::unexpected(lambda.error());
  if (lambda->script_content_type() != kLuaType) {
    return std::unexpected(
        api::Status(api::Code::InvalidArgument, "Unsupported lambda script content type; expected: text/x-lua"));
  }
  auto event = parse_event(request.event_json());
  if (!event) return std::unexpected(event.error());
  auto script = read_lambda_script(env, config_db, *lambda);
  if (!script) return std::unexpected(script.error());
  auto result = run(env, *script, std::move(*event), std::move(stop), keep_open);
  if (!result) return std::unexpected(result.error());
  v1::RunLambdaResponse response;
  // dump throws on strings that are not valid UTF-8, which a script can return; that case is
  // answered as InvalidArgument.
  try {
    response.set_json(result->dump());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(api::Status(api::Code::InvalidArgument, e.what()));
  }
  // The result was bounded as it was written (lua/json.hpp); written again here, a
  // number can take a few bytes more (1234567890123456.8 as 1.2345678901234568e+15).
  if (response.json().size() > lua::kJsonTextLimit) {
    return std::unexpected(api::Status(api::Code::InvalidArgument, lua::json_too_large_text()));
  }
  return response;
}

}  // namespace brenvo_agent::controller::apiclient::handlers
