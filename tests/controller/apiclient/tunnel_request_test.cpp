// What handling one tunnel request costs besides its handler.
#include "controller/apiclient/tunnel_request.hpp"

#include <gtest/gtest.h>

#include "controller/apiclient/tunnel_machine.hpp"
#include "support/allocation_count.hpp"

namespace brenvo_agent::controller::apiclient {

namespace v1 = ::brenvo::agent::v1;
namespace {

using TunnelRequest = TunnelMachine;

// A 4 MiB request for a lambda the configuration lacks: the handler fails at
// once, so what is allocated besides is the request's debug text, when it is made.
TEST_F(TunnelRequest, ALargeRequestRendersItsDebugTextOnlyWhenDebugIsOn) {
  constexpr size_t kEventSize = 4 << 20;
  v1::TunnelServerToAgent request;
  request.set_id(1);
  request.mutable_run_lambda_request()->set_lambda_id("absent");
  request.mutable_run_lambda_request()->set_event_json(std::string(kEventSize, 'x'));
  const std::string agent_id = "agent-7";
  const TunnelContext context{env_, parts_->client, *parts_->config_db, *parts_->bitscope, *parts_->registry, agent_id};
  struct Case {
    log::Level level;
    bool rendered;
  } cases[] = {{log::Level::Info, false}, {log::Level::Debug, true}};
  handle_tunnel_request(context, request);  // what a first call sets up once is not counted
  for (const auto& [level, rendered] : cases) {
    SCOPED_TRACE(log::level_name(level));
    test_support::LogCapture logs(level);
    size_t allocated = 0;
    {
      test_support::AllocationCount count;
      const auto reply = handle_tunnel_request(context, request);
      allocated = count.bytes();
      ASSERT_TRUE(reply);
      EXPECT_TRUE(reply->has_error());
    }
    if (rendered) {
      EXPECT_GT(allocated, kEventSize);
      EXPECT_TRUE(logs.contains(log::Level::Debug, "Got: "));
    } else {
      EXPECT_LT(allocated, size_t{64} << 10);
      EXPECT_TRUE(logs.records().empty());
    }
  }
}

}  // namespace
}  // namespace brenvo_agent::controller::apiclient
