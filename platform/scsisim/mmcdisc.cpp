// The optical recorder personality: what an MMC drive answers about its disc, and the disc
// itself. Sequential media take writes only at the open track's next writable block; closing a
// track fixes its size and opens the next one behind it, closing a session counts it. A DVD+RW
// is one area read and written anywhere once formatted.
#include <algorithm>
#include <cstring>

#include "scsisim.h"
#include "scsisim_int.h"

namespace scsisim {

using namespace detail;

namespace {

// Transfer moves whole blocks of this size, and Block and the stored copies rely on it when they
// size a buffer, so a change here changes every offset into the caller's data.
constexpr uint32_t kBlock = 2048;

enum : uint8_t {
  kFormatUnit = 0x04,
  kStartStop = 0x1B,
  kReadFormatCapacities = 0x23,
  kRead10 = 0x28,
  kWrite10 = 0x2A,
  kSynchronizeCache = 0x35,
  kGetConfiguration = 0x46,
  kGetEventStatus = 0x4A,
  kReadDiscInformation = 0x51,
  kReadTrackInformation = 0x52,
  kCloseTrackSession = 0x5B,
  kBlank = 0xA1,
  kGetPerformance = 0xAC,
  kReadDvdStructure = 0xAD,
  kSetCdSpeed = 0xBB,
};

// Profile never returns 0x0010, so that entry is listed as supported but is not marked current for
// any kind of disc.
constexpr uint16_t kDriveProfiles[] = {0x0008, 0x0009, 0x000A, 0x0010, 0x0011, 0x001A, 0x001B};

// Appends one feature: a 4-byte head and then the body. The body length goes into a single byte,
// so a body must stay below 256 bytes. The seven profiles make a body of 28 bytes, which grows the
// answer by 32.
void AddFeature(std::vector<uint8_t>& answer, uint16_t code, bool current,
                const std::vector<uint8_t>& body) {
  const size_t at = answer.size();
  answer.resize(at + 4 + body.size(), 0);
  Put2(answer.data() + at, code);
  answer[at + 2] = current ? 0x01 : 0x00;
  answer[at + 3] = static_cast<uint8_t>(body.size());
  std::copy(body.begin(), body.end(), answer.begin() + static_cast<long>(at) + 4);
}

}  // namespace

Optical::Optical(std::string vendor, std::string product, std::string serial)
    : Target(std::move(vendor), std::move(product), std::move(serial), 0x05) {
  blockLength_ = kBlock;
}

// The disc is copied before Blank runs, because Blank sizes the first track from disc_.capacity.
// The unit attention makes the next command fail once, unless it is INQUIRY or REQUEST SENSE.
void Optical::Insert(const Disc& disc) {
  disc_ = disc;
  loaded_ = true;
  newMedium_ = true;
  sessions_ = 0;
  formats_ = 0;
  Blank();
  RaiseUnitAttention(0x28, 0x00);
}

// The description in disc_ stays behind, so code that runs without a disc has to look at loaded_
// first, as Configuration and Event do.
void Optical::Remove() {
  loaded_ = false;
  blocks_.clear();
  tracks_.clear();
}

// A sequential disc starts as one open track from block 0 with all its blocks free: a capacity of
// 1000 gives size 1000 and free 1000. The count of formats is left alone; Insert resets it.
void Optical::Blank() {
  blocks_.clear();
  tracks_.clear();
  sessions_ = 0;
  damaged_ = false;
  if (Sequential()) tracks_.push_back(Track{0, disc_.capacity, disc_.capacity});
}

// A block that was never written has no entry in the map and reads as 2048 zero bytes.
std::vector<uint8_t> Optical::Block(uint32_t block) const {
  const auto found = blocks_.find(block);
  return found != blocks_.end() ? found->second : std::vector<uint8_t>(kBlock, 0);
}

uint16_t Optical::Profile() const {
  switch (disc_.kind) {
    case Kind::kCdRom:
      return 0x0008;
    case Kind::kCdR:
      return 0x0009;
    case Kind::kCdRw:
      return 0x000A;
    case Kind::kDvdR:
      return 0x0011;
    case Kind::kDvdPlusR:
      return 0x001B;
    case Kind::kDvdPlusRw:
      return 0x001A;
  }
  // Reached only when the kind is none of the enumerators; the switch has no default, so a
  // compiler can warn about a kind added without its profile.
  return 0;
}

// The sense is filled in only when the answer is false. TEST UNIT READY in the common part and
// Personality both ask here.
bool Optical::Ready(Sense* sense) const {
  if (loaded_) return true;
  *sense = Sense{kNotReady, 0x3A, 0x00};
  return false;
}

bool Optical::ModePage(uint8_t page, std::vector<uint8_t>* bytes) const {
  if (page != 0x05) return false;
  // 0x34 is 52 bytes: the 2-byte page head and the 0x32 bytes its length byte announces.
  bytes->assign(0x34, 0);
  (*bytes)[0] = 0x05;
  (*bytes)[1] = 0x32;
  // Bytes 2 to 4 come back as the last mode select left them, so a caller that reads, changes and
  // rereads the page sees its own values.
  std::copy(writeMode_, writeMode_ + 3, bytes->begin() + 2);
  Put4(bytes->data() + 10, disc_.packet);
  return true;
}

bool Optical::OnModePage(uint8_t page, const uint8_t* bytes, uint32_t length) {
  // The copy reads up to byte 4, hence the minimum length of 5. Other bytes of the page are
  // dropped, and other pages are accepted without effect.
  if (page == 0x05 && length >= 5) std::copy(bytes + 2, bytes + 5, writeMode_);
  return true;
}

// Start/stop, configuration, events and speed are answered before the ready check, because they
// must work on an empty drive. The commands after it fail with "no medium" when no disc is loaded.
Target::Result Optical::Personality(Command& command) {
  const uint8_t opcode = command.cdb[0];
  if (opcode == kStartStop) {
    // Of the two low bits of byte 4, the upper asks for a tray movement and the lower for a start.
    // 0x02 therefore ejects, while 0x03, a load, leaves the disc as it is.
    if ((command.cdb[4] & 0x03) == 0x02) Remove();
    return Result::kGood;
  }
  if (opcode == kGetConfiguration) return Configuration(command);
  if (opcode == kGetEventStatus) return Event(command);
  if (opcode == kSetCdSpeed) return Result::kGood;
  Sense sense;
  if (!Ready(&sense)) return Check(sense.key, sense.asc, sense.ascq);
  switch (opcode) {
    case kReadDiscInformation:
      return DiscInformation(command);
    case kReadTrackInformation:
      return TrackInformation(command);
    case kReadFormatCapacities:
      return FormatCapacities(command);
    case kReadDvdStructure:
      return DvdStructure(command);
    case kGetPerformance:
      return Performance(command);
    case kRead10:
      return Transfer(command, false);
    case kWrite10:
      return Transfer(command, true);
    case kCloseTrackSession:
      return CloseTrackSession(command);
    case kSynchronizeCache:
      return Result::kGood;
    case kBlank:
      if (disc_.kind != Kind::kCdRw) return Check(kIllegalRequest, 0x30, 0x05);
      Blank();
      return Result::kGood;
    case kFormatUnit:
      if (disc_.kind != Kind::kDvdPlusRw) return Check(kIllegalRequest, 0x30, 0x05);
      ++formats_;
      blocks_.clear();
      // This marks the drive's own copy of the disc; the Disc the caller passed to Insert is not
      // changed.
      disc_.formatted = true;
      return Result::kGood;
    default:
      return Result::kUnknown;
  }
}

// The drive's profiles with the disc's current, morphing, random reading and writing of a
// DVD+RW, and a last feature long enough that every one before it is read.
Target::Result Optical::Configuration(Command& command) {
  std::vector<uint8_t> answer(8, 0);
  // With no disc the current profile is 0, which matches no entry of the list, so every profile is
  // then reported as not current.
  const uint16_t current = loaded_ ? Profile() : 0;
  Put2(answer.data() + 6, current);
  std::vector<uint8_t> profiles;
  for (uint16_t profile : kDriveProfiles) {
    profiles.push_back(static_cast<uint8_t>(profile >> 8));
    profiles.push_back(static_cast<uint8_t>(profile));
    profiles.push_back(profile == current ? 1 : 0);
    profiles.push_back(0);
  }
  AddFeature(answer, 0x0000, true, profiles);
  AddFeature(answer, 0x0002, true, {0, 0, 0, 0});
  const bool random = loaded_ && disc_.kind == Kind::kDvdPlusRw;
  // The body carries the block length 0x0800, which is 2048, and 16 blocks per unit. The feature
  // stays in the list when no DVD+RW is loaded, but is not marked current.
  AddFeature(answer, 0x0010, random, {0, 0, 0x08, 0x00, 0, 16, 0, 0});
  AddFeature(answer, 0x0020, random, {0, 0, 0, 0, 0, 0, 0x08, 0x00, 0, 16, 0, 0});
  AddFeature(answer, 0x0107, false, std::vector<uint8_t>(16, 0));
  Put4(answer.data(), static_cast<uint32_t>(answer.size()));
  return Reply(command, answer.data(), static_cast<uint32_t>(answer.size()));
}

Target::Result Optical::Event(Command& command) {
  // Lets a caller meet a drive that does not know the command; the new-medium event stays pending
  // in that case.
  if (refuseEvents_) return Check(kIllegalRequest, 0x20, 0x00);
  uint8_t answer[8] = {};
  Put2(answer, 6);
  answer[2] = 0x04;  // media class
  answer[3] = 0x10;  // media class events supported
  // After an insert the first answer is 0x02 for new medium, later ones are 0x00, and an empty
  // drive gives 0x03. The unit attention of the insert is reported by Execute before this code
  // runs, so it does not use up the event.
  answer[4] = newMedium_ && loaded_ ? 0x02 : (loaded_ ? 0x00 : 0x03);
  answer[5] = loaded_ ? 0x02 : 0x00;
  newMedium_ = false;
  return Reply(command, answer, sizeof answer);
}

Target::Result Optical::DiscInformation(Command& command) {
  uint8_t answer[34] = {};
  Put2(answer, 32);
  // A disc without a track list still reports one track, so the last track number is never below
  // the first.
  const uint32_t tracks = std::max<uint32_t>(static_cast<uint32_t>(tracks_.size()), 1);
  answer[3] = 1;
  answer[4] = static_cast<uint8_t>(sessions_ + 1);
  // One more than the closed sessions, for the one still open: after two closes this is 3. Low and
  // high bytes lie apart, here in bytes 4 and 9, and for the tracks in bytes 6 and 11.
  answer[9] = static_cast<uint8_t>((sessions_ + 1) >> 8);
  answer[6] = static_cast<uint8_t>(tracks);
  answer[11] = static_cast<uint8_t>(tracks >> 8);
  return Reply(command, answer, sizeof answer);
}

Target::Result Optical::TrackInformation(Command& command) {
  const uint32_t number = Get4(command.cdb + 2);
  uint8_t answer[40] = {};
  Put2(answer, 38);
  // Track numbers count from 1, so number - 1 below is a valid index only after this test.
  if (number == 0 || number > tracks_.size()) {
    // The lead-in, or a track the disc does not have: nothing of it.
    Put2(answer, 10);
    return Reply(command, answer, sizeof answer);
  }
  const Track& track = tracks_[number - 1];
  answer[2] = static_cast<uint8_t>(number);
  answer[3] = 1;
  if (damaged_) answer[5] = 0x20;
  // A track is blank as long as nothing has been written to it, which shows as free still being
  // equal to size.
  const bool blank = track.free == track.size;
  answer[6] = static_cast<uint8_t>((blank ? 0x40 : 0x00) | (disc_.packet != 0 ? 0x20 : 0x00));
  Put4(answer + 8, track.start);
  Put4(answer + 16, track.free);
  Put4(answer + 20, disc_.packet);
  Put4(answer + 24, track.size);
  return Reply(command, answer, sizeof answer);
}

Target::Result Optical::FormatCapacities(Command& command) {
  uint8_t answer[12] = {};
  answer[3] = 8;
  Put4(answer + 4, disc_.capacity);
  const bool plusRw = disc_.kind == Kind::kDvdPlusRw;
  // The format type sits above the two low bits: 0x26 << 2 gives 0x98 for a formatted DVD+RW.
  answer[8] = plusRw ? static_cast<uint8_t>(disc_.formatted ? 0x26 << 2 : 0x03) : 0x02;
  Put3(answer + 9, plusRw ? 0 : kBlock);
  return Reply(command, answer, sizeof answer);
}

Target::Result Optical::DvdStructure(Command& command) {
  if (!Dvd()) return Check(kIllegalRequest, 0x30, 0x02);
  std::vector<uint8_t> answer(2052, 0);
  const uint8_t format = command.cdb[7];
  if (format == 0xFF) {
    // An unformatted DVD+RW has no physical format structure: the list leaves it out here, and the
    // request for it is refused below. The two tests have to agree.
    const bool physical = disc_.kind != Kind::kDvdPlusRw || disc_.formatted;
    Put2(answer.data(), physical ? 8 : 4);
    answer[4] = 0xFF;
    answer[5] = 0x40;
    if (physical) {
      answer[9] = 0x40;
      Put2(answer.data() + 10, 2048);
    }
  } else if (format == 0x00) {
    if (disc_.kind == Kind::kDvdPlusRw && !disc_.formatted)
      return Check(kIllegalRequest, 0x30, 0x02);
    // The length does not count its own two bytes: 2052 - 2.
    Put2(answer.data(), 2050);
  } else {
    return Check(kIllegalRequest, 0x24, 0x00);
  }
  return Reply(command, answer.data(), static_cast<uint32_t>(answer.size()));
}

Target::Result Optical::Performance(Command& command) {
  uint8_t answer[24] = {};
  // The 24 bytes of the answer less the 4 of this length field.
  Put4(answer, 4 + 16);
  const uint32_t rate = Dvd() ? 5540 : 7056;
  Put4(answer + 8 + 8, rate);
  Put4(answer + 8 + 12, rate);
  return Reply(command, answer, sizeof answer);
}

// A sequential disc takes a write only at the open track's next writable block and only while
// the track has room; reads end at the recorded data.
Target::Result Optical::Transfer(Command& command, bool write) {
  const uint32_t first = Get4(command.cdb + 2);
  const uint32_t count = Get2(command.cdb + 7);
  // A buffer too short for all the blocks is refused before the first one moves, so the loop can
  // index it without further tests.
  if (command.length < uint64_t{count} * kBlock) return Check(kIllegalRequest, 0x24, 0x00);
  if (disc_.kind == Kind::kDvdPlusRw && !disc_.formatted) return Check(kMediumError, 0x30, 0x10);
  // Stays null for reads and for media that are not sequential; the loop then checks against the
  // disc's capacity instead of the track's room.
  Track* open = nullptr;
  if (write && Sequential()) {
    if (!tracks_.empty() && tracks_.back().free != 0) open = &tracks_.back();
    // The next writable block is the start plus what is already used: start 0, size 1000 and free
    // 990 give block 10. A gap or a rewrite fails here.
    if (open == nullptr || first != open->start + open->size - open->free) {
      return Check(kIllegalRequest, 0x21, 0x02);  // not the next writable address
    }
  }
  if (write && disc_.kind == Kind::kCdRom) return Check(kDataProtect, 0x27, 0x00);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t block = first + i;
    // Tested block by block, so the blocks before the failing one are moved and counted. With 2
    // free blocks and a write of 3, two are stored and the third is reported in the information
    // field. Reads may go up to the capacity; unwritten blocks come back as zeros.
    const bool room = open != nullptr ? open->free != 0 : block < disc_.capacity;
    if (!room) return Check(kIllegalRequest, 0x21, 0x00, 0, true, static_cast<int32_t>(block));
    uint8_t* data = command.data + uint64_t{i} * kBlock;
    if (write) {
      blocks_[block].assign(data, data + kBlock);
      // Lowering the free count also moves the next writable address, so a following write must
      // start right behind this one.
      if (open != nullptr) --open->free;
    } else {
      const std::vector<uint8_t> stored = Block(block);
      std::memcpy(data, stored.data(), kBlock);
    }
    command.transferred += kBlock;
  }
  return Result::kGood;
}

Target::Result Optical::CloseTrackSession(Command& command) {
  if (!Sequential()) return Result::kGood;
  const uint8_t function = command.cdb[2] & 0x07;
  if (function == 1) {
    // A blank track stays open, so repeated closes do not pile up empty tracks.
    if (tracks_.empty() || tracks_.back().free == tracks_.back().size) return Result::kGood;
    Track& track = tracks_.back();
    track.size -= track.free;
    track.free = 0;
    // Computed before push_back, which may move the tracks and leave the reference dangling. With
    // capacity 1000, a track at 0 of size 1000 with 600 free shrinks to 400, and the new track
    // starts at 400 with 600 blocks. On a full disc no track is opened, and further writes are
    // refused.
    const uint32_t next = track.start + track.size;
    if (next < disc_.capacity) {
      tracks_.push_back(Track{next, disc_.capacity - next, disc_.capacity - next});
    }
    return Result::kGood;
  }
  if (function == 2) {
    // Closing a session changes only the count; the open track stays as it is.
    ++sessions_;
    return Result::kGood;
  }
  return Check(kIllegalRequest, 0x24, 0x00);
}

}  // namespace scsisim
