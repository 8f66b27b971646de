/*
 * Installs log handlers in gRPC and protobuf that discard every record, so neither library writes
 * anything of its own.
 */
#include "main/library_logs.hpp"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include <string>

namespace brenvo_agent {
namespace {

void drop_grpc_record(gpr_log_func_args*) {}
void drop_protobuf_record(google::protobuf::LogLevel, const char*, int, const std::string&) {}

}  // namespace

void silence_library_logs() {
  gpr_set_log_function(drop_grpc_record);
  google::protobuf::SetLogHandler(drop_protobuf_record);
}

}  // namespace brenvo_agent
