// The removable disk's medium: its control record and data files.
#include "rmdmedia.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "sup/bytes.h"
#include "sup/datetime.h"
#include "sup/guid.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

// Four separate characters with no terminating zero, so they are copied and compared by length,
// never as a string.
constexpr char kMagic[4] = {'R', 'K', 'D', 'K'};
constexpr char kNewSuffix[] = ".new";
// Bounds both the block count accepted from a stored record and the file numbers OpenData will
// open. The highest number, 4095, still fits the four digits of a data file's name.
constexpr uint32_t kMaxDataFiles = 4096;

}  // namespace

// `out` must have room for RMD_RECORD_BYTES. Zeroing first gives the whole buffer defined content,
// and every field goes out at a fixed offset rather than by copying the struct. The mark table is
// written in full, including entries past markCount.
void RmdPutRecord(const RMD_RECORD& in, uint8_t* out) {
  std::memset(out, 0, RMD_RECORD_BYTES);
  std::memcpy(out, kMagic, 4);
  bytes::PutU32(out + 4, in.created);
  bytes::PutU32(out + 8, in.random);
  bytes::PutU32(out + 12, in.blockSize);
  bytes::PutU32(out + 16, in.blockCount);
  bytes::PutU32(out + 20, in.markCapacity);
  bytes::PutU32(out + 24, in.markCount);
  for (uint32_t i = 0; i < RMD_MARK_CAPACITY; ++i) {
    bytes::PutU32(out + RMD_MARKS_OFFSET + 4 * i, in.marks[i]);
  }
  for (uint32_t i = 0; i < RMD_KIND_WORDS; ++i) {
    bytes::PutU32(out + RMD_KINDS_OFFSET + 4 * i, in.kinds[i]);
  }
}

// `*out` is assigned only after every check has passed, so a caller's record is untouched by a
// failure.
uint32_t RmdGetRecord(const uint8_t* in, size_t length, RMD_RECORD* out) {
  if (in == nullptr || out == nullptr || length < RMD_RECORD_BYTES) return SVC_BAD_ARGUMENT;
  // Another magic gets its own status, apart from a damaged record of ours; LoadRecord reports
  // both as RMD_STATUS_NOT_A_MEDIUM.
  if (std::memcmp(in, kMagic, 4) != 0) return SVC_NO_MORE;
  RMD_RECORD r{};
  r.created = bytes::GetU32(in + 4);
  r.random = bytes::GetU32(in + 8);
  r.blockSize = bytes::GetU32(in + 12);
  r.blockCount = bytes::GetU32(in + 16);
  r.markCapacity = bytes::GetU32(in + 20);
  r.markCount = bytes::GetU32(in + 24);
  // The layout is not known here, so the block count is held to the larger format's limit: 524,280
  // blocks in each of 4,096 files is 2,147,450,880. The bound on markCount also keeps the loop
  // over the marks inside the table.
  if (r.blockSize != RMD_BLOCK_BYTES || r.markCapacity != RMD_MARK_CAPACITY ||
      r.markCount > RMD_MARK_CAPACITY ||
      uint64_t{r.blockCount} > uint64_t{DSK_BLOCKS_PER_FILE} * kMaxDataFiles) {
    return SVC_BAD_ARGUMENT;
  }
  for (uint32_t i = 0; i < RMD_MARK_CAPACITY; ++i) {
    r.marks[i] = bytes::GetU32(in + RMD_MARKS_OFFSET + 4 * i);
  }
  for (uint32_t i = 0; i < r.markCount; ++i) {
    // Equal neighbours are accepted, since several marks may lie before one block, and so is a
    // mark at blockCount, which lies at the end of data. With 10 blocks, marks 4, 4, 10 pass,
    // while 4, 3 or 11 fail. Read and Locate rely on this order.
    if (r.marks[i] > r.blockCount || (i > 0 && r.marks[i] < r.marks[i - 1])) {
      return SVC_BAD_ARGUMENT;
    }
  }
  for (uint32_t i = 0; i < RMD_KIND_WORDS; ++i) {
    r.kinds[i] = bytes::GetU32(in + RMD_KINDS_OFFSET + 4 * i);
  }
  *out = r;
  return SVC_OK;
}

// One bit per mark, lowest bit first: mark 40 is bit 8 of word 1. The index is not checked, so
// callers keep it below markCount.
bool RmdIsSetmark(const RMD_RECORD& record, uint32_t mark) {
  return (record.kinds[mark / 32] >> (mark % 32) & 1) != 0;
}

// Pads the number to four digits: file 3 of the removable layout is "0003$rmd.dat".
std::string RmdDataFileName(uint32_t file, const RMD_LAYOUT& layout) {
  char name[32];
  std::snprintf(name, sizeof name, "%04u%s", file, layout.dataSuffix);
  return name;
}

// Only a reference to `files` is kept, so it must outlive the medium, whose destructor still
// closes a handle through it. A commit interval of 0 selects the default of 160.
RmdMedium::RmdMedium(VldFiles& files, std::string mediaFolder, uint32_t commitInterval,
                     const RMD_LAYOUT& layout)
    : files_(files),
      folder_(std::move(mediaFolder)),
      layout_(layout),
      commitInterval_(commitInterval == 0 ? RMD_DEFAULT_COMMIT_INTERVAL : commitInterval) {}

// Closes the handle but commits nothing: blocks written since the last commit are not counted in
// the stored record unless Close was called first.
RmdMedium::~RmdMedium() {
  CloseData();
}

std::string RmdMedium::ControlPath() const {
  return VldJoin(folder_, layout_.controlName);
}

// LoadRecord(false) succeeds when there is no control file, so haveRecord_ must be tested as well
// to tell an absent record from a loaded one.
uint32_t RmdMedium::Check() {
  const uint32_t status = LoadRecord(false);
  if (status != SVC_OK) return status == RMD_STATUS_NOT_A_MEDIUM ? RMD_STATUS_NOT_READY : status;
  return haveRecord_ ? uint32_t{SVC_OK} : uint32_t{RMD_STATUS_NOT_READY};
}

// Zeroing the record first gives an empty medium with no blocks and no marks. It exists only in
// memory until Commit writes it.
void RmdMedium::NewRecord() {
  record_ = {};
  SUP_IGNORE_STATUS(SvcGetTime(&record_.created));
  SVC_GUID random{};
  SUP_IGNORE_STATUS(SvcNewGuid(&random));
  record_.random = random.data[1] ^ random.data[2] ^ random.data[3];
  record_.blockSize = RMD_BLOCK_BYTES;
  record_.markCapacity = RMD_MARK_CAPACITY;
  haveRecord_ = true;
}

// A record is made only where none exists; one that cannot be read or is not ours stays as
// it is and the medium is not taken.
uint32_t RmdMedium::LoadRecord(bool create) {
  const std::string path = ControlPath();
  if (!files_.Exists(path)) {
    haveRecord_ = false;
    // A missing record is no error here: the caller sees haveRecord_ false, and a medium opened
    // for reading that way reports end of data at the first Read.
    if (!create || layout_.readOnly) return SVC_OK;
    if (files_.MakeDirectory(folder_) != SVC_OK) return RMD_STATUS_NO_MEDIA;
    NewRecord();
    return Commit();
  }
  SVC_HANDLE file = 0;
  uint32_t status = files_.Open(path, VldFiles::kRead, &file);
  if (status != SVC_OK) {
    Msg(RMD_TRACE, "Rmd: Failed to open media dat file %s (%e)", path.c_str(), status);
    return RMD_STATUS_NO_MEDIA;
  }
  std::vector<uint8_t> bytes(RMD_RECORD_BYTES);
  status = VldReadAll(files_, file, 0, RMD_RECORD_BYTES, bytes.data());
  SUP_IGNORE_STATUS(files_.Close(file));
  RMD_RECORD record{};
  // Decoded into a local record, so record_ changes only once the whole file has been read and
  // accepted.
  if (status == SVC_OK) status = RmdGetRecord(bytes.data(), bytes.size(), &record);
  if (status != SVC_OK) {
    Msg(RMD_TRACE, "Rmd: Invalid media control file %s (%e)", path.c_str(), status);
    return RMD_STATUS_NOT_A_MEDIUM;
  }
  record_ = record;
  haveRecord_ = true;
  return SVC_OK;
}

// Data blocks the record counts should be flushed before this is called, because once renamed into
// place the record vouches for them.
uint32_t RmdMedium::Commit() {
  const std::string path = ControlPath();
  const std::string temporary = path + kNewSuffix;
  std::vector<uint8_t> bytes(RMD_RECORD_BYTES);
  RmdPutRecord(record_, bytes.data());
  SVC_HANDLE file = 0;
  uint32_t status = files_.Open(temporary, VldFiles::kReadWrite | VldFiles::kTruncate, &file);
  if (status == SVC_OK) {
    status = VldWriteAll(files_, file, 0, RMD_RECORD_BYTES, bytes.data());
    if (status == SVC_OK) status = files_.Flush(file);
    // The file is closed whether or not the write succeeded, and a failed close also stops the
    // rename, so the previous record stays in place.
    const uint32_t closed = files_.Close(file);
    if (status == SVC_OK) status = closed;
    if (status == SVC_OK) status = files_.Rename(temporary, path);
    // The record names data files made since the last commit: the folder's names must last
    // a crash with it, and the rename itself only lasts once the folder is flushed.
    if (status == SVC_OK) status = files_.FlushDirectory(folder_);
  }
  if (status != SVC_OK) {
    Msg(RMD_TRACE, "Rmd: Failed to put media control file (%e)", status);
    // The temporary name is already gone when only the folder flush failed, hence the test before
    // removing it.
    if (files_.Exists(temporary)) SUP_IGNORE_STATUS(files_.Remove(temporary, false));
  }
  return status;
}

// Callers that keep the data flush first; the others are discarding it.
void RmdMedium::CloseData() {
  if (data_ != 0) SUP_IGNORE_STATUS(files_.Close(data_));
  data_ = 0;
  dataWritten_ = false;
}

// A failed flush keeps the writes counted as unflushed, so that the next flush tries again.
uint32_t RmdMedium::FlushData() {
  if (data_ == 0) return SVC_OK;
  const uint32_t status = files_.Flush(data_);
  if (status == SVC_OK) dataWritten_ = false;
  return status;
}

// Keeps one data file open at a time and reuses it while the number stays the same. On failure no
// block has moved: either the old file stays open with its writes still unflushed, or none is
// open.
uint32_t RmdMedium::OpenData(uint32_t file) {
  if (file >= kMaxDataFiles) return RMD_STATUS_END_OF_MEDIUM;
  if (data_ != 0 && dataFile_ == file) return SVC_OK;
  // The next commit flushes only the file it is in, and its record counts the blocks written
  // to this one: they are on the disk before the medium moves on.
  if (dataWritten_) {
    const uint32_t status = FlushData();
    if (status != SVC_OK) {
      Msg(RMD_TRACE, "Rmd: Failed to flush user dat file %lu (%e)",
          static_cast<unsigned long>(dataFile_), status);
      return status;
    }
  }
  CloseData();
  const std::string path = VldJoin(folder_, RmdDataFileName(file, layout_));
  const uint32_t mode =
      mode_ == RMD_OPEN_READ || layout_.readOnly
          ? uint32_t{VldFiles::kRead}
          : uint32_t{VldFiles::kReadWrite | VldFiles::kCreate | VldFiles::kSequential};
  const uint32_t status = files_.Open(path, mode, &data_);
  if (status != SVC_OK) {
    Msg(RMD_TRACE, "Rmd: Failed to open user dat file %s (%e)", path.c_str(), status);
    data_ = 0;
    return status;
  }
  dataFile_ = file;
  return SVC_OK;
}

// Puts markIndex_ past the marks at `block` itself, so a read from there begins with the block and
// not with those marks. With marks at 5, 5 and 9, Locate(5) gives index 2. Throughout the class
// markIndex_ names the first mark not yet passed, which never lies before position_.
void RmdMedium::Locate(uint32_t block) {
  position_ = block;
  markIndex_ = 0;
  while (markIndex_ < record_.markCount && record_.marks[markIndex_] <= block) ++markIndex_;
}

// mode_ is set only after the record is ready, so a failed open leaves the medium closed and it
// can be tried again. Reading starts at block 0 with the marks there still ahead; appending starts
// behind the last block and the last mark.
uint32_t RmdMedium::Open(uint32_t mode) {
  if (mode_ != 0) return SVC_NOT_HANDLED;
  // Only the low byte selects the mode, so 0x102 opens for appending.
  mode &= 0xFF;
  if (layout_.readOnly && (mode == RMD_OPEN_APPEND || mode == RMD_OPEN_OVERWRITE)) {
    return RMD_STATUS_WRITE_PROTECTED;
  }
  uint32_t status = SVC_OK;
  switch (mode) {
    case RMD_OPEN_READ:
      status = LoadRecord(false);
      break;
    case RMD_OPEN_APPEND:
      status = LoadRecord(true);
      break;
    case RMD_OPEN_OVERWRITE:
      // Overwriting replaces whatever was there, a damaged record included.
      status = LoadRecord(false);
      if (status == RMD_STATUS_NOT_A_MEDIUM) status = SVC_OK;
      if (status == SVC_OK) status = Erase(false);
      // Erase has removed the control file and possibly the folder, so this makes both anew.
      if (status == SVC_OK) status = LoadRecord(true);
      break;
    default:
      return SVC_BAD_ARGUMENT;
  }
  if (status != SVC_OK) {
    haveRecord_ = false;
    return status;
  }
  mode_ = mode;
  position_ = 0;
  markIndex_ = 0;
  writesSinceCommit_ = 0;
  if (mode == RMD_OPEN_APPEND) {
    position_ = record_.blockCount;
    markIndex_ = record_.markCount;
  }
  return SVC_OK;
}

// The medium counts as closed afterwards even when an error is returned, and a second call gets
// SVC_NOT_HANDLED. After an Erase there is no record, so nothing is written back.
uint32_t RmdMedium::Close() {
  if (mode_ == 0) return SVC_NOT_HANDLED;
  uint32_t status = SVC_OK;
  if (mode_ != RMD_OPEN_READ && haveRecord_) {
    Msg(RMD_TRACE, "Rmd: Commiting media control due to close at position: %8.8lx",
        static_cast<unsigned long>(position_));
    status = FlushData();
    const uint32_t committed = Commit();
    if (status == SVC_OK) status = committed;
  }
  CloseData();
  mode_ = 0;
  return status;
}

// A block past the end moves to the end of data and reports it; blockCount itself is a valid
// target. Without a record only block 0 exists.
uint32_t RmdMedium::SetPosition(uint32_t block) {
  if (!haveRecord_) return block == 0 ? uint32_t{SVC_OK} : uint32_t{RMD_STATUS_END_OF_DATA};
  if (block > record_.blockCount) {
    position_ = record_.blockCount;
    markIndex_ = record_.markCount;
    return RMD_STATUS_END_OF_DATA;
  }
  Locate(block);
  return SVC_OK;
}

// A mark at the position is met before the block there, also at the end of data.
uint32_t RmdMedium::Read(uint32_t length, uint8_t* buffer, uint32_t* blockSize, uint32_t* blocks) {
  *blockSize = 0;
  *blocks = 0;
  if (!haveRecord_) return RMD_STATUS_END_OF_DATA;
  // A remainder smaller than a block is ignored; a length under 4,096 reads nothing, passes no
  // mark and returns SVC_OK.
  const uint32_t wanted = length / RMD_BLOCK_BYTES;
  uint32_t done = 0;
  while (done < wanted) {
    if (markIndex_ < record_.markCount && record_.marks[markIndex_] == position_) {
      // Blocks already read are returned first, and the mark is left for the next call, which
      // reports it and steps over it without returning data.
      if (done != 0) break;
      const bool set = RmdIsSetmark(record_, markIndex_);
      ++markIndex_;
      return set ? RMD_STATUS_SETMARK : RMD_STATUS_FILEMARK;
    }
    if (position_ >= record_.blockCount) {
      if (done != 0) break;
      Msg(RMD_TRACE, "Rmd: Reached EOD at position: %8.8lx media control block count: %8.8lx",
          static_cast<unsigned long>(position_), static_cast<unsigned long>(record_.blockCount));
      return RMD_STATUS_END_OF_DATA;
    }
    // A chunk ends at the request's end, the end of data, the next mark or the data file's end,
    // whichever comes first. Ten blocks from position 262,130 of the removable layout are read as
    // 6 from file 0 and 4 from the start of file 1.
    uint32_t chunk = std::min(wanted - done, record_.blockCount - position_);
    if (markIndex_ < record_.markCount) {
      chunk = std::min(chunk, record_.marks[markIndex_] - position_);
    }
    chunk = std::min(chunk, layout_.blocksPerFile - position_ % layout_.blocksPerFile);
    uint32_t status = OpenData(position_ / layout_.blocksPerFile);
    // `*blocks` still counts the chunks read before the failure, and position_ stands behind them.
    if (status != SVC_OK) return status;
    const uint64_t offset = uint64_t{position_ % layout_.blocksPerFile} * RMD_BLOCK_BYTES;
    status = VldReadAll(files_, data_, offset, chunk * RMD_BLOCK_BYTES,
                        buffer + uint64_t{done} * RMD_BLOCK_BYTES);
    if (status != SVC_OK) {
      Msg(RMD_TRACE, "Rmd: Failed to read (%e)", status);
      return status;
    }
    position_ += chunk;
    done += chunk;
    *blocks = done;
    *blockSize = RMD_BLOCK_BYTES;
  }
  return SVC_OK;
}

// Data goes at the position; what lay behind it is no longer part of the medium.
uint32_t RmdMedium::Write(uint32_t blockSize, uint32_t blocks, const uint8_t* data,
                          uint32_t* written) {
  *written = 0;
  if (layout_.readOnly) return RMD_STATUS_WRITE_PROTECTED;
  if (mode_ == 0 || mode_ == RMD_OPEN_READ || !haveRecord_) return RMD_STATUS_READ_ONLY;
  if (blockSize != RMD_BLOCK_BYTES || data == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t status = SVC_OK;
  uint32_t done = 0;
  while (done < blocks) {
    status = OpenData(position_ / layout_.blocksPerFile);
    if (status != SVC_OK) break;
    const uint32_t n =
        std::min(blocks - done, layout_.blocksPerFile - position_ % layout_.blocksPerFile);
    const uint64_t offset = uint64_t{position_ % layout_.blocksPerFile} * RMD_BLOCK_BYTES;
    dataWritten_ = true;  // also a failed write may have left bytes behind
    status = VldWriteAll(files_, data_, offset, n * RMD_BLOCK_BYTES,
                         data + uint64_t{done} * RMD_BLOCK_BYTES);
    if (status != SVC_OK) {
      Msg(RMD_TRACE, "Rmd: Failed to write (%e)", status);
      break;
    }
    position_ += n;
    done += n;
  }
  *written = done;
  if (done != 0) {
    // Runs for a partly failed write too, so the record matches what was written. With 100 blocks
    // and marks at 20 and 60, moving to 40 and writing 5 blocks leaves 45 blocks and only the mark
    // at 20.
    record_.blockCount = position_;
    record_.markCount = std::min(record_.markCount, markIndex_);
  }
  if (status != SVC_OK) return status;
  // The interval counts calls, not blocks. The data is flushed before the commit so that the
  // stored record does not count blocks that are not yet on the disk.
  if (++writesSinceCommit_ >= commitInterval_) {
    writesSinceCommit_ = 0;
    Msg(RMD_TRACE, "Rmd: Committing media control file at block position: %8.8lx",
        static_cast<unsigned long>(position_));
    status = FlushData();
    if (status == SVC_OK) status = Commit();
  }
  return status;
}

// Kind 1 writes set marks, any other kind file marks. A count of 0 changes no mark and cuts
// nothing off, but still flushes and commits, so it serves as a synchronise.
uint32_t RmdMedium::WriteMarks(uint32_t kind, uint32_t count) {
  if (layout_.readOnly) return RMD_STATUS_WRITE_PROTECTED;
  if (mode_ == 0 || mode_ == RMD_OPEN_READ || !haveRecord_) return RMD_STATUS_READ_ONLY;
  if (count != 0) {
    // Marks go at the position, after everything before it.
    record_.blockCount = position_;
    record_.markCount = markIndex_;
  }
  for (uint32_t i = 0; i < count; ++i) {
    // Marks that still fitted are kept and committed before the end of the medium is reported.
    if (record_.markCount == RMD_MARK_CAPACITY) {
      const uint32_t status = Commit();
      return status != SVC_OK ? status : RMD_STATUS_END_OF_MEDIUM;
    }
    const uint32_t n = record_.markCount;
    record_.marks[n] = position_;
    if (kind == 1) {
      record_.kinds[n / 32] |= 1u << (n % 32);
    } else {
      // The bit must be cleared explicitly, as a set mark cut off earlier may have left it set in
      // this place.
      record_.kinds[n / 32] &= ~(1u << (n % 32));
    }
    record_.markCount = n + 1;
    markIndex_ = n + 1;
  }
  const uint32_t status = FlushData();
  return status != SVC_OK ? status : Commit();
}

// Kind 0 counts every mark, 1 only set marks, 2 only file marks; a set mark ends a kind 2 search
// early. The position ends just behind the mark found. With marks file, set, file, skipping 2 of
// kind 2 stops behind the second with RMD_STATUS_SETMARK.
uint32_t RmdMedium::SkipToMark(uint32_t kind, uint32_t count) {
  if (count == 0 || kind > 2) return SVC_OK;
  while (markIndex_ < record_.markCount) {
    const bool set = RmdIsSetmark(record_, markIndex_);
    position_ = record_.marks[markIndex_];
    ++markIndex_;
    if (kind == 2 && set) return RMD_STATUS_SETMARK;
    if (kind == 0 || (kind == 1 && set) || (kind == 2 && !set)) {
      if (--count == 0) return SVC_OK;
    }
  }
  position_ = record_.blockCount;
  markIndex_ = record_.markCount;
  return RMD_STATUS_END_OF_DATA;
}

uint32_t RmdMedium::Erase(bool secure) {
  if (layout_.readOnly) return RMD_STATUS_WRITE_PROTECTED;
  CloseData();
  uint32_t status = SVC_OK;
  if (haveRecord_ && record_.blockCount != 0) {
    // Subtracting 1 keeps a full last file from naming one more: 262,136 blocks of the removable
    // layout end in file 0, 262,137 in file 1. The test for 0 blocks above prevents a wrap.
    const uint32_t last = (record_.blockCount - 1) / layout_.blocksPerFile;
    for (uint32_t file = 0; file <= last; ++file) {
      const std::string path = VldJoin(folder_, RmdDataFileName(file, layout_));
      if (!files_.Exists(path)) continue;
      const uint32_t removed = files_.Remove(path, secure);
      // The remaining files are still tried, and the first error is kept. The control file goes
      // only after every removal succeeded, so a failed erase can be repeated from its block
      // count.
      if (status == SVC_OK) status = removed;
    }
  }
  if (status != SVC_OK) return status;
  const std::string control = ControlPath();
  if (files_.Exists(control)) status = files_.Remove(control, secure);
  if (status != SVC_OK) return status;
  // The folder's removal is only attempted; its failure does not fail the erase.
  if (files_.Exists(folder_)) SUP_IGNORE_STATUS(files_.RemoveDirectory(folder_));
  record_ = {};
  haveRecord_ = false;
  position_ = 0;
  markIndex_ = 0;
  return SVC_OK;
}
