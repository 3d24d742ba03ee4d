// A product process for the end-to-end tests, started from an install tree of its own: it
// starts the kernel with the start flags given, reports its session mode, reports the
// connection events it sees, and stops cleanly when its standard input closes.
//
// Usage: krsyspeer FLAGS [connect]   (FLAGS in hex; "connect" opens a connection to the
// node's primary and reports "connected" once the handshake is through)
//
// Lines written: "mode N", "connected", "lost SIDE", "ended SIDE" (SIDE 1 client, 0 server),
// "failed STATUS".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "sup/connection.h"
#include "sup/event.h"
#include "sup/kernel.h"
#include "sup/status.h"
#include "sup/transfer.h"

namespace {

std::mutex g_output;

void Say(const char* word, unsigned value) {
  std::lock_guard<std::mutex> hold(g_output);
  std::printf("%s %u\n", word, value);
  std::fflush(stdout);
}

void Say(const char* line) {
  std::lock_guard<std::mutex> hold(g_output);
  std::printf("%s\n", line);
  std::fflush(stdout);
}

uint32_t WatchConnections(uint32_t eventId, const SVC_VARIANT* arguments, SVC_VARIANT*) {
  if (arguments == nullptr) return SVC_NOT_HANDLED;
  if (eventId == SVC_EVENT_CONNECTION_LOST) Say("lost", arguments[1].value.u32);
  if (eventId == SVC_EVENT_CONNECTION_ENDED) Say("ended", arguments[1].value.u32);
  return SVC_NOT_HANDLED;
}

uint32_t Connect(SVC_HANDLE* connection) {
  _tagSYSADR primary{};
  uint32_t status = SvcGetPrimaryAddress(&primary);
  if (status != SVC_OK) return status;
  return SvcAllocateConnection(&primary, "Test: Peer", connection);
}

void WaitForInputEnd() {
  char chunk[64];
  while (read(STDIN_FILENO, chunk, sizeof chunk) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 1;
  const uint32_t flags = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 16));
  const bool connect = argc > 2 && std::strcmp(argv[2], "connect") == 0;
  uint32_t status = SvcInitialize(flags, 1, argv);
  if (status != SVC_OK) {
    Say("failed", status);
    return 1;
  }
  SVC_HANDLE handler = 0;
  status = SvcAllocateEventHandlerEx(WatchConnections, "Test: Peer events", SVC_EVENT_GROUP_KERNEL,
                                     0, 0, nullptr, &handler);
  uint32_t mode = SVC_SESSION_NOT_BOUND;
  if (status == SVC_OK) status = SvcGetSessionMode(&mode);
  if (status == SVC_OK) Say("mode", mode);
  SVC_HANDLE connection = 0;
  if (status == SVC_OK && connect) {
    status = Connect(&connection);
    if (status == SVC_OK) Say("connected");
  }
  if (status != SVC_OK) Say("failed", status);
  WaitForInputEnd();
  if (connection != 0) SUP_IGNORE_STATUS(SvcReleaseConnection(connection));
  if (handler != 0) SUP_IGNORE_STATUS(SvcReleaseEventHandler(handler));
  SUP_IGNORE_STATUS(SvcDeinitialize(flags));
  return status == SVC_OK ? 0 : 1;
}
