// A product process for the end-to-end tests that fetches a node's system logs, as an
// administrator's tool would: from an install tree of its own it connects to the node's
// primary, shows a catalog ticket with a remote command, has the logs exported, copies the
// archive piece by piece through a ticket open and has the logs released.
//
// Usage: krsysfetch FLAGS TICKET OUTPUT   (FLAGS in hex; TICKET the four wire words in hex,
// "XXXXXXXX-XXXXXXXX-XXXXXXXX-XXXXXXXX"; OUTPUT the file the archive is copied to)
//
// Lines written, one per step, each with the step's status: "connect S", "early-export S"
// (asked before any ticket was shown), "command S", "export S", "open S", "read S PIECES BYTES",
// "close S", "release S"; then "done". A failing step other than the early export ends the run.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "dtb/ticket.h"
#include "sup/connection.h"
#include "sup/kernel.h"
#include "sup/osdfile.h"
#include "sup/pathmap.h"
#include "sup/rfile.h"
#include "sup/shell.h"
#include "sup/status.h"
#include "sup/syslog.h"
#include "sup/thread.h"

namespace {

constexpr uint32_t kPieceBytes = 100;
constexpr uint32_t kPollMs = 20;
constexpr uint32_t kPollLimit = 3000;  // a minute in all
constexpr char kArchiveName[] = "messages.tgz";

uint32_t Say(const char* step, uint32_t status) {
  std::printf("%s %" PRIu32 "\n", step, status);
  std::fflush(stdout);
  return status;
}

bool ParseTicket(const char* text, _tagDTBTKT* ticket) {
  unsigned words[4] = {};
  if (std::sscanf(text, "%8x-%8x-%8x-%8x", &words[0], &words[1], &words[2], &words[3]) != 4) {
    return false;
  }
  *ticket = _tagDTBTKT{words[0], words[1], words[2], words[3]};
  return true;
}

uint32_t Connect(SVC_HANDLE* connection) {
  _tagSYSADR primary{};
  uint32_t status = SvcGetPrimaryAddress(&primary);
  if (status != SVC_OK) return status;
  return SvcAllocateConnection(&primary, "Test: Log fetch", connection);
}

// A remote command run to its end; its ticket makes the connection an authenticated one.
uint32_t RunCommand(SVC_HANDLE connection, const _tagDTBTKT& ticket) {
  SVC_HANDLE command = 0;
  uint32_t status = PrvReiAllocateCommand(connection, &ticket, 0, "exit 0", SVC_SHELL_WAIT_FOREVER,
                                          1, 0, &command);
  if (status != SVC_OK) return status;
  uint32_t completed = 0;
  for (uint32_t poll = 0; status == SVC_OK && completed == 0 && poll < kPollLimit; ++poll) {
    status = PrvReiHasCommandCompleted(connection, command, &completed);
    if (status == SVC_OK && completed == 0) SUP_IGNORE_STATUS(SvcDelay(kPollMs));
  }
  if (status == SVC_OK && completed == 0) status = SVC_TIMEOUT;
  uint32_t released = PrvReiReleaseCommand(connection, command);
  return status != SVC_OK ? status : released;
}

uint32_t CopyArchive(SVC_HANDLE connection, SVC_HANDLE file, std::FILE* output) {
  uint64_t offset = 0;
  uint32_t pieces = 0;
  uint32_t status = SVC_OK;
  for (;;) {
    uint8_t piece[kPieceBytes];
    uint32_t count = sizeof piece;
    SVC_QWORD at{};
    SUP_IGNORE_STATUS(
        SvcSetQword(static_cast<uint32_t>(offset >> 32), static_cast<uint32_t>(offset), &at));
    status = PrvRfiReadFile64(connection, file, &at, &count, piece);
    if (status != SVC_OK || count == 0) break;
    if (std::fwrite(piece, 1, count, output) != count) {
      status = SVC_SHORT_WRITE;
      break;
    }
    offset += count;
    ++pieces;
  }
  std::printf("read %" PRIu32 " %" PRIu32 " %" PRIu64 "\n", status, pieces, offset);
  std::fflush(stdout);
  return status;
}

uint32_t Fetch(SVC_HANDLE connection, const _tagDTBTKT& ticket, const char* outputPath) {
  // Nothing shown yet on this connection: the node should refuse; the test reads the answer.
  SUP_IGNORE_STATUS(Say("early-export", SvcExportRemoteSystemLogs(connection)));
  uint32_t status = Say("command", RunCommand(connection, ticket));
  if (status == SVC_OK) status = Say("export", SvcExportRemoteSystemLogs(connection));
  if (status != SVC_OK) return status;
  SVC_HANDLE file = 0;
  status = Say("open", PrvRfiOpenFileEx(connection, &ticket, PATH_MAP_TEMP, kArchiveName,
                                        SVC_OPEN_READ, &file));
  if (status != SVC_OK) return status;
  std::FILE* output = std::fopen(outputPath, "wbe");
  status = output != nullptr ? CopyArchive(connection, file, output) : SVC_OPEN_FAILED;
  if (output != nullptr && std::fclose(output) != 0 && status == SVC_OK) status = SVC_SHORT_WRITE;
  uint32_t closed = Say("close", PrvRfiCloseFile(connection, file));
  if (status == SVC_OK) status = closed;
  if (status == SVC_OK) status = Say("release", SvcReleaseRemoteSystemLogs(connection));
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  _tagDTBTKT ticket{};
  if (argc < 4 || !ParseTicket(argv[2], &ticket)) return 1;
  const uint32_t flags = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 16));
  if (Say("start", SvcInitialize(flags, 1, argv)) != SVC_OK) return 1;
  SVC_HANDLE connection = 0;
  uint32_t status = Say("connect", Connect(&connection));
  if (status == SVC_OK) status = Fetch(connection, ticket, argv[3]);
  if (status == SVC_OK) Say("done", 0);
  if (connection != 0) SUP_IGNORE_STATUS(SvcReleaseConnection(connection));
  SUP_IGNORE_STATUS(SvcDeinitialize(flags));
  return status == SVC_OK ? 0 : 1;
}
