// Second process of the profile tests: writes one profile again and again through its own
// profile manager, announcing each write-back on standard output ("committing N" before the
// last close of round N, "committed N" after it).
//
// Usage: supxx_profile_writer <path> <writer id> <rounds> <body lines> rewrite|touch|own
//        [<call kind> <n>]
// Every round stores section "meta" (writer, round, lines) and, with rewrite in every round,
// with touch only when they are missing, the lines "l<i>" of section "body", each value
// naming writer, round and line, and the key "complete" of section "end". With own a round
// stores only key "k<round>" of section "w<writer id>", says "ready N" and waits for one byte
// on standard input before its last close, so that a test can make two writers hold the same
// snapshot when they commit.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kernel_int.h"
#include "osuxcall_int.h"
#include "sup++/kerror.h"
#include "sup++/kmemorytracker.h"
#include "sup++/kprofilemanager.h"
#include "sup/status.h"

namespace {

using osux::Call;

// With the hold arguments, the write-back stops for good at the n-th call of that kind that
// its last close makes, announcing "holding", so that the test can kill it there.
bool g_holding = false;
Call g_holdCall = Call::kAny;
uint64_t g_holdNth = 0;
osux::SystemCalls g_holdingCalls;

void Say(char const* word, unsigned int round) {
  char line[64];
  int length = std::snprintf(line, sizeof line, "%s %u\n", word, round);
  if (write(STDOUT_FILENO, line, static_cast<size_t>(length)) != length) std::exit(3);
}

// The seam has counted the call already when the table's entry runs.
void HoldAt(Call call) {
  if (call != g_holdCall || osux::SystemCallCount(call) != g_holdNth) return;
  static char const kHolding[] = "holding\n";
  if (write(STDOUT_FILENO, kHolding, sizeof kHolding - 1) < 0) std::exit(3);
  for (;;) pause();
}

osux::SystemCalls const& Real() {
  return osux::DefaultSystemCalls();
}

void InstallHoldingCalls() {
  g_holdingCalls = Real();
  g_holdingCalls.open = [](char const* path, int flags, mode_t mode) {
    HoldAt(Call::kOpen);
    return Real().open(path, flags, mode);
  };
  g_holdingCalls.openat = [](int directory, char const* path, int flags, mode_t mode) {
    HoldAt(Call::kOpen);
    return Real().openat(directory, path, flags, mode);
  };
  g_holdingCalls.flock = [](int descriptor, int operation) {
    HoldAt(Call::kLock);
    return Real().flock(descriptor, operation);
  };
  g_holdingCalls.write = [](int descriptor, void const* data, size_t count) {
    HoldAt(Call::kWrite);
    return Real().write(descriptor, data, count);
  };
  g_holdingCalls.fsync = [](int descriptor) {
    HoldAt(Call::kSync);
    return Real().fsync(descriptor);
  };
  g_holdingCalls.close = [](int descriptor) {
    HoldAt(Call::kClose);
    return Real().close(descriptor);
  };
  g_holdingCalls.rename = [](char const* from, char const* to) {
    HoldAt(Call::kRename);
    return Real().rename(from, to);
  };
  g_holdingCalls.renameat = [](int fromDirectory, char const* from, int toDirectory,
                               char const* to) {
    HoldAt(Call::kRename);
    return Real().renameat(fromDirectory, from, toDirectory, to);
  };
  osux::WatchSystemCalls();
  osux::SetSystemCalls(&g_holdingCalls);
}

KB::KProfileContext* OpenOrCreate(KB::KString const& path) {
  try {
    return SupProfileManager->Open(path);
  } catch (KB::KError const& error) {
    if (error.GetCcode() != SVC_PROFILE_UNREADABLE) throw;
    return SupProfileManager->Create(path);
  }
}

void OwnRound(KB::KString const& path, unsigned int writer, unsigned int round) {
  KB::KProfileContext* context = OpenOrCreate(path);
  KB::KString section;
  section.Format("w%u", writer);
  KB::KString key;
  key.Format("k%u", round);
  context->PutNumber<unsigned int>(section, key, round, false);
  Say("ready", round);
  char go = 0;
  if (read(STDIN_FILENO, &go, 1) != 1) std::exit(3);
  SupProfileManager->Close(&context);
  Say("committed", round);
}

void Round(KB::KString const& path, unsigned int writer, unsigned int round, unsigned int lines,
           bool rewrite) {
  KB::KProfileContext* context = OpenOrCreate(path);
  bool fill = rewrite || context->GetString("end", "complete", "") != KB::KString("yes");
  context->PutNumber<unsigned int>("meta", "writer", writer, false);
  context->PutNumber<unsigned int>("meta", "round", round, false);
  context->PutNumber<unsigned int>("meta", "lines", lines, false);
  std::string padding(160, 'p');
  for (unsigned int i = 0; fill && i < lines; ++i) {
    KB::KString key;
    key.Format("l%u", i);
    KB::KString value;
    value.Format("%u-%u-%u-%s", writer, round, i, padding.c_str());
    context->PutString("body", key, value);
  }
  if (fill) context->PutString("end", "complete", "yes");
  Say("committing", round);
  if (g_holding) InstallHoldingCalls();
  SupProfileManager->Close(&context);
  Say("committed", round);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 8) {
    std::fprintf(stderr, "usage: %s path writer rounds lines rewrite|touch [call n]\n", argv[0]);
    return 2;
  }
  if (argc == 8) {
    g_holding = true;
    g_holdCall = static_cast<Call>(std::strtoul(argv[6], nullptr, 10));
    g_holdNth = std::strtoull(argv[7], nullptr, 10);
  }
  unsigned int writer = static_cast<unsigned int>(std::strtoul(argv[2], nullptr, 10));
  unsigned int rounds = static_cast<unsigned int>(std::strtoul(argv[3], nullptr, 10));
  unsigned int lines = static_cast<unsigned int>(std::strtoul(argv[4], nullptr, 10));
  bool rewrite = std::strcmp(argv[5], "rewrite") == 0;
  bool own = std::strcmp(argv[5], "own") == 0;
  if (OsdInitSemaphoreManager() != SVC_OK || OsdInitMemoryManager() != SVC_OK ||
      PrvInitMemoryManager() != SVC_OK || PrvInitHandleManager() != SVC_OK) {
    return 4;
  }
  SupMemoryTracker = new KB::KMemoryTracker(false);
  SupProfileManager = new KB::KProfileManager("KProfileManager");
  int result = 0;
  try {
    KB::KString path(argv[1]);
    for (unsigned int round = 0; round < rounds; ++round) {
      if (own) {
        OwnRound(path, writer, round);
      } else {
        Round(path, writer, round, lines, rewrite);
      }
    }
  } catch (KB::KError const& error) {
    std::fprintf(stderr, "profile writer: status %u\n", error.GetCcode());
    result = 1;
  }
  delete SupProfileManager;
  SupProfileManager = nullptr;
  delete SupMemoryTracker;
  SupMemoryTracker = nullptr;
  PrvDeinitHandleManager();
  PrvDeinitMemoryManager();
  OsdDeinitMemoryManager();
  OsdDeinitSemaphoreManager();
  return result;
}
