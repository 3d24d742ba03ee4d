// Loopback plumbing of the benchmarks that run a second process: free ports, whole sends and
// receives, child processes that say "ready" on their output, and the raw TCP pump that is
// the yardstick of a transfer between two processes (a request of request length, reply
// length and payload, answered with a reply of that length).
#pragma once

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "socket_int.h"

extern char** environ;

namespace loopback {

inline bool SendAll(int descriptor, const uint8_t* bytes, size_t count) {
  while (count > 0) {
    ssize_t sent = send(descriptor, bytes, count, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes += sent;
    count -= static_cast<size_t>(sent);
  }
  return true;
}

// The yardstick waits as the product's receives do: receives that do not block for up to
// 100 microseconds, then one that sleeps, so that neither side's figure holds the wake-up of
// an idle processor that the other's spin avoids.
inline ssize_t RecvSpinning(int descriptor, uint8_t* bytes, size_t count) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
  do {
    ssize_t got = recv(descriptor, bytes, count, MSG_DONTWAIT);
    if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return got;
  } while (std::chrono::steady_clock::now() < until);
  return recv(descriptor, bytes, count, 0);
}

inline bool RecvAll(int descriptor, uint8_t* bytes, size_t count) {
  while (count > 0) {
    ssize_t got = RecvSpinning(descriptor, bytes, count);
    if (got <= 0) return false;
    bytes += got;
    count -= static_cast<size_t>(got);
  }
  return true;
}

// The options the product's sockets take between two programs of one machine: no delay, and
// the product's own choice of congestion control for a stream within the machine.
inline void ProductOptions(int descriptor) {
  int on = 1;
  setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  OsdUseLocalCongestionControl(descriptor);
}

inline sockaddr_in Address(uint32_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

inline uint32_t FreePort() {
  int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Address(0);
  socklen_t length = sizeof address;
  bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  close(probe);
  return ntohs(address.sin_port);
}

// Bit 31 of a length asks the peer to take that direction's bytes from the next of its
// kRotatedBlocks blocks in turn, not from one block: the yardstick of a transfer of an
// object's distinct bytes, which do not stay in a processor's cache between two blocks as one
// block's do.
constexpr uint32_t kRotate = 0x80000000u;
constexpr uint32_t kRotatedBlocks = 16;

// The pump's serving side, one peer, payloads up to `largest` bytes; says "ready" once it
// listens.
inline int RawServe(uint32_t port, uint32_t largest) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = Address(port);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
  if (listen(listener, 1) != 0) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  int peer = accept(listener, nullptr, nullptr);
  ProductOptions(peer);
  std::vector<std::vector<uint8_t>> blocks(kRotatedBlocks, std::vector<uint8_t>(largest + 64));
  for (uint32_t i = 0; i < kRotatedBlocks; ++i) std::memset(blocks[i].data(), int(i), largest);
  uint32_t next = 0;
  uint8_t lengths[8];
  while (RecvAll(peer, lengths, sizeof lengths)) {
    uint32_t request = 0;
    uint32_t reply = 0;
    std::memcpy(&request, lengths, 4);
    std::memcpy(&reply, lengths + 4, 4);
    std::vector<uint8_t>& in = (request & kRotate) != 0 ? blocks[next] : blocks[0];
    std::vector<uint8_t>& out = (reply & kRotate) != 0 ? blocks[next] : blocks[0];
    if (((request | reply) & kRotate) != 0) next = (next + 1) % kRotatedBlocks;
    request &= ~kRotate;
    reply &= ~kRotate;
    if (request > in.size() || reply > out.size()) break;
    if (!RecvAll(peer, in.data(), request) || !SendAll(peer, out.data(), reply)) break;
  }
  close(peer);
  close(listener);
  return 0;
}

// The pump's asking side; the buffer holds 8 bytes more than the larger of the two lengths.
class RawClient {
 public:
  ~RawClient() { Close(); }

  // Ends the peer's serving loop.
  void Close() {
    if (socket_ >= 0) close(socket_);
    socket_ = -1;
  }

  bool Connect(uint32_t port) {
    socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Address(port);
    if (connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    ProductOptions(socket_);
    return true;
  }

  // With `rotate` the peer takes the request into, and the reply from, the next of its blocks.
  bool Exchange(uint32_t request, uint32_t reply, std::vector<uint8_t>& buffer,
                bool rotate = false) const {
    const uint32_t flag = rotate ? kRotate : 0;
    const uint32_t lengths[2] = {request | flag, reply | flag};
    std::memcpy(buffer.data(), lengths, 8);
    return SendAll(socket_, buffer.data(), 8 + request) && RecvAll(socket_, buffer.data(), reply);
  }

 private:
  int socket_ = -1;
};

// A child with its output on a pipe: started with an argument vector and extra environment
// entries; Start returns once its output shows a line beginning with `ready` (or fails at the
// bound), and from then on a thread drains its output, so a chatty child never blocks on a
// full pipe. Stop closes its input and waits for it within the bound; one still running then
// is killed.
class Child {
 public:
  ~Child() { Stop(); }

  bool Start(const std::vector<std::string>& arguments, const std::vector<std::string>& extra,
             const std::string& ready, int boundMs) {
    int out[2];
    int in[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    if (pipe2(in, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    std::vector<std::string> texts = arguments;
    std::vector<char*> vector;
    for (std::string& text : texts) vector.push_back(text.data());
    vector.push_back(nullptr);
    std::vector<std::string> variables = extra;
    for (char** variable = environ; *variable != nullptr; ++variable)
      variables.emplace_back(*variable);
    std::vector<char*> environment;
    for (std::string& variable : variables) environment.push_back(variable.data());
    environment.push_back(nullptr);
    int result =
        posix_spawn(&pid_, texts[0].c_str(), &actions, nullptr, vector.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(in[0]);
    output_ = out[0];
    input_ = in[1];
    if (result != 0) {
      pid_ = -1;
      return false;
    }
    if (!WaitForLine(ready, boundMs)) return false;
    drainer_ = std::thread([this] {
      char chunk[4096];
      for (;;) {
        pollfd watch{output_, POLLIN, 0};
        const int ready = poll(&watch, 1, kDrainStepMs);
        if (ready == 0 && stopping_) return;
        if (ready < 0 || (ready == 1 && read(output_, chunk, sizeof chunk) <= 0)) return;
      }
    });
    return true;
  }

  // Asks a service to stop as its signal handler expects.
  void Terminate() const {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }

  // Whether the child ended within the bound with exit status 0; it is reaped either way.
  bool Stop(int boundMs = 30000) {
    if (input_ >= 0) close(input_);
    input_ = -1;
    bool clean = false;
    if (pid_ > 0) {
      // Its output is drained so a child writing on its way out never blocks on the pipe.
      int handle = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
      bool ended = false;
      if (handle >= 0) {
        pollfd watch{handle, POLLIN, 0};
        ended = poll(&watch, 1, boundMs) == 1;
        close(handle);
      }
      if (!ended) kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      clean = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
      pid_ = -1;
    }
    stopping_ = true;
    if (drainer_.joinable()) drainer_.join();
    if (output_ >= 0) close(output_);
    output_ = -1;
    return clean;
  }

  // What the child wrote before the line waited for (for a failure's message).
  const std::string& Seen() const { return seen_; }

 private:
  bool WaitForLine(const std::string& prefix, int boundMs) {
    std::string pending;
    for (;;) {
      for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (line.rfind(prefix, 0) == 0) return true;
        seen_ += line + "\n";
      }
      pollfd watch{output_, POLLIN, 0};
      char chunk[4096];
      if (poll(&watch, 1, boundMs) != 1) return false;
      const ssize_t got = read(output_, chunk, sizeof chunk);
      if (got <= 0) return false;
      pending.append(chunk, static_cast<size_t>(got));
    }
  }

  static constexpr int kDrainStepMs = 100;

  pid_t pid_ = -1;
  std::thread drainer_;
  std::atomic<bool> stopping_{false};
  int input_ = -1;
  int output_ = -1;
  std::string seen_;
};

// Round trips timed one by one, reported as their median and 99th percentile in µs.
template <typename Exchange>
void RoundTrips(benchmark::State& state, Exchange exchange) {
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!exchange()) {
      state.SkipWithError("exchange failed");
      return;
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

}  // namespace loopback
