// The virtual drive's tape over the media control file and the loader's objects.
#include "vddtape.h"

#include <algorithm>
#include <cstring>

#include "sup/datetime.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

constexpr TRACE_MESSAGE kTrace = 311;
constexpr uint32_t kWalkSteps = VLD_CLUSTERS;  // descriptors walked in one step at most
constexpr uint32_t kOpenRead = 1;
constexpr uint32_t kOpenAppend = 2;
constexpr uint32_t kOpenWrite = 3;
constexpr uint32_t kSecondsPerMinute = 60;

// Descriptor pages follow the header block in the control file, so page 0 starts at
// VLD_HEADER_BLOCK_BYTES and page 2 lies two page lengths further on. The space in front holds the
// first bytes of the tape's data, which WriteSegment puts there.
uint64_t PageOffset(uint32_t page) {
  return VLD_HEADER_BLOCK_BYTES + uint64_t{page} * VLD_PAGE_BYTES;
}

bool IsMark(uint32_t code) {
  return code == VLD_DESC_FILEMARK || code == VLD_DESC_SETMARK;
}
// A run of data has no code of its own: its descriptor code is the block size in bytes. A block
// size must therefore be above zero and below VLD_DESC_BOT, and Write applies this same test to
// its argument.
bool IsData(uint32_t code) {
  return code != 0 && code < VLD_DESC_BOT;
}

// The variable starts at 0 so that a defined value comes back even when the time call fails; the
// status is dropped because a time stamp must not stop a read or a write.
uint32_t Now() {
  uint32_t now = 0;
  SUP_IGNORE_STATUS(SvcGetTime(&now));
  return now;
}

}  // namespace

// ---- The in-process object commands ----

uint32_t VddLibraryObjects::Open(VLD_MEDIA* media) {
  // The handle kept in object_ is filled here and then used by the read, write, flush, truncate
  // and close commands, so Open has to come before them.
  return library_.OpenObject(this, element_, media, &object_);
}
uint32_t VddLibraryObjects::Write(VLD_MEDIA* media, uint64_t* position, uint32_t* count,
                                  const uint8_t* data, uint32_t* extent) {
  return library_.WriteObject(media, &object_, position, count, data, extent);
}
uint32_t VddLibraryObjects::Read(VLD_MEDIA* media, uint64_t* position, uint32_t* count,
                                 uint8_t* data, uint32_t* extent) {
  return library_.ReadObject(media, &object_, position, count, data, extent);
}
uint32_t VddLibraryObjects::Flush(VLD_MEDIA*) {
  return library_.FlushObject(&object_);
}
uint32_t VddLibraryObjects::Close(VLD_MEDIA*) {
  return library_.CloseObject(&object_);
}
uint32_t VddLibraryObjects::Truncate(VLD_MEDIA* media, bool secure) {
  return library_.TruncateObject(media, &object_, secure);
}
uint32_t VddLibraryObjects::TruncateMedia(VLD_MEDIA* media) {
  return library_.TruncateMedia(media, &object_);
}
uint32_t VddLibraryObjects::Record(const VLD_MEDIA& media) {
  return library_.WriteMedia(element_, media);
}
uint32_t VddLibraryObjects::ScheduleArchive(const VLD_MEDIA& media, uint32_t delaySeconds,
                                            uint32_t options) {
  // The archive callback is optional. Without one nothing is scheduled and the call still reports
  // success.
  return archive ? archive(media, delaySeconds, options) : uint32_t{SVC_OK};
}

// ---- Tape ----

VddTape::VddTape(VldFiles& files, VddObjects& objects)
    : files_(files), objects_(objects), page_(VLD_PAGE_BYTES) {}

// Closes handles only. End of data and the media record are written by FinishWrite, which Close
// and Unload run while the tape is still loaded.
VddTape::~VddTape() {
  CloseAll();
}

// Decodes the slot under the cursor afresh at each call. The result is zeroed beforehand, so a
// slot that fails to decode is judged by its code like the others. Slot 0 of page 0 must hold the
// beginning-of-tape descriptor; anything else there makes the whole tape read as empty.
VLD_DESCRIPTOR VddTape::Current() const {
  VLD_DESCRIPTOR d{};
  SUP_IGNORE_STATUS(VldGetDescriptor(page_.data() + uint64_t{index_} * VLD_DESCRIPTOR_BYTES,
                                     VLD_DESCRIPTOR_BYTES, &d));
  // What cannot be a run or a mark ends the tape: nothing after damage is trusted.
  const bool first = pageNumber_ == 0 && index_ == 0;
  if (first) {
    if (d.code != VLD_DESC_BOT) d = {VLD_DESC_EOD, 1, 0};
  } else if (!(IsData(d.code) || IsMark(d.code) || d.code == VLD_DESC_EOD)) {
    d = {VLD_DESC_EOD, 1, d.position};
  }
  return d;
}

// Changes the page in memory only. The dirty flag makes ReadPage write the page out before it
// loads another over it.
void VddTape::SetCurrent(const VLD_DESCRIPTOR& d) {
  VldPutDescriptor(d, page_.data() + uint64_t{index_} * VLD_DESCRIPTOR_BYTES);
  dirty_ = true;
}

bool VddTape::AtEnd() const {
  return Current().code == VLD_DESC_EOD;
}
bool VddTape::AtBeginning() const {
  return pageNumber_ == 0 && index_ == 0;
}

// A page the file does not hold whole is the end of the tape.
uint32_t VddTape::ReadPage(uint32_t page) {
  // There is a single page buffer, so pending changes go to the file before it is overwritten. If
  // that write fails, the cursor stays on the old page with its changes intact.
  if (dirty_) {
    const uint32_t status = WritePage();
    if (status != SVC_OK) return status;
  }
  const uint32_t status = VldReadAll(files_, control_, PageOffset(page), VLD_PAGE_BYTES, page_.data());
  if (status != SVC_OK) {
    // The made-up page exists in memory only and is not marked dirty, so walking past the last
    // page does not lengthen the file. The call still succeeds, and callers learn of the end from
    // the descriptor.
    std::fill(page_.begin(), page_.end(), 0);
    VldPutDescriptor({VLD_DESC_EOD, 1, stream_}, page_.data());
  }
  pageNumber_ = page;
  return SVC_OK;
}

uint32_t VddTape::WritePage() {
  const uint32_t status =
      VldWriteAll(files_, control_, PageOffset(pageNumber_), VLD_PAGE_BYTES, page_.data());
  if (status != SVC_OK) {
    Msg(1952, "Vdd: Unable to write desc table (%ld)", static_cast<long>(status));
    return status;
  }
  // Cleared only after a complete write, so a failed page stays pending and can be written again.
  dirty_ = false;
  return SVC_OK;
}

// Builds the page in a buffer of its own, so page_ and the cursor stay on the page that is in use.
uint32_t VddTape::WriteEmptyPage(uint32_t page) {
  std::vector<uint8_t> empty(VLD_PAGE_BYTES, 0);
  VldPutDescriptor({VLD_DESC_EOD, 1, stream_}, empty.data());
  return VldWriteAll(files_, control_, PageOffset(page), VLD_PAGE_BYTES, empty.data());
}

// Drops unsaved page changes, since the flag is cleared before ReadPage could act on it; callers
// that need them write them first. The beginning-of-tape descriptor counts as one used entry,
// hence used_ = 1: the next Advance moves straight on to slot 1 while block_ is still 0.
uint32_t VddTape::Rewind() {
  dirty_ = false;
  const uint32_t status = ReadPage(0);
  if (status != SVC_OK) return status;
  index_ = 0;
  used_ = 1;
  block_ = 0;
  stream_ = 0;
  return SVC_OK;
}

// Makes the cursor point at something still to be passed. It stays put while the current run has
// blocks left, and otherwise moves to the next descriptor that is not empty, or to end of data.
// Success therefore does not mean there is a block: callers check for VLD_DESC_EOD themselves.
uint32_t VddTape::Advance() {
  VLD_DESCRIPTOR d = Current();
  if (d.code == VLD_DESC_EOD || used_ < d.count) return SVC_OK;
  // The bound keeps a table full of empty descriptors from holding the loop forever; running out
  // of steps is reported as end of data.
  for (uint32_t step = 0; step < kWalkSteps; ++step) {
    if (index_ + 1 == VLD_DESCRIPTORS_PER_PAGE) {
      const uint32_t status = ReadPage(pageNumber_ + 1);
      if (status != SVC_OK) return status;
      index_ = 0;
    } else {
      ++index_;
    }
    used_ = 0;
    d = Current();
    if (d.code == VLD_DESC_EOD || d.count != 0) return SVC_OK;
  }
  return VDD_STATUS_END_OF_DATA;
}

uint32_t VddTape::StepBack() {
  for (uint32_t step = 0; step < kWalkSteps && !AtBeginning(); ++step) {
    if (index_ == 0) {
      const uint32_t status = ReadPage(pageNumber_ - 1);
      if (status != SVC_OK) return status;
      index_ = VLD_DESCRIPTORS_PER_PAGE - 1;
    } else {
      --index_;
    }
    // Going backwards, a run is entered at its far end, so all its blocks count as passed and can
    // be given back one by one. Empty descriptors are skipped.
    used_ = Current().count;
    if (used_ != 0) return SVC_OK;
  }
  return SVC_OK;
}

// Marks count as blocks but take no room in the data, so they move block_ and not stream_. Over
// ten blocks of 512 bytes and one filemark, spacing 11 from the start leaves block_ at 11 and
// stream_ at 5120. Whole runs are passed in one step. If the tape ends early, the cursor stays at
// the end with the blocks passed so far counted.
uint32_t VddTape::SpaceForward(uint32_t blocks) {
  while (blocks != 0) {
    uint32_t status = Advance();
    if (status != SVC_OK) return status;
    const VLD_DESCRIPTOR d = Current();
    if (d.code == VLD_DESC_EOD || d.code == VLD_DESC_BOT) return VDD_STATUS_END_OF_DATA;
    const uint32_t k = std::min(blocks, d.count - used_);
    if (IsData(d.code)) stream_ += uint64_t{k} * d.code;
    block_ += k;
    used_ += k;
    blocks -= k;
  }
  return SVC_OK;
}

uint32_t VddTape::SpaceBackward(uint32_t blocks) {
  if (!Loaded()) return VDD_STATUS_NO_MEDIA;
  uint32_t status = FinishWrite();
  if (status != SVC_OK) return status;
  while (blocks != 0) {
    if (used_ == 0) {
      status = StepBack();
      if (status != SVC_OK) return status;
    }
    const VLD_DESCRIPTOR d = Current();
    if (d.code == VLD_DESC_BOT) return SVC_OK;
    if (d.code == VLD_DESC_EOD) return VDD_STATUS_END_OF_DATA;
    // Only the passed part of a run can be given back: with used_ at 3 and 5 blocks wanted, 3 are
    // taken here and the other 2 come from earlier descriptors.
    const uint32_t k = std::min(blocks, used_);
    if (IsData(d.code)) stream_ -= uint64_t{k} * d.code;
    block_ -= k;
    used_ -= k;
    blocks -= k;
  }
  return SVC_OK;
}

// The changed descriptor reaches the file with an end-of-data one behind it.
uint32_t VddTape::Append(uint32_t code, uint32_t count) {
  // An end-of-data slot is reused in place. Otherwise blocks of the same code join the current
  // run, as long as its 32-bit count does not overflow, and anything else opens the next slot.
  // Three blocks of 512 followed by two more give one run with a count of 5; a block of 1024 then
  // starts another.
  VLD_DESCRIPTOR d = Current();
  if (d.code == VLD_DESC_EOD) {
    d = {code, 0, stream_};
  } else if (d.code != code || d.count > UINT32_MAX - count) {
    if (index_ + 1 == VLD_DESCRIPTORS_PER_PAGE) {
      // WritePage takes its file offset from pageNumber_, so the full page has to go out before
      // the number moves on and the buffer is cleared.
      if (dirty_) {
        const uint32_t status = WritePage();
        if (status != SVC_OK) return status;
      }
      ++pageNumber_;
      index_ = 0;
      std::fill(page_.begin(), page_.end(), 0);
    } else {
      ++index_;
    }
    d = {code, 0, stream_};
  }
  d.count += count;
  SetCurrent(d);
  used_ = d.count;
  // End of data is not a block, so block_ stays. It also needs nothing behind it, and the page is
  // left dirty for FinishWrite to write.
  if (code == VLD_DESC_EOD) return SVC_OK;
  block_ += count;
  if (index_ + 1 < VLD_DESCRIPTORS_PER_PAGE) {
    VldPutDescriptor({VLD_DESC_EOD, 1, stream_},
                     page_.data() + uint64_t{index_ + 1} * VLD_DESCRIPTOR_BYTES);
    return WritePage();
  }
  // The run sits in the last slot of its page, so the end-of-data descriptor has to open the
  // following page.
  const uint32_t status = WritePage();
  return status != SVC_OK ? status : WriteEmptyPage(pageNumber_ + 1);
}

// Runs before data or marks are written and does its work once per series of writes, until
// FinishWrite clears writing_. Writing is possible at the very beginning, which discards the old
// contents, or at end of data. Anywhere between, the call returns SVC_NOT_HANDLED and changes no
// descriptor.
uint32_t VddTape::PrepareWrite() {
  if (writing_) return SVC_OK;
  if (block_ == 0) {
    uint32_t status = objects_.Truncate(&media_, false);
    if (status != SVC_OK) return status;
    media_.archived = {0, 0};
    status = Rewind();
    if (status != SVC_OK) return status;
  } else {
    // The end of the last run is where end of data begins.
    const uint32_t status = Advance();
    if (status != SVC_OK) return status;
    if (!AtEnd()) return SVC_NOT_HANDLED;
  }
  writing_ = true;
  return SVC_OK;
}

// A failed data flush records nothing: the write stays unfinished and the next finish flushes
// again.
uint32_t VddTape::FinishWrite() {
  if (!writing_) return SVC_OK;
  // Data is flushed before the descriptor table is closed and flushed, so the end of data set down
  // here does not describe bytes that failed to reach the object.
  uint32_t status = objects_.Flush(&media_);
  if (status != SVC_OK) {
    Msg(1952, "Vdd: Unable to flush the cartridge's data (%ld)", static_cast<long>(status));
    return status;
  }
  media_.endBytes = stream_;
  media_.endOfData = {block_, VLD_POSITION_BLOCK_KIND};
  // Leaves the cursor on the end-of-data slot. If a later step fails, writing_ is still set and
  // the next finish replaces that same slot instead of adding a second one.
  status = Append(VLD_DESC_EOD, 1);
  if (status == SVC_OK && dirty_) status = WritePage();
  if (status == SVC_OK) status = files_.Flush(control_);
  if (status != SVC_OK) return status;
  media_.state |= VLD_STATE_UNARCHIVED | VLD_STATE_HOLDS_DATA;
  writing_ = false;
  return objects_.Record(media_);
}

uint32_t VddTape::WriteSegment(uint64_t position, uint32_t length, const uint8_t* data) {
  // The limit is compared in units of 1 MiB and against the start of the segment alone. With a
  // capacity of 100, a write starting at byte 104857599 is accepted whole, and one starting at
  // 104857600 is refused.
  if ((VldEffectiveFlags(media_) & VLD_FLAG_CAPACITY_LIMIT) != 0 &&
      (position >> 20) >= VldEffectiveCapacity(media_)) {
    return VDD_STATUS_CAPACITY;
  }
  // Bytes that fall in the header block are kept twice: in front of the descriptor pages in the
  // control file, and in the object, which receives the full segment below. ReadSegment takes them
  // from the control file.
  if (position < VLD_HEADER_BLOCK_BYTES) {
    const uint32_t head =
        static_cast<uint32_t>(std::min<uint64_t>(length, VLD_HEADER_BLOCK_BYTES - position));
    const uint32_t status = VldWriteAll(files_, control_, position, head, data);
    if (status != SVC_OK) return status;
  }
  uint64_t at = position;
  uint32_t count = length;
  uint32_t extent = lastExtent_;
  uint32_t status = objects_.Write(&media_, &at, &count, data, &extent);
  if (status == SVC_OK && count != length) status = SVC_SHORT_WRITE;
  if (status != SVC_OK) return status;
  // When the object reports another extent than last time, a pending descriptor page is written at
  // once.
  if (extent != lastExtent_) {
    lastExtent_ = extent;
    if (dirty_) return WritePage();
  }
  return SVC_OK;
}

uint32_t VddTape::ReadSegment(uint64_t position, uint32_t length, uint8_t* data) {
  uint32_t head = 0;
  // A read that crosses the end of the header block is joined from two sources: the head from the
  // control file, and the rest from the object at the position just behind it.
  if (position < VLD_HEADER_BLOCK_BYTES) {
    head = static_cast<uint32_t>(std::min<uint64_t>(length, VLD_HEADER_BLOCK_BYTES - position));
    const uint32_t status = VldReadAll(files_, control_, position, head, data);
    if (status != SVC_OK) return status;
  }
  if (head == length) return SVC_OK;
  uint64_t at = position + head;
  uint32_t count = length - head;
  uint32_t extent = 0;
  const uint32_t status = objects_.Read(&media_, &at, &count, data + head, &extent);
  if (status == SVC_OK && count != length - head) return VLD_STATUS_SHORT_READ;
  return status;
}

uint32_t VddTape::Load(const std::string& controlPath, const VLD_MEDIA& media) {
  if (Loaded()) return VDD_STATUS_LOADED;
  SVC_HANDLE file = 0;
  uint32_t status = files_.Open(controlPath, VldFiles::kReadWrite | VldFiles::kCreate, &file);
  if (status != SVC_OK) {
    Msg(kTrace, "Vdd: Unable to open control %s (%ld)", controlPath.c_str(),
        static_cast<long>(status));
    return status;
  }
  control_ = file;
  media_ = media;
  uint64_t length = 0;
  status = files_.Length(file, &length);
  // A file with any length is never initialised, so a control file that turns out not to be a tape
  // is refused with its contents untouched.
  if (status == SVC_OK && length == 0) {
    // Only a new file becomes an empty tape.
    std::fill(page_.begin(), page_.end(), 0);
    VldPutDescriptor({VLD_DESC_BOT, 1, 0}, page_.data());
    VldPutDescriptor({VLD_DESC_EOD, 1, 0}, page_.data() + VLD_DESCRIPTOR_BYTES);
    pageNumber_ = 0;
    status = WritePage();
    if (status == SVC_OK) status = files_.Flush(file);
  } else if (status == SVC_OK) {
    status = VldReadAll(files_, file, PageOffset(0), VLD_PAGE_BYTES, page_.data());
    VLD_DESCRIPTOR first{};
    if (status == SVC_OK) status = VldGetDescriptor(page_.data(), VLD_DESCRIPTOR_BYTES, &first);
    if (status == SVC_OK && first.code != VLD_DESC_BOT) status = VDD_STATUS_NOT_A_TAPE;
    // Whatever went wrong in reading or decoding the first page, the caller gets the one status
    // for a file that is not a tape.
    if (status != SVC_OK) status = VDD_STATUS_NOT_A_TAPE;
  }
  if (status == SVC_OK) {
    status = objects_.Open(&media_);
    if (status != SVC_OK) {
      Msg(kTrace, "Vdd: Unable to open pool %s (%ld)", controlPath.c_str(),
          static_cast<long>(status));
    }
  }
  if (status == SVC_OK) status = Rewind();
  // Undoes the load as a whole: with the handle and media_ cleared, the object is back in its
  // unloaded state and Load can be tried again.
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(objects_.Close(&media_));
    SUP_IGNORE_STATUS(files_.Close(file));
    control_ = 0;
    media_ = {};
    return status;
  }
  present_ = true;
  // Makes the first TestReady after a load report VDD_STATUS_CHANGED.
  changed_ = true;
  writing_ = false;
  openMode_ = 0;
  lastExtent_ = 0;
  Msg(kTrace, "Vdd: Load vld media");
  return SVC_OK;
}

void VddTape::CloseAll() {
  if (control_ == 0) return;
  SUP_IGNORE_STATUS(objects_.Close(&media_));
  SUP_IGNORE_STATUS(files_.Close(control_));
  control_ = 0;
}

// A write that cannot be finished stops the unload and leaves the tape loaded, so the call can be
// repeated. A failure to schedule the archive does not stop it.
uint32_t VddTape::Unload(VLD_MEDIA* media) {
  Msg(kTrace, "Vdd: Unload vld media");
  if (!Loaded()) return VDD_STATUS_NOT_LOADED;
  uint32_t status = FinishWrite();
  if (status != SVC_OK) return status;
  if ((media_.state & VLD_STATE_UNARCHIVED) != 0 &&
      (VldEffectiveFlags(media_) & VLD_FLAG_ARCHIVE_ON_UNLOAD) != 0) {
    // The delay is held in minutes and passed on in seconds, so 5 becomes 300.
    SUP_IGNORE_STATUS(objects_.ScheduleArchive(
        media_, VldEffectiveDelay(media_) * kSecondsPerMinute,
        media_.libraryFlags & VLD_FLAG_ARCHIVE_OPTIONS));
  }
  *media = media_;
  // The caller's copy of the media record has to be taken before this, as media_ is wiped next.
  CloseAll();
  media_ = {};
  present_ = false;
  changed_ = true;
  openMode_ = 0;
  return SVC_OK;
}

// A change is reported once and then forgotten. Open goes through here too, so an Open straight
// after Load returns VDD_STATUS_CHANGED and the next one proceeds.
uint32_t VddTape::TestReady() {
  if (!Loaded() || !present_) return VDD_STATUS_NO_MEDIA;
  if (changed_) {
    changed_ = false;
    return VDD_STATUS_CHANGED;
  }
  return SVC_OK;
}

// Only marks the medium as absent. The control file and the object stay open until Unload, which
// does not look at present_.
void VddTape::Eject() {
  Msg(kTrace, "Vdd: Eject media");
  present_ = false;
  changed_ = true;
}

uint32_t VddTape::Open(uint32_t mode) {
  if (openMode_ != 0) return SVC_NOT_HANDLED;
  uint32_t status = TestReady();
  if (status != SVC_OK) return status;
  switch (mode & 0xFF) {
    // Opening for writing discards nothing yet. The tape is only rewound, and the old contents go
    // when the first write or mark finds block_ at 0 in PrepareWrite.
    case kOpenRead:
    case kOpenWrite:
      status = Rewind();
      break;
    case kOpenAppend:
      status = Rewind();
      // No tape is expected to hold this many blocks, so the walk runs into end of data, and that
      // status is the wanted result here.
      if (status == SVC_OK) status = SpaceForward(UINT32_MAX);
      if (status == VDD_STATUS_END_OF_DATA) status = SVC_OK;
      break;
    default:
      return SVC_BAD_ARGUMENT;
  }
  if (status != SVC_OK) return status;
  lastExtent_ = 0;
  openMode_ = mode & 0xFF;
  return SVC_OK;
}

uint32_t VddTape::Close() {
  if (openMode_ == 0) return SVC_NOT_HANDLED;
  const uint32_t status = FinishWrite();
  // The tape counts as closed even when finishing failed. In that case writing_ can still be set,
  // and a later operation that calls FinishWrite tries again.
  openMode_ = 0;
  return status;
}

uint32_t VddTape::Write(uint32_t blockSize, uint32_t blocks, const uint8_t* data,
                        uint32_t* written) {
  *written = 0;
  if (!Loaded()) return VDD_STATUS_NO_MEDIA;
  // Multiplied in 64 bits because the product of two 32-bit values can overflow, while the segment
  // length passed on is 32 bits wide.
  const uint64_t length = uint64_t{blockSize} * blocks;
  if (!IsData(blockSize) || blocks == 0 || length > UINT32_MAX || data == nullptr) {
    return SVC_BAD_ARGUMENT;
  }
  uint32_t status = PrepareWrite();
  if (status != SVC_OK) return status;
  media_.lastWrite = Now();
  status = WriteSegment(stream_, static_cast<uint32_t>(length), data);
  if (status != SVC_OK) return status;
  // The data is stored before the table mentions it, and stream_ moves before Append so that the
  // end-of-data descriptor placed behind the run carries the new end.
  stream_ += length;
  status = Append(blockSize, blocks);
  if (status != SVC_OK) return status;
  *written = blocks;
  return SVC_OK;
}

// Fills the buffer with blocks of one size, and can return a status other than success together
// with data. With a limit of 4096 and three blocks of 512 before a filemark, it returns
// VDD_STATUS_FILEMARK with *blocks at 3, already past the mark. Callers have to look at *blocks
// whatever the status.
uint32_t VddTape::Read(uint32_t limit, uint8_t* data, uint32_t* blockSize, uint32_t* blocks) {
  *blockSize = 0;
  *blocks = 0;
  if (!Loaded()) return VDD_STATUS_NO_MEDIA;
  uint32_t status = FinishWrite();
  if (status != SVC_OK) return status;
  media_.lastRead = Now();
  uint32_t remaining = limit;
  uint64_t done = 0;
  for (;;) {
    status = Advance();
    if (status != SVC_OK) return status;
    const VLD_DESCRIPTOR d = Current();
    if (d.code == VLD_DESC_EOD || d.code == VLD_DESC_BOT) return VDD_STATUS_END_OF_DATA;
    if (IsMark(d.code)) {
      status = SpaceForward(1);
      if (status != SVC_OK) return status;
      return d.code == VLD_DESC_FILEMARK ? VDD_STATUS_FILEMARK : VDD_STATUS_SETMARK;
    }
    // A change of block size ends the read in front of the new run, which the next call picks up.
    if (*blocks != 0 && d.code != *blockSize) return SVC_OK;
    // A first block larger than the buffer is not passed, so the caller can repeat the read with a
    // larger limit.
    if (d.code > remaining) return *blocks == 0 ? VDD_STATUS_INCORRECT_LENGTH : uint32_t{SVC_OK};
    const uint32_t e = std::min(d.count - used_, remaining / d.code);
    status = ReadSegment(stream_, e * d.code, data + done);
    if (status != SVC_OK) return status;
    status = SpaceForward(e);
    if (status != SVC_OK) return status;
    *blockSize = d.code;
    *blocks += e;
    done += uint64_t{e} * d.code;
    remaining -= e * d.code;
    // Stops without looking further, so a mark right behind a full buffer is reported by the next
    // read.
    if (remaining < d.code) return SVC_OK;
  }
}

uint32_t VddTape::WriteMarks(uint32_t kind, uint32_t count) {
  if (!Loaded()) return VDD_STATUS_NO_MEDIA;
  uint32_t code = 0;
  if (kind == VDD_MARK_SET) {
    code = VLD_DESC_SETMARK;
  } else if (kind == VDD_MARK_FILE) {
    code = VLD_DESC_FILEMARK;
  } else {
    return SVC_BAD_ARGUMENT;
  }
  if (count == 0) return SVC_OK;
  // Marks go through the same preparation as data, so writing one at the beginning of the tape
  // also discards the old contents.
  const uint32_t status = PrepareWrite();
  return status != SVC_OK ? status : Append(code, count);
}

// Ends just behind the last mark counted. Marks of another kind are passed without being counted:
// looking for two filemarks over filemark, setmark, filemark stops after the third descriptor. The
// walk starts at the current position.
uint32_t VddTape::SkipToMark(uint32_t kind, uint32_t count) {
  if (!Loaded()) return VDD_STATUS_NO_MEDIA;
  if (kind > VDD_MARK_FILE) return SVC_BAD_ARGUMENT;
  uint32_t status = FinishWrite();
  if (status != SVC_OK) return status;
  while (count != 0) {
    status = Advance();
    if (status != SVC_OK) return status;
    const VLD_DESCRIPTOR d = Current();
    if (d.code == VLD_DESC_EOD || d.code == VLD_DESC_BOT) return VDD_STATUS_END_OF_DATA;
    if (IsData(d.code)) {
      status = SpaceForward(d.count - used_);  // a run of data holds no mark: pass it whole
      if (status != SVC_OK) return status;
      continue;
    }
    const bool matches = kind == VDD_MARK_ANY ||
                         (kind == VDD_MARK_SET && d.code == VLD_DESC_SETMARK) ||
                         (kind == VDD_MARK_FILE && d.code == VLD_DESC_FILEMARK);
    status = SpaceForward(1);
    if (status != SVC_OK) return status;
    if (matches) --count;
  }
  return SVC_OK;
}

// Positions are found by walking the descriptors from the beginning, with marks counted as blocks.
// A block number past the end gives VDD_STATUS_END_OF_DATA and leaves the cursor there.
uint32_t VddTape::SetPosition(uint32_t block) {
  if (!Loaded()) return VDD_STATUS_NO_MEDIA;
  uint32_t status = FinishWrite();
  if (status == SVC_OK) status = Rewind();
  return status != SVC_OK ? status : SpaceForward(block);
}

uint32_t VddTape::Erase(bool secure) {
  if (!Loaded()) return VDD_STATUS_NO_MEDIA;
  uint32_t status = FinishWrite();
  if (status == SVC_OK) status = Rewind();
  if (status == SVC_OK) status = objects_.Truncate(&media_, secure);
  if (status != SVC_OK) return status;
  media_.archived = {0, 0};
  media_.endBytes = 0;
  media_.endOfData = {0, VLD_POSITION_BLOCK_KIND};
  // Slot 0 keeps the beginning-of-tape descriptor, so the end goes into slot 1. The index then
  // returns to 0, which fits the used_ = 1 set by Rewind, and the tape stands rewound and empty.
  index_ = 1;
  SetCurrent({VLD_DESC_EOD, 1, 0});
  status = WritePage();
  if (status == SVC_OK) status = files_.Flush(control_);
  if (status != SVC_OK) return status;
  index_ = 0;
  media_.mediumId = {};
  return objects_.Record(media_);
}

uint32_t VddTape::SetArchived(const VLD_POSITION& position) {
  if (!Loaded()) return VDD_STATUS_NO_MEDIA;
  media_.archived = position;
  // Only an archive that reaches the recorded end of data clears the unarchived state. An earlier
  // position is still recorded, but the cartridge goes on counting as unarchived.
  if (position == media_.endOfData) {
    media_.state &= ~uint32_t{VLD_STATE_UNARCHIVED};
    if ((VldEffectiveFlags(media_) & VLD_FLAG_RELEASE_ARCHIVED) != 0) {
      uint32_t status = FinishWrite();
      if (status == SVC_OK) status = objects_.TruncateMedia(&media_);
      // The tape is now the header block alone: read it as it is on file.
      if (status == SVC_OK) status = Rewind();
      if (status != SVC_OK) return status;
    }
  }
  return objects_.Record(media_);
}
