#pragma once
// A bare HTTP/2 server on 127.0.0.1 for what a gRPC server cannot be made to do:
// it answers every stream with response headers (status 200, the gRPC content
// type) and then ends the response with an empty DATA frame carrying END_STREAM,
// without trailers, as a proxy that drops them would. It never reads what the
// client sends on a stream; it only counts the streams opened. Optionally it
// gives streams no flow-control window, so a client's message can never leave.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace brenvo_agent::test_support {

class BareHttp2Server {
 public:
  explicit BareHttp2Server(bool grant_window = true);
  ~BareHttp2Server();
  BareHttp2Server(const BareHttp2Server&) = delete;
  BareHttp2Server& operator=(const BareHttp2Server&) = delete;

  // "http://127.0.0.1:<port>".
  std::string url() const;
  // Waits until `count` streams have been opened, over all connections.
  bool wait_for_streams(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

 private:
  void serve();
  void opened_stream();

  const bool grant_window_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  size_t streams_ = 0;
  std::jthread thread_;  // last: stopped before the rest goes
};

}  // namespace brenvo_agent::test_support
