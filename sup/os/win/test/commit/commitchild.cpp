// The profile-commit tests' child: commits new bytes to a profile on the world's volume through
// the Windows layer, killed by the stand-in at a chosen call of the commit.
//   krwincommitchild PATH SOURCE CALL PASSING
// commits the bytes of the file SOURCE (a path of this machine) to PATH; kills itself at the call
// CALL after PASSING of them have passed; without a CALL it writes "NAME COUNT" for each file
// call of the stand-in the commit made. Exits with the commit's status.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "replace_int.h"
#include "w32sim/world.h"

namespace {

constexpr const char* kFileCalls[] = {
    "CloseHandle",        "CreateDirectoryW", "CreateFileW",   "DeleteFileW",
    "FindClose",          "FindFirstFileW",   "FindNextFileW", "FlushFileBuffers",
    "GetFileAttributesW", "GetFileSize",      "MoveFileExW",   "MoveFileW",
    "ReadFile",           "RemoveDirectoryW", "SetEndOfFile",  "SetFileAttributesW",
    "SetFilePointer",     "SetFilePointerEx", "WriteFile",
};

uint32_t Replace(void* context, const char*, uint64_t, uint32_t, const void** data,
                 uint64_t* size) {
  const auto* bytes = static_cast<const std::string*>(context);
  *data = bytes->data();
  *size = bytes->size();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 100;
  std::ifstream source(argv[2], std::ios::binary);
  std::ostringstream bytes;
  bytes << source.rdbuf();
  const std::string content = bytes.str();
  if (argv[3][0] != '\0') {
    W32SimFailCallAfter(argv[3], std::strtoull(argv[4], nullptr, 10), W32SIM_KILL_PROCESS);
  }
  const uint32_t status =
      OsdMergeProfileFile(argv[1], 0, &Replace, const_cast<std::string*>(&content));
  if (argv[3][0] == '\0') {
    for (const char* call : kFileCalls) {
      std::printf("%s %llu\n", call, static_cast<unsigned long long>(W32SimCallCount(call)));
    }
  }
  return status > 99 ? 99 : static_cast<int>(status);
}
