// A removable disk's medium as a tape: a folder holding the media control file (block count
// and mark table) and numbered data files of 262,136 blocks of 4 KiB each.
//
// Media control file, 8,192 bytes, little-endian:
//   0 "RKDK" | 4 creation time | 8 random value | 12 block size | 16 block count
//   | 20 mark capacity (1,979) | 24 mark count | 28 mark positions [1,979] (u32, ascending)
//   | 7,944 mark kinds (1,984 bits: set for a set mark)
// A mark at position p lies before block p and takes no block.
//
// The record is written whole to a temporary name, flushed and renamed into place, so a failed
// commit keeps the previous one. Not locked: the drive's device lock serialises its callers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sup/base.h"
#include "sup/trace.h"
#include "vldfiles.h"

// The drivers' own trace class.
inline constexpr TRACE_MESSAGE RMD_TRACE = 330;
inline constexpr uint32_t RMD_RECORD_BYTES = 8192;
inline constexpr uint32_t RMD_MARK_CAPACITY = 1979;
inline constexpr uint32_t RMD_MARKS_OFFSET = 28;
inline constexpr uint32_t RMD_KINDS_OFFSET = 7944;
inline constexpr uint32_t RMD_KIND_WORDS = (RMD_RECORD_BYTES - RMD_KINDS_OFFSET) / 4;
inline constexpr uint32_t RMD_BLOCK_BYTES = 4096;
inline constexpr uint32_t RMD_FILE_BYTES = 1073709056;
inline constexpr uint32_t RMD_BLOCKS_PER_FILE = RMD_FILE_BYTES / RMD_BLOCK_BYTES;
// The older disk format's data files hold twice as much.
inline constexpr uint32_t DSK_FILE_BYTES = 2147450880;
inline constexpr uint32_t DSK_BLOCKS_PER_FILE = DSK_FILE_BYTES / RMD_BLOCK_BYTES;
static_assert(DSK_BLOCKS_PER_FILE == 524280);
inline constexpr uint32_t RMD_DEFAULT_COMMIT_INTERVAL = 160;
static_assert(RMD_MARKS_OFFSET + 4 * RMD_MARK_CAPACITY == RMD_KINDS_OFFSET);
static_assert(RMD_BLOCKS_PER_FILE == 262136);

inline constexpr char RMD_FOLDER_NAME[] = "Removable Device Backup Data";
inline constexpr char RMD_CONTROL_NAME[] = "$rmdct.dat";

inline constexpr char DSK_CONTROL_NAME[] = "$dskct.dat";

inline constexpr uint32_t RMD_STATUS_FILEMARK = 4004;
inline constexpr uint32_t RMD_STATUS_SETMARK = 4005;
inline constexpr uint32_t RMD_STATUS_NOT_READY = 4013;
inline constexpr uint32_t RMD_STATUS_NOT_A_MEDIUM = 4014;
inline constexpr uint32_t RMD_STATUS_WRITE_PROTECTED = 4041;
inline constexpr uint32_t RMD_STATUS_END_OF_MEDIUM = 4034;
inline constexpr uint32_t RMD_STATUS_NO_MEDIA = 4038;
inline constexpr uint32_t RMD_STATUS_END_OF_DATA = 4042;
inline constexpr uint32_t RMD_STATUS_READ_ONLY = 4423;

inline constexpr uint32_t RMD_OPEN_READ = 1;
inline constexpr uint32_t RMD_OPEN_APPEND = 2;
inline constexpr uint32_t RMD_OPEN_OVERWRITE = 3;

struct RMD_RECORD {
  uint32_t created;
  uint32_t random;
  uint32_t blockSize;
  uint32_t blockCount;
  uint32_t markCapacity;
  uint32_t markCount;
  uint32_t marks[RMD_MARK_CAPACITY];
  uint32_t kinds[RMD_KIND_WORDS];
};

void RmdPutRecord(const RMD_RECORD& in, uint8_t* out);
// 36 for fewer than 8,192 bytes or a mark count, capacity or block size the record cannot
// hold, or marks out of order or past the block count; 2 for another magic.
[[nodiscard]] uint32_t RmdGetRecord(const uint8_t* in, size_t length, RMD_RECORD* out);
bool RmdIsSetmark(const RMD_RECORD& record, uint32_t mark);
// How a medium lies in its folder: the removable disk's, or the older disk format's, which is
// only ever read.
struct RMD_LAYOUT {
  const char* controlName;
  const char* dataSuffix;  // data file n is "nnnn" and this
  uint32_t blocksPerFile;
  bool readOnly;
};
inline constexpr RMD_LAYOUT RMD_REMOVABLE = {RMD_CONTROL_NAME, "$rmd.dat", RMD_BLOCKS_PER_FILE,
                                             false};
inline constexpr RMD_LAYOUT RMD_LEGACY = {DSK_CONTROL_NAME, "$dsk.dat", DSK_BLOCKS_PER_FILE, true};

// "nnnn$rmd.dat" for data file n.
std::string RmdDataFileName(uint32_t file, const RMD_LAYOUT& layout = RMD_REMOVABLE);

// A read-only layout opens only for reading (4041 otherwise), refuses writes, marks and erase
// with 4041, opens its files for reading only and creates nothing.
class RmdMedium {
 public:
  RmdMedium(VldFiles& files, std::string mediaFolder, uint32_t commitInterval,
            const RMD_LAYOUT& layout = RMD_REMOVABLE);
  // A read-only medium's start: its record must be there and readable (4013 otherwise).
  [[nodiscard]] uint32_t Check();
  ~RmdMedium();
  RmdMedium(const RmdMedium&) = delete;
  RmdMedium& operator=(const RmdMedium&) = delete;

  [[nodiscard]] uint32_t Open(uint32_t mode);
  [[nodiscard]] uint32_t Close();
  [[nodiscard]] uint32_t Read(uint32_t length, uint8_t* buffer, uint32_t* blockSize,
                              uint32_t* blocks);
  [[nodiscard]] uint32_t Write(uint32_t blockSize, uint32_t blocks, const uint8_t* data,
                               uint32_t* written);
  [[nodiscard]] uint32_t WriteMarks(uint32_t kind, uint32_t count);
  [[nodiscard]] uint32_t SkipToMark(uint32_t kind, uint32_t count);
  [[nodiscard]] uint32_t SetPosition(uint32_t block);
  uint32_t Position() const { return position_; }
  [[nodiscard]] uint32_t Erase(bool secure);
  const RMD_RECORD& Record() const { return record_; }
  bool HasRecord() const { return haveRecord_; }
  std::string ControlPath() const;

 private:
  [[nodiscard]] uint32_t LoadRecord(bool create);
  [[nodiscard]] uint32_t Commit();
  [[nodiscard]] uint32_t OpenData(uint32_t file);
  [[nodiscard]] uint32_t FlushData();
  void CloseData();
  void Locate(uint32_t block);
  void NewRecord();

  VldFiles& files_;
  std::string folder_;
  RMD_LAYOUT layout_;
  uint32_t commitInterval_;
  RMD_RECORD record_{};
  bool haveRecord_ = false;
  uint32_t mode_ = 0;
  uint32_t position_ = 0;
  uint32_t markIndex_ = 0;
  uint32_t writesSinceCommit_ = 0;
  SVC_HANDLE data_ = 0;
  uint32_t dataFile_ = 0;
  bool dataWritten_ = false;  // the open data file holds writes not yet flushed
};
