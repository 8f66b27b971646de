/*
 * A loopback HTTP/2 server built by hand on raw sockets and poll, with one background thread. The
 * constructor binds, starts serve(), and the destructor stops it through an eventfd. serve() keeps
 * one buffer per client, removes the client preface, cuts the rest into whole frames and answers
 * them. Each new client stream bumps a counter under a mutex, and wait_for_streams() waits on that
 * counter. The stream count is the only state shared with the test thread.
 */
#include "support/bare_http2_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <list>
#include <string_view>

#include <gtest/gtest.h>

namespace brenvo_agent::test_support {
namespace {

// Sent once by every client before its first frame. Only its length is used below, to skip it.
constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Every frame starts with a 24-bit length, a type byte, a flags byte and a 31-bit stream id.
constexpr size_t kFrameHeader = 9;

enum FrameType : uint8_t { kData = 0, kHeaders = 1, kSettings = 4, kPing = 6 };
enum Flag : uint8_t { kAck = 0x1, kEndStream = 0x1, kEndHeaders = 0x4 };

// Builds one frame. Only the low 24 bits of the length are written, big-endian; for example, a
// 6-byte payload gives the length bytes 00 00 06.
std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string out;
  const size_t length = payload.size();
  out += static_cast<char>(length >> 16);
  out += static_cast<char>(length >> 8);
  out += static_cast<char>(length);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(stream >> shift);
  out += payload;
  return out;
}

// ":status: 200" from the static table, then "content-type: application/grpc" as
// a literal without indexing, so the client's header table never changes.
std::string response_headers() {
  std::string block = "\x88";
  block += '\x00';
  block += static_cast<char>(12);
  block += "content-type";
  block += static_cast<char>(16);
  block += "application/grpc";
  return block;
}

// SETTINGS_INITIAL_WINDOW_SIZE (4) of 0: no DATA may be sent on any stream.
std::string no_stream_window() { return std::string("\x00\x04\x00\x00\x00\x00", 6); }

// buffer holds the bytes read but not yet parsed. last_stream is the highest stream already
// answered, so a later HEADERS on the same stream is never counted again.
struct Connection {
  int fd;
  std::string buffer;
  bool preface_seen = false;
  uint32_t last_stream = 0;
};

// MSG_NOSIGNAL turns a write to a closed client into an error instead of SIGPIPE. On any error the
// rest is dropped.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

uint32_t read_u24(std::string_view bytes) {
  return static_cast<uint32_t>(static_cast<uint8_t>(bytes[0])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[1])) << 8 | static_cast<uint8_t>(bytes[2]);
}

// The top bit is reserved and is masked off.
uint32_t read_stream_id(std::string_view bytes) {
  uint32_t id = 0;
  for (size_t i = 0; i < 4; ++i) id = id << 8 | static_cast<uint8_t>(bytes[i]);
  return id & 0x7FFFFFFF;
}

}  // namespace

// The address is zeroed, so port 0 lets the kernel choose a free port, and getsockname reads it
// back. The thread starts last, once port_ and the descriptors are set.
BareHttp2Server::BareHttp2Server(bool grant_window) : grant_window_(grant_window) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
  EXPECT_EQ(::listen(listen_fd_, 8), 0);
  EXPECT_EQ(::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
  port_ = ntohs(address.sin_port);
  thread_ = std::jthread([this] { serve(); });
}

// The eventfd write wakes serve()'s poll. The join comes before the descriptors close, so the
// thread never polls a closed descriptor.
BareHttp2Server::~BareHttp2Server() {
  const uint64_t one = 1;
  EXPECT_EQ(::write(stop_fd_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
}

std::string BareHttp2Server::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Returns false if `count` is not reached within `timeout`.
bool BareHttp2Server::wait_for_streams(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return streams_ >= count; });
}

void BareHttp2Server::opened_stream() {
  std::lock_guard lock(mutex_);
  ++streams_;
  changed_.notify_all();
}

// One thread serves every connection: it answers the client's settings and pings
// and each new stream; every other frame is ignored.
void BareHttp2Server::serve() {
  std::list<Connection> connections;
  // SETTINGS and PING are acknowledged; a PING echoes its payload. A HEADERS frame on an odd
  // (client) stream id above the last seen one opens a stream. It is counted, then answered with
  // headers and an empty END_STREAM DATA frame, and no trailers.
  auto handle = [&](Connection& c, uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
    if (type == kSettings && !(flags & kAck)) send_all(c.fd, frame(kSettings, kAck, 0, {}));
    if (type == kPing && !(flags & kAck)) send_all(c.fd, frame(kPing, kAck, 0, payload));
    if (type == kHeaders && stream % 2 == 1 && stream > c.last_stream) {
      c.last_stream = stream;
      opened_stream();
      send_all(c.fd, frame(kHeaders, kEndHeaders, stream, response_headers()));
      send_all(c.fd, frame(kData, kEndStream, stream, {}));
    }
  };
  // Frames are handled only once complete; a partial frame stays buffered. For example, a header
  // declaring length 8 waits until 17 bytes are buffered.
  auto take_frames = [&](Connection& c) {
    if (!c.preface_seen) {
      if (c.buffer.size() < kClientPreface.size()) return;
      c.preface_seen = true;
      c.buffer.erase(0, kClientPreface.size());
    }
    while (c.buffer.size() >= kFrameHeader) {
      const std::string_view view(c.buffer);
      const size_t length = read_u24(view);
      if (view.size() < kFrameHeader + length) return;
      handle(c, static_cast<uint8_t>(view[3]), static_cast<uint8_t>(view[4]), read_stream_id(view.substr(5)),
             view.substr(kFrameHeader, length));
      c.buffer.erase(0, kFrameHeader + length);
    }
  };
  for (;;) {
    // Slot 0 is the stop eventfd, slot 1 the listener, and slot 2 onward the connections in list
    // order. The list is walked in that same order below.
    std::vector<pollfd> fds{{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const auto& c : connections) fds.push_back({c.fd, POLLIN, 0});
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) break;
    size_t index = 2;
    // index advances for every connection, even an erased one, so it stays in step with its slot
    // in fds.
    for (auto it = connections.begin(); it != connections.end(); ++index) {
      if (!fds[index].revents) {
        ++it;
        continue;
      }
      char chunk[16384];
      const ssize_t n = ::read(it->fd, chunk, sizeof chunk);
      // End of stream or a read error closes the connection and drops it.
      if (n <= 0) {
        ::close(it->fd);
        it = connections.erase(it);
        continue;
      }
      it->buffer.append(chunk, static_cast<size_t>(n));
      take_frames(*it);
      ++it;
    }
    if (fds[1].revents & POLLIN) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        // The server's own SETTINGS goes first. Without grant_window_ it carries an initial window
        // of 0.
        connections.push_back(Connection{fd, {}});
        send_all(fd, frame(kSettings, 0, 0, grant_window_ ? std::string() : no_stream_window()));
      }
    }
  }
  // Connections still open when the stop arrives are closed here.
  for (const auto& c : connections) ::close(c.fd);
}

}  // namespace brenvo_agent::test_support
