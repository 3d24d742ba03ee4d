// Child program of the crash tests: changes an index or a record file without end until it
// is killed, and tells its parent on standard output what each commit holds. Before a unit of
// changes it writes "P" and the changes, after the unit's commit "C":
//   index:  "P +<key>=<value> -<key> ...", keys as numbers of the key space below
//   record: "P <record>=<version> ...", the record's bytes made by RecordBytes, and the
//           header's owner version under the number kHeaderVersion
// A unit is one change outside continuous mode, or several inside one continuous mode. It
// writes "R" once it has opened the file and read what the file holds.
//
// Usage: sup_store_crash_child index|record <base path> <seed>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "crash_unit.h"
#include "kernel_int.h"
#include "message_int.h"
#include "record_int.h"
#include "sup/errtext.h"
#include "sup/index.h"
#include "sup/message.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kCreate = 0x823;

void WriteLine(const std::string& line) {
  const char* at = line.c_str();
  size_t length = line.size();
  while (length > 0) {
    ssize_t written = write(STDOUT_FILENO, at, length);
    if (written <= 0) _exit(3);
    at += written;
    length -= static_cast<size_t>(written);
  }
}

bool StartKernel() {
  const char* bin = std::getenv("KR_BIN_DIR");
  if (bin == nullptr) return false;
  if (OsdInitSemaphoreManager() != SVC_OK || OsdInitMemoryManager() != SVC_OK ||
      PrvInitMemoryManager() != SVC_OK || PrvInitHandleManager() != SVC_OK ||
      PrvInitSemaphoreManager() != SVC_OK || PrvInitThreadManager() != SVC_OK ||
      PrvInitMessageManager() != SVC_OK) {
    return false;
  }
  PrvSetResourceDirectory(bin);
  if (SvcLoadMessage(MSG_GROUP_SUPPORT, "xxxsup") != SVC_OK) return false;
  PrvSetRecordMinimumFreeSpace(0);
  return true;
}

int RunIndex(const char* base, std::mt19937* random) {
  SVC_HANDLE index = 0;
  if (SvcOpenIndexFile(0, base, "Crash", kCreate, SVC_INDEX_MIN_CACHE_KIB, crash_unit::CompareKeys,
                       &index) != SVC_OK) {
    return 4;
  }
  std::map<uint32_t, uint32_t> keys;
  SVC_HANDLE cursor = 0;
  if (SvcAllocateIndexCursor(index, &cursor) != SVC_OK) return 5;
  char key[SVC_INDEX_MAX_KEY];
  uint32_t value = 0;
  for (uint32_t status = SvcFindFirstIndexKey(cursor, key, &value); status == SVC_OK;
       status = SvcFindNextIndexKey(cursor, key, &value)) {
    keys[crash_unit::KeyNumber(key)] = value;
  }
  if (SvcReleaseIndexCursor(cursor) != SVC_OK) return 5;
  WriteLine("R\n");
  for (uint32_t serial = 1;; ++serial) {
    const bool batch = (*random)() % 6 == 0;
    const uint32_t count = batch ? 2 + (*random)() % 30 : 1;
    std::vector<crash_unit::KeyChange> unit;
    std::map<uint32_t, uint32_t> after = keys;
    for (uint32_t i = 0; i < count; ++i) {
      // Grow towards half the key space, then hover there.
      const bool add = after.size() < crash_unit::kKeySpace / 8 || (*random)() % 2 == 0;
      uint32_t number = (*random)() % crash_unit::kKeySpace;
      if (!add && !after.empty()) {
        auto it = after.lower_bound(number);
        if (it == after.end()) it = after.begin();
        number = it->first;
      }
      if (add ? after.count(number) != 0 : after.count(number) == 0) continue;
      const uint32_t v = serial * 64 + i;
      unit.push_back({number, add, v});
      if (add) {
        after[number] = v;
      } else {
        after.erase(number);
      }
    }
    WriteLine(crash_unit::FormatKeyUnit(unit));
    if (batch && SvcBeginContinuousIndexMode(index) != SVC_OK) return 6;
    for (const crash_unit::KeyChange& change : unit) {
      crash_unit::MakeKey(change.number, key);
      uint32_t v = change.value;
      const uint32_t status = change.add ? SvcAddKey(index, key, &v) : SvcDeleteKey(index, key);
      if (status != SVC_OK) return 7;
    }
    if (batch && SvcEndContinuousIndexMode(index) != SVC_OK) return 8;
    keys = after;
    WriteLine("C\n");
  }
}

int RunRecords(const char* base, std::mt19937* random) {
  SVC_HANDLE file = 0;
  if (SvcOpenRecordFile(0, base, "Crash", kCreate, crash_unit::kRecordCacheKiB,
                        crash_unit::kRecordSize, &file) != SVC_OK) {
    return 4;
  }
  WriteLine("R\n");
  std::vector<uint8_t> bytes(crash_unit::kRecordSize);
  for (uint32_t serial = 1;; ++serial) {
    std::map<uint32_t, uint32_t> unit;
    const uint32_t count = 1 + (*random)() % 24;
    for (uint32_t i = 0; i < count; ++i) {
      unit[(*random)() % crash_unit::kRecords] = serial * 64 + i;
    }
    WriteLine(crash_unit::FormatRecordUnit(unit, serial));
    if (SvcBeginContinuousRecordMode(file) != SVC_OK) return 6;
    for (const auto& [record, version] : unit) {
      crash_unit::RecordBytes(record, version, bytes.data());
      if (SvcWriteRecord(file, record, bytes.data()) != SVC_OK) return 7;
    }
    if (SvcSetRecordVersion(file, serial) != SVC_OK) return 7;
    if (SvcEndContinuousRecordMode(file) != SVC_OK) return 8;
    WriteLine("C\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || !StartKernel()) return 2;
  std::mt19937 random(static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
  if (std::strcmp(argv[1], "index") == 0) return RunIndex(argv[2], &random);
  if (std::strcmp(argv[1], "record") == 0) return RunRecords(argv[2], &random);
  return 2;
}
