#pragma once
// The event loop of one lambda trigger type. Its script evaluates to a table with
// "init" and "run": init(context, params) runs once, then `run` is resumed as a
// coroutine with (context, params), and every table it yields (or finally returns)
// is an event for each lambda of the trigger type, run one after the other in the
// same Lua state with (event, context).
#include <expected>
#include <memory>
#include <string>

#include "configdb/config_db.hpp"
#include "controller/lambda/configured.hpp"
#include "lua/periphery/devices/devices.hpp"
#include "lua/stop_request.hpp"
#include "platform/paths.hpp"
#include "proto/messages.hpp"

namespace brenvo_agent::controller::lambda::run_event_loop {

namespace v1 = brenvo::agent::v1;

// Runs until something fails and returns that failure's text, or until the
// current configuration, asked before each event is delivered, no longer names
// the trigger type or names another script file for it, or `stop` (the stop
// request of the loop's Lua state) was made: then it returns that change (never
// Change::None). A stop ends a lambda or the trigger script where it is, even one
// that never returns or waits: a lambda so ended is logged once ("A running
// lambda was stopped: ..."), the trigger script's end is the loop's. A failing
// lambda is logged ("Failed running lambda: ...") and does not end the loop. The
// lambdas are those of `config`; their FileInfo records and files are read again
// for every event.
std::expected<Change, std::string> handle(std::shared_ptr<configdb::ConfigDb> config_db, const platform::Paths& paths,
                                          const lua::periphery::Devices& devices, v1::Config config,
                                          v1::LambdaTriggerType trigger_type, std::string script_file_id,
                                          std::shared_ptr<lua::StopRequest> stop = nullptr);

}  // namespace brenvo_agent::controller::lambda::run_event_loop
