// Fuzzes the virtual drive's walk over a media control file: arbitrary descriptor pages are
// loaded, then positioned in, skipped over, read and appended to. Every call must answer a
// status and never crash, loop without bound or overrun.
//
// Input: the control file's bytes after its 4,096-byte header block; the first two bytes also
// choose the positions asked for.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sup/status.h"
#include "vddtape.h"
#include "vld_memory_files.h"

namespace {

// Bounds only the input; the file in memory may grow past this through Write, up to that method's
// own cap.
constexpr size_t kInputLimit = 4 * VLD_PAGE_BYTES;

// One file in memory; handle 1.
class MemoryFiles final : public FuzzVldFiles {
 public:
  // The whole file, filled by the fuzz target before the tape loads it and changed in place by
  // Write, so later reads see what the tape wrote.
  std::vector<uint8_t> bytes;
  uint32_t Open(const std::string&, uint32_t, SVC_HANDLE* file) override {
    *file = 1;
    return SVC_OK;
  }
  uint32_t Close(SVC_HANDLE) override { return SVC_OK; }
  // A read across the end is cut short and one at or past it gives a count of 0, both with SVC_OK,
  // so the caller learns of the end only from the count. With 4,106 bytes held, a read of 4,096 at
  // offset 4,096 returns 10.
  uint32_t Read(SVC_HANDLE, uint64_t offset, uint32_t* count, void* buffer) override {
    const uint64_t size = bytes.size();
    const uint32_t n =
        offset >= size ? 0 : static_cast<uint32_t>(std::min<uint64_t>(*count, size - offset));
    if (n != 0) std::memcpy(buffer, bytes.data() + offset, n);
    *count = n;
    return SVC_OK;
  }
  uint32_t Write(SVC_HANDLE, uint64_t offset, uint32_t* count, const void* data) override {
    // Checked before the resize, so a refused write leaves the bytes as they were and a wild
    // offset cannot exhaust memory.
    if (offset + *count > 64 * VLD_PAGE_BYTES) return 122;
    // A write beginning past the end fills the gap with zeros; one inside the file never shortens
    // it.
    if (bytes.size() < offset + *count) bytes.resize(offset + *count);
    std::memcpy(bytes.data() + offset, data, *count);
    return SVC_OK;
  }
  uint32_t Flush(SVC_HANDLE) override { return SVC_OK; }
  uint32_t Length(SVC_HANDLE, uint64_t* length) override {
    *length = bytes.size();
    return SVC_OK;
  }
  // Grows nothing: Length goes on reporting only the bytes really held.
  uint32_t Extend(SVC_HANDLE, uint64_t) override { return SVC_OK; }
  uint32_t Rename(const std::string&, const std::string&) override { return SVC_OK; }
  uint32_t Remove(const std::string&, bool) override { return SVC_OK; }
  bool Exists(const std::string&) override { return true; }
  uint32_t MakeDirectory(const std::string&) override { return SVC_OK; }
  uint32_t RemoveDirectory(const std::string&) override { return SVC_OK; }
};

// A data stream of zeros that accepts every write.
class ZeroObjects final : public VddObjects {
 public:
  uint32_t Open(VLD_MEDIA*) override { return SVC_OK; }
  // The extent is taken from the position after the advance, in units of 1 GiB: 0x3FFF0000 plus
  // 0x10000 gives 0x40000000, extent 1.
  uint32_t Write(VLD_MEDIA*, uint64_t* position, uint32_t* count, const uint8_t*,
                 uint32_t* extent) override {
    *position += *count;
    *extent = static_cast<uint32_t>(*position >> 30);
    return SVC_OK;
  }
  uint32_t Read(VLD_MEDIA*, uint64_t* position, uint32_t* count, uint8_t* data,
                uint32_t* extent) override {
    // Fills the full count whatever the position, so a read here is never short.
    std::memset(data, 0, *count);
    *position += *count;
    *extent = static_cast<uint32_t>(*position >> 30);
    return SVC_OK;
  }
  uint32_t Flush(VLD_MEDIA*) override { return SVC_OK; }
  uint32_t Close(VLD_MEDIA*) override { return SVC_OK; }
  uint32_t Truncate(VLD_MEDIA*, bool) override { return SVC_OK; }
  uint32_t TruncateMedia(VLD_MEDIA*) override { return SVC_OK; }
  uint32_t Record(const VLD_MEDIA&) override { return SVC_OK; }
  uint32_t ScheduleArchive(const VLD_MEDIA&, uint32_t, uint32_t) override { return SVC_OK; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Both data[0] and data[1] are read below, hence the minimum of two.
  if (size < 2 || size > kInputLimit) return 0;
  MemoryFiles files;
  files.bytes.assign(VLD_HEADER_BLOCK_BYTES, 0);
  files.bytes.insert(files.bytes.end(), data, data + size);
  ZeroObjects objects;
  VddTape tape(files, objects);
  VLD_MEDIA media{};
  media.guid.data[0] = 0x1001;
  if (tape.Load("control", media) != SVC_OK) return 0;
  std::vector<uint8_t> buffer(65536);
  uint32_t blockSize = 0;
  uint32_t blocks = 0;
  // Statuses are dropped from here on, so a refused step still lets the next one run from whatever
  // state it left.
  SUP_IGNORE_STATUS(tape.SetPosition(data[0] * 37u));
  SUP_IGNORE_STATUS(
      tape.Read(static_cast<uint32_t>(buffer.size()), buffer.data(), &blockSize, &blocks));
  // A second byte of 5 asks for kind 2 and a count of 6; the count runs from 1 to 256, never 0.
  SUP_IGNORE_STATUS(tape.SkipToMark(data[1] % 3, data[1] + 1u));
  SUP_IGNORE_STATUS(tape.SpaceBackward(data[1] * 1000u));
  SUP_IGNORE_STATUS(tape.Open(2));
  uint32_t written = 0;
  SUP_IGNORE_STATUS(tape.Write(VDD_BLOCK_BYTES, 1, buffer.data(), &written));
  SUP_IGNORE_STATUS(tape.WriteMarks(VDD_MARK_FILE, 1));
  SUP_IGNORE_STATUS(tape.Close());
  VLD_MEDIA out{};
  SUP_IGNORE_STATUS(tape.Unload(&out));
  return 0;
}
