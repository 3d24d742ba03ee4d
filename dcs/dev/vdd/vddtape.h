// A virtual drive's cartridge as a tape: the media control file's descriptor pages walked by a
// cursor (page, index, blocks used of the run), the block number and the byte position in the
// cartridge's data stream, which lives in the loader's objects.
//
// Media control file: 0 the tape's first 4,096 bytes | 4,096 + 32,768 n descriptor page n.
// Every write or mark reaches the file at once with an end-of-data descriptor behind it, so a
// killed process leaves a tape that reads back to its last write. A finished write flushes the
// cartridge's data before the control file, so that after a crash the control file never
// records data the disk does not hold.
//
// Not locked: the drive's device lock serialises its callers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vldfiles.h"
#include "vldfmt.h"
#include "vldlib.h"

inline constexpr uint32_t VDD_STATUS_FILEMARK = 4004;
inline constexpr uint32_t VDD_STATUS_SETMARK = 4005;
inline constexpr uint32_t VDD_STATUS_NO_MEDIA = 4013;
inline constexpr uint32_t VDD_STATUS_NOT_LOADED = 4019;
inline constexpr uint32_t VDD_STATUS_LOADED = 4020;
inline constexpr uint32_t VDD_STATUS_CHANGED = 4031;
inline constexpr uint32_t VDD_STATUS_CAPACITY = 4034;
inline constexpr uint32_t VDD_STATUS_INCORRECT_LENGTH = 4035;
inline constexpr uint32_t VDD_STATUS_END_OF_DATA = 4042;
inline constexpr uint32_t VDD_STATUS_NOT_A_TAPE = 4014;
inline constexpr uint32_t VDD_BLOCK_BYTES = 4096;
// The drive's largest transfer unless its "maximumTransferSize" says otherwise.
inline constexpr uint32_t VDD_MAXIMUM_TRANSFER = 0x100000;

inline constexpr uint32_t VDD_MARK_ANY = 0;
inline constexpr uint32_t VDD_MARK_SET = 1;
inline constexpr uint32_t VDD_MARK_FILE = 2;

// The loader's object commands for the drive's cartridge, and the device controller's archive
// scheduling.
class VddObjects {
 public:
  virtual ~VddObjects() = default;
  [[nodiscard]] virtual uint32_t Open(VLD_MEDIA* media) = 0;
  [[nodiscard]] virtual uint32_t Write(VLD_MEDIA* media, uint64_t* position, uint32_t* count,
                                       const uint8_t* data, uint32_t* extent) = 0;
  [[nodiscard]] virtual uint32_t Read(VLD_MEDIA* media, uint64_t* position, uint32_t* count,
                                      uint8_t* data, uint32_t* extent) = 0;
  // What was written to the cartridge's data onto the disk.
  [[nodiscard]] virtual uint32_t Flush(VLD_MEDIA* media) = 0;
  [[nodiscard]] virtual uint32_t Close(VLD_MEDIA* media) = 0;
  [[nodiscard]] virtual uint32_t Truncate(VLD_MEDIA* media, bool secure) = 0;
  [[nodiscard]] virtual uint32_t TruncateMedia(VLD_MEDIA* media) = 0;
  // The loaded cartridge's record into its drive element.
  [[nodiscard]] virtual uint32_t Record(const VLD_MEDIA& media) = 0;
  [[nodiscard]] virtual uint32_t ScheduleArchive(const VLD_MEDIA& media, uint32_t delaySeconds,
                                                 uint32_t options) = 0;
};

// The object commands served by a library in this process, for one drive element.
class VddLibraryObjects final : public VddObjects {
 public:
  VddLibraryObjects(VldLibrary& library, uint32_t driveElement)
      : library_(library), element_(driveElement) {}
  uint32_t Open(VLD_MEDIA* media) override;
  uint32_t Write(VLD_MEDIA* media, uint64_t* position, uint32_t* count, const uint8_t* data,
                 uint32_t* extent) override;
  uint32_t Read(VLD_MEDIA* media, uint64_t* position, uint32_t* count, uint8_t* data,
                uint32_t* extent) override;
  uint32_t Flush(VLD_MEDIA* media) override;
  uint32_t Close(VLD_MEDIA* media) override;
  uint32_t Truncate(VLD_MEDIA* media, bool secure) override;
  uint32_t TruncateMedia(VLD_MEDIA* media) override;
  uint32_t Record(const VLD_MEDIA& media) override;
  uint32_t ScheduleArchive(const VLD_MEDIA& media, uint32_t delaySeconds, uint32_t options) override;
  // What archive requests were made, for hosts that pass them on.
  std::function<uint32_t(const VLD_MEDIA&, uint32_t, uint32_t)> archive;

 private:
  VldLibrary& library_;
  uint32_t element_;
  VLD_OBJECT object_;
};

class VddTape {
 public:
  VddTape(VldFiles& files, VddObjects& objects);
  ~VddTape();
  VddTape(const VddTape&) = delete;
  VddTape& operator=(const VddTape&) = delete;

  // Opens the control file (a new, empty one becomes an empty tape; an unreadable page 0 or
  // one that does not begin the tape fails the load and keeps the file) and the object.
  [[nodiscard]] uint32_t Load(const std::string& controlPath, const VLD_MEDIA& media);
  // Finishes writing, then hands back the record.
  [[nodiscard]] uint32_t Unload(VLD_MEDIA* media);
  bool Loaded() const { return control_ != 0; }
  const VLD_MEDIA& Media() const { return media_; }

  [[nodiscard]] uint32_t TestReady();
  [[nodiscard]] uint32_t Open(uint32_t mode);
  [[nodiscard]] uint32_t Close();
  // *written: blocks written, 0 on any failure.
  [[nodiscard]] uint32_t Write(uint32_t blockSize, uint32_t blocks, const uint8_t* data,
                               uint32_t* written);
  // Up to `limit` bytes of blocks of one size; *blockSize and *blocks say what came.
  [[nodiscard]] uint32_t Read(uint32_t limit, uint8_t* data, uint32_t* blockSize, uint32_t* blocks);
  [[nodiscard]] uint32_t WriteMarks(uint32_t kind, uint32_t count);
  [[nodiscard]] uint32_t SkipToMark(uint32_t kind, uint32_t count);
  uint32_t Position() const { return block_; }
  [[nodiscard]] uint32_t SetPosition(uint32_t block);
  [[nodiscard]] uint32_t SpaceBackward(uint32_t blocks);
  [[nodiscard]] uint32_t Erase(bool secure);
  [[nodiscard]] uint32_t SetArchived(const VLD_POSITION& position);
  void Eject();
  uint64_t StreamPosition() const { return stream_; }

 private:
  VLD_DESCRIPTOR Current() const;
  void SetCurrent(const VLD_DESCRIPTOR& d);
  bool AtEnd() const;
  bool AtBeginning() const;
  [[nodiscard]] uint32_t ReadPage(uint32_t page);
  [[nodiscard]] uint32_t WritePage();
  [[nodiscard]] uint32_t WriteEmptyPage(uint32_t page);
  [[nodiscard]] uint32_t Rewind();
  [[nodiscard]] uint32_t Advance();
  [[nodiscard]] uint32_t StepBack();
  [[nodiscard]] uint32_t SpaceForward(uint32_t blocks);
  [[nodiscard]] uint32_t Append(uint32_t code, uint32_t count);
  [[nodiscard]] uint32_t PrepareWrite();
  [[nodiscard]] uint32_t FinishWrite();
  [[nodiscard]] uint32_t WriteSegment(uint64_t position, uint32_t length, const uint8_t* data);
  [[nodiscard]] uint32_t ReadSegment(uint64_t position, uint32_t length, uint8_t* data);
  void CloseAll();

  VldFiles& files_;
  VddObjects& objects_;
  SVC_HANDLE control_ = 0;
  VLD_MEDIA media_{};
  std::vector<uint8_t> page_;
  uint32_t pageNumber_ = 0;
  uint32_t index_ = 0;
  uint32_t used_ = 0;
  uint32_t block_ = 0;
  uint64_t stream_ = 0;
  bool dirty_ = false;
  bool writing_ = false;
  bool present_ = false;
  bool changed_ = false;
  uint32_t openMode_ = 0;
  uint32_t lastExtent_ = 0;
};
