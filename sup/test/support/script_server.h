// A small TCP server of the test's own on a free loopback port: a thread of the test accepts
// connections one after another and hands each to the test's script. Every read is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace script_server {

constexpr int kWaitMs = 20000;

// What the scripts want the test to see, in the order they recorded it.
class Records {
 public:
  void Add(const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex_);
    records_.push_back(text);
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> hold(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> records_;
};

// One accepted connection as the script sees it.
class Connection {
 public:
  Connection(int descriptor, Records& records) : descriptor_(descriptor), records_(records) {}

  void Record(const std::string& text) { records_.Add(text); }

  // Reads until the text ends with `end`; false on close, error or the bound.
  bool ReadUntil(const std::string& end, std::string* text) {
    while (text->size() < end.size() || text->compare(text->size() - end.size(), end.size(), end)) {
      char byte = 0;
      if (!ReadByte(&byte)) return false;
      text->push_back(byte);
    }
    return true;
  }

  bool ReadExact(size_t count, std::string* text) {
    for (size_t i = 0; i < count; ++i) {
      char byte = 0;
      if (!ReadByte(&byte)) return false;
      text->push_back(byte);
    }
    return true;
  }

  // Waits for the peer to close (or the bound); what arrived meanwhile is appended.
  void Drain(std::string* text) {
    char byte = 0;
    while (ReadByte(&byte)) text->push_back(byte);
  }

  void Send(const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
      ssize_t done = send(descriptor_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (done <= 0) return;
      sent += static_cast<size_t>(done);
    }
  }

 private:
  bool ReadByte(char* byte) {
    pollfd entry{descriptor_, POLLIN, 0};
    if (poll(&entry, 1, kWaitMs) != 1) return false;
    return recv(descriptor_, byte, 1, 0) == 1;
  }

  int descriptor_;
  Records& records_;
};

class Server {
 public:
  using Script = std::function<void(Connection&, size_t index)>;

  // Serves up to `connections` connections with the script, each closed after it; with
  // `concurrent` each on a thread of its own, so one held connection keeps no other waiting.
  Server(size_t connections, Script script, bool concurrent = false) : concurrent_(concurrent) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        listen(listener_, 8) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
    thread_ = std::thread([this, connections, script] { Run(connections, script); });
  }

  ~Server() {
    Stop();
    close(listener_);
  }

  // Ends the serving after the connection being served now.
  void Stop() {
    stop_.store(true);
    Finish();
  }

  // Waits until the server has served all its connections (or its bound ran out).
  void Finish() {
    if (thread_.joinable()) thread_.join();
    for (std::thread& handler : handlers_) {
      if (handler.joinable()) handler.join();
    }
  }

  uint32_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  size_t accepted() const { return accepted_.load(); }

  std::vector<std::string> records() { return records_.Get(); }

 private:
  void Run(size_t connections, const Script& script) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs * 3);
    while (accepted_.load() < connections && !stop_.load() &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd entry{listener_, POLLIN, 0};
      if (poll(&entry, 1, 50) != 1) continue;
      int descriptor = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (descriptor < 0) continue;
      const size_t index = accepted_.fetch_add(1);
      auto serve = [this, descriptor, index, script] {
        Connection connection(descriptor, records_);
        script(connection, index);
        close(descriptor);
      };
      if (concurrent_) {
        handlers_.emplace_back(serve);
      } else {
        serve();
      }
    }
  }

  bool concurrent_;
  int listener_ = -1;
  uint32_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> accepted_{0};
  Records records_;
  std::thread thread_;
  std::vector<std::thread> handlers_;  // the acceptor's alone until it has ended
};

// Reads one HTTP request (header and Content-Length body), records it and answers with the
// reply for this connection (the last one repeats); an empty reply closes without a word.
inline Server::Script HttpAnswering(std::vector<std::string> replies) {
  return [replies](Connection& connection, size_t index) {
    std::string request;
    if (!connection.ReadUntil("\r\n\r\n", &request)) return;
    size_t at = request.find("Content-Length: ");
    if (at != std::string::npos)
      connection.ReadExact(std::stoul(request.substr(at + 16)), &request);
    connection.Record(request);
    connection.Send(replies[std::min(index, replies.size() - 1)]);
  };
}

}  // namespace script_server
