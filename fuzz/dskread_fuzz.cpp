// Fuzzes the older disk format's reader: a medium whose media control file and first data
// file come from the input is started, opened for reading, positioned, read and skipped over
// marks. Every read must hand back the data file's own bytes at the position and stop at the
// block count; the medium must refuse every write, mark and erase as write-protected and
// leave every file as it was.
//
// Input: two bytes that choose the positions and skips asked for, the control file's bytes
// (at most 8,192), then the first data file's.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "rmdmedia.h"
#include "sup/status.h"
#include "vld_memory_files.h"

namespace {

constexpr size_t kChoiceBytes = 2;
constexpr size_t kDataLimit = 16 * RMD_BLOCK_BYTES;
constexpr size_t kInputLimit = kChoiceBytes + RMD_RECORD_BYTES + kDataLimit;
constexpr uint32_t kReadBlocks = 4;
constexpr int kReads = 24;
constexpr char kFolder[] = "/medium";

void Require(bool condition) {
  if (!condition) std::abort();
}

// The medium's files in memory, handle n + 1 for the n-th open; anything that would change a
// file is counted.
class MemoryFiles final : public FuzzVldFiles {
 public:
  std::map<std::string, std::vector<uint8_t>> files;
  std::vector<std::string> opened;
  int changes = 0;

  uint32_t Open(const std::string& path, uint32_t mode, SVC_HANDLE* file) override {
    if ((mode & ~uint32_t{kRead}) != 0) ++changes;
    if (files.find(path) == files.end()) return SVC_NOT_FOUND;
    opened.push_back(path);
    *file = opened.size();
    return SVC_OK;
  }
  uint32_t Close(SVC_HANDLE) override { return SVC_OK; }
  uint32_t Read(SVC_HANDLE file, uint64_t offset, uint32_t* count, void* buffer) override {
    Require(file >= 1 && file <= opened.size());
    const std::vector<uint8_t>& bytes = files[opened[file - 1]];
    const uint64_t size = bytes.size();
    const uint32_t n =
        offset >= size ? 0 : static_cast<uint32_t>(std::min<uint64_t>(*count, size - offset));
    if (n != 0) std::memcpy(buffer, bytes.data() + offset, n);
    *count = n;
    return SVC_OK;
  }
  uint32_t Write(SVC_HANDLE, uint64_t, uint32_t*, const void*) override { return Changed(); }
  uint32_t Flush(SVC_HANDLE) override { return SVC_OK; }
  uint32_t Length(SVC_HANDLE file, uint64_t* length) override {
    Require(file >= 1 && file <= opened.size());
    *length = files[opened[file - 1]].size();
    return SVC_OK;
  }
  uint32_t Extend(SVC_HANDLE, uint64_t) override { return Changed(); }
  uint32_t Rename(const std::string&, const std::string&) override { return Changed(); }
  uint32_t Remove(const std::string&, bool) override { return Changed(); }
  bool Exists(const std::string& path) override {
    return path == kFolder || files.find(path) != files.end();
  }
  uint32_t MakeDirectory(const std::string&) override { return Changed(); }
  uint32_t RemoveDirectory(const std::string&) override { return Changed(); }

 private:
  uint32_t Changed() {
    ++changes;
    return SVC_OK;
  }
};

// A read hands back whole blocks of the data file at the position it started from, and moves
// the position by as many.
void CheckRead(const RmdMedium& medium, const std::vector<uint8_t>& dataFile, uint32_t before,
               uint32_t blocks, const std::vector<uint8_t>& buffer) {
  Require(blocks <= kReadBlocks);
  Require(medium.Position() <= medium.Record().blockCount);
  if (blocks == 0) return;
  Require(medium.Position() == before + blocks);
  const uint64_t offset = uint64_t{before} * RMD_BLOCK_BYTES;
  const uint64_t length = uint64_t{blocks} * RMD_BLOCK_BYTES;
  Require(before < DSK_BLOCKS_PER_FILE && offset + length <= dataFile.size());
  Require(std::memcmp(buffer.data(), dataFile.data() + offset, length) == 0);
}

// Reads on until the medium says anything but success, a bounded number of times.
void ReadOn(RmdMedium& medium, const std::vector<uint8_t>& dataFile) {
  std::vector<uint8_t> buffer(kReadBlocks * RMD_BLOCK_BYTES);
  for (int i = 0; i < kReads; ++i) {
    const uint32_t before = medium.Position();
    uint32_t blockSize = 0;
    uint32_t blocks = 0;
    const uint32_t status =
        medium.Read(static_cast<uint32_t>(buffer.size()), buffer.data(), &blockSize, &blocks);
    CheckRead(medium, dataFile, before, blocks, buffer);
    if (status == RMD_STATUS_END_OF_DATA) Require(medium.Position() == medium.Record().blockCount);
    if (status != SVC_OK && status != RMD_STATUS_FILEMARK && status != RMD_STATUS_SETMARK) return;
  }
}

// Nothing that would change the medium is done.
void CheckWriteProtected(RmdMedium& medium) {
  const std::vector<uint8_t> block(RMD_BLOCK_BYTES);
  uint32_t written = 1;
  Require(medium.Write(RMD_BLOCK_BYTES, 1, block.data(), &written) == RMD_STATUS_WRITE_PROTECTED);
  Require(written == 0);
  Require(medium.WriteMarks(0, 1) == RMD_STATUS_WRITE_PROTECTED);
  Require(medium.Erase(false) == RMD_STATUS_WRITE_PROTECTED);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kChoiceBytes || size > kInputLimit) return 0;
  const uint8_t position = data[0];
  const uint8_t skip = data[1];
  const size_t control = std::min<size_t>(size - kChoiceBytes, RMD_RECORD_BYTES);
  MemoryFiles files;
  const std::string controlPath = VldJoin(kFolder, DSK_CONTROL_NAME);
  const std::string dataPath = VldJoin(kFolder, RmdDataFileName(0, RMD_LEGACY));
  files.files[controlPath].assign(data + kChoiceBytes, data + kChoiceBytes + control);
  files.files[dataPath].assign(data + kChoiceBytes + control, data + size);
  const auto before = files.files;
  const std::vector<uint8_t>& dataFile = before.at(dataPath);

  RmdMedium medium(files, kFolder, 0, RMD_LEGACY);
  RMD_RECORD record{};
  const bool valid = RmdGetRecord(data + kChoiceBytes, control, &record) == SVC_OK;
  const uint32_t checked = medium.Check();
  Require((checked == SVC_OK) == valid);
  Require(medium.Open(RMD_OPEN_APPEND) == RMD_STATUS_WRITE_PROTECTED);
  Require(medium.Open(RMD_OPEN_OVERWRITE) == RMD_STATUS_WRITE_PROTECTED);
  if (checked == SVC_OK && medium.Open(RMD_OPEN_READ) == SVC_OK) {
    Require(medium.HasRecord() && medium.Record().blockCount == record.blockCount);
    ReadOn(medium, dataFile);
    CheckWriteProtected(medium);

    const uint32_t wanted = position * 3u;
    const uint32_t placed = medium.SetPosition(wanted);
    const uint32_t end = medium.Record().blockCount;
    Require(medium.Position() == std::min(wanted, end));
    Require((placed == SVC_OK) == (wanted <= end));
    ReadOn(medium, dataFile);

    SUP_IGNORE_STATUS(medium.SetPosition(0));
    const uint32_t skipped = medium.SkipToMark(skip % 3, skip / 3 + 1u);
    Require(medium.Position() <= end);
    if (skipped == RMD_STATUS_END_OF_DATA) Require(medium.Position() == end);
    ReadOn(medium, dataFile);
    Require(medium.Close() == SVC_OK);
  }
  Require(files.changes == 0);
  Require(files.files == before);
  return 0;
}
