/*
 * Runs a real node exporter as a child process with only the listed collectors, on a loopback port
 * picked just before, and reads its metrics with one HTTP/1.0 request per scrape. start tries up
 * to five ports, and the destructor terminates the process. parse turns exposition text into
 * samples and drops comment lines, blank lines and any line it cannot read.
 */
#pragma once
// Debian's prometheus-node-exporter as a peer to compare the node collectors
// with: its own instance on a free loopback port, scraped over plain HTTP.
#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace brenvo_agent::test_support {

inline constexpr const char* kNodeExporterBinary = "/usr/bin/prometheus-node-exporter";

// One sample of the text exposition format: name, labels, value.
struct ScrapedSample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

class NodeExporterPeer {
 public:
  // Nothing when the binary is not installed or does not come up. The port is
  // free when chosen but may be taken before the peer binds it, so a peer that
  // ends without listening is tried again on another port.
  static std::unique_ptr<NodeExporterPeer> start() {
    if (!std::filesystem::exists(kNodeExporterBinary)) return nullptr;
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int port = free_port();
      if (port <= 0) return nullptr;
      auto peer = std::unique_ptr<NodeExporterPeer>(new NodeExporterPeer(port));
      // A peer that does not report "Listening on" is dropped here, and its destructor sends
      // SIGTERM before the next port is tried.
      if (peer->process_.wait_for_stderr("Listening on", std::chrono::seconds(60))) return peer;
    }
    return nullptr;
  }
  // Sends SIGTERM, then waits at most 10 s for the process to end.
  ~NodeExporterPeer() {
    process_.signal(SIGTERM);
    process_.wait(std::chrono::seconds(10));
  }

  int pid() const { return process_.pid(); }

  // The body of GET /metrics, empty on failure.
  std::string scrape_text() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in address = loopback(port_);
    std::string response;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      // Under HTTP/1.0 the server closes the connection after the response, which ends the read
      // loop below. A short write skips reading and gives an empty result.
      const std::string request = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
      if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char chunk[65536];
        for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) response.append(chunk, static_cast<size_t>(n));
      }
    }
    ::close(fd);
    // The body starts after the first blank line. Without one, as when connect failed, the result
    // is empty.
    const auto body = response.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : response.substr(body + 4);
  }

  std::vector<ScrapedSample> scrape() const { return parse(scrape_text()); }

  static std::vector<ScrapedSample> parse(const std::string& text) {
    std::vector<ScrapedSample> samples;
    size_t pos = 0;
    // A last line with no trailing newline is still read, since end falls back to the text's size.
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(pos, end - pos);
      pos = end + 1;
      if (line.empty() || line[0] == '#') continue;
      if (auto sample = parse_line(line)) samples.push_back(std::move(*sample));
    }
    return samples;
  }

 private:
  explicit NodeExporterPeer(int port)
      : port_(port),
        process_({kNodeExporterBinary, "--web.listen-address=127.0.0.1:" + std::to_string(port),
                  "--collector.disable-defaults", "--collector.cpu", "--collector.diskstats",
                  "--collector.filesystem", "--collector.loadavg", "--collector.meminfo", "--collector.netdev",
                  "--collector.stat", "--collector.hwmon", "--collector.thermal_zone"}) {}

  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port and the address are both put in network byte order.
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  static int free_port() {
    // Binding port 0 lets the kernel pick a free port, read back with getsockname. The socket is
    // closed at once, so another process may take the port before the peer binds it. Any failure
    // gives -1.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
  }

  // name{a="x",b="y"} value
  static std::optional<ScrapedSample> parse_line(const std::string& line) {
    ScrapedSample sample;
    size_t i = 0;
    while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
    sample.name = line.substr(0, i);
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        const size_t eq = line.find('=', i);
        if (eq == std::string::npos || eq + 1 >= line.size() || line[eq + 1] != '"') return std::nullopt;
        std::string name = line.substr(i, eq - i);
        std::string value;
        size_t j = eq + 2;
        for (; j < line.size() && line[j] != '"'; ++j) {
          if (line[j] == '\\' && j + 1 < line.size()) {
            ++j;
            value.push_back(line[j] == 'n' ? '\n' : line[j]);
          } else {
            value.push_back(line[j]);
          }
        }
        sample.labels[name] = value;
        i = j + 1;
        if (i < line.size() && line[i] == ',') ++i;
      }
      // Steps past the closing brace. If a line has no closing brace, i ends past the end, substr
      // throws, and the line is dropped.
      ++i;
    }
    try {
      sample.value = std::stod(line.substr(i));
    } catch (...) {
      return std::nullopt;
    }
    return sample;
  }

  int port_;
  Process process_;
};

}  // namespace brenvo_agent::test_support
