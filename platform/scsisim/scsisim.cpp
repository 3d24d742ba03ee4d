/*
 * Answers SCSI commands from memory: the part common to all simulated targets, a tape drive and a
 * medium changer. Execute takes a command record and lets planned faults, a pending unit attention
 * and another's reservation come first, then tries Common and, if that does not know the opcode,
 * the personality. Handlers leave their sense in last_ through Check, and Execute writes it into
 * the record. The tape is a list of blocks and marks with position_ as an index into it. The
 * changer keeps a list of elements and carries a cartridge's recorded objects from one attached
 * drive to another.
 */
#include "scsisim.h"

#include <algorithm>
#include <cstring>

#include "scsisim_int.h"
#include "sup/bytes.h"
#include "sup/status.h"

namespace scsisim {
namespace {

using namespace detail;  // NOLINT(google-build-using-namespace): the simulator's own helpers

enum : uint8_t {
  kTestUnitReady = 0x00,
  kRewind = 0x01,
  kRequestSense = 0x03,
  kReadBlockLimits = 0x05,
  kRead6 = 0x08,
  kWrite6 = 0x0A,
  kWriteFilemarks = 0x10,
  kSpace = 0x11,
  kInquiry = 0x12,
  kModeSelect6 = 0x15,
  kReserve6 = 0x16,
  kRelease6 = 0x17,
  kErase = 0x19,
  kModeSense6 = 0x1A,
  // The same opcode means load or unload to the tape drive and a magazine eject to the changer.
  kLoadUnload = 0x1B,
  kPreventAllow = 0x1E,
  kInitializeElementStatus = 0x07,
  kLocate10 = 0x2B,
  kLogSelect = 0x4C,
  kLogSense = 0x4D,
  kReadAttribute = 0x8C,
  kWriteAttribute = 0x8D,
  kMoveMedium = 0xA5,
  kReadElementStatus = 0xB8,
  kReadPosition = 0x34,
  kModeSelect10 = 0x55,
  kModeSense10 = 0x5A,
};

// The three flags share sense byte 2 with the sense key, which has the low four bits, so they can
// be joined by OR.
constexpr uint8_t kFilemarkFlag = 0x80;
constexpr uint8_t kEomFlag = 0x40;
// A cartridge holds at most this many blocks and marks, as a real one's capacity bounds its
// marks too; without it a run of large mark counts would grow the medium without end.
constexpr size_t kObjectLimit = size_t{1} << 20;
constexpr uint8_t kIliFlag = 0x20;
constexpr uint32_t kMaximumBlock = 0xFFFFFF;

// Widens a 24-bit two's complement count: FF FF FE becomes -2, and 7F FF FF stays 8388607.
int32_t Signed3(const uint8_t* p) {
  uint32_t value = Get3(p);
  return (value & 0x800000) != 0 ? static_cast<int32_t>(value | 0xFF000000)
                                 : static_cast<int32_t>(value);
}

}  // namespace

// ---- The common part ----

Target::Target(std::string vendor, std::string product, std::string serial, uint8_t deviceType)
    : vendor_(std::move(vendor)),
      product_(std::move(product)),
      serial_(std::move(serial)),
      deviceType_(deviceType) {}

// One attention is held at a time, so a second one raised before a command has reported the first
// replaces it.
void Target::RaiseUnitAttention(uint8_t asc, uint8_t ascq) {
  pendingAttention_ = true;
  attention_ = Sense{};
  attention_.key = kUnitAttention;
  attention_.asc = asc;
  attention_.ascq = ascq;
}

// The first matching entry with uses left wins, so a fault for any opcode placed ahead of a
// specific one is used up first. Spent entries stay in the list with times 0. The pointer refers
// into faults_ and holds only while that list is not changed.
const Fault* Target::TakeFault(uint8_t opcode) {
  for (Fault& fault : faults_) {
    if (fault.times == 0) continue;
    if (fault.opcode != kAnyOpcode && fault.opcode != opcode) continue;
    --fault.times;
    return &fault;
  }
  return nullptr;
}

// Keeps the sense for Execute and for a later REQUEST SENSE. The count transferred is left alone,
// so a handler that moved part of the data sets that count itself.
Target::Result Target::Check(uint8_t key, uint8_t asc, uint8_t ascq, uint8_t flags,
                             bool informationValid, int32_t information) {
  last_ = Sense{key, asc, ascq, flags, informationValid, information};
  return Result::kCheck;
}

Target::Result Target::Reply(Command& command, const uint8_t* bytes, uint32_t count) {
  // A short buffer cuts the answer without an error: 96 bytes of inquiry data into a buffer of 36
  // give a count of 36.
  command.transferred = std::min(count, command.length);
  if (command.data != nullptr && command.transferred != 0) {
    std::memcpy(command.data, bytes, command.transferred);
  }
  return Result::kGood;
}

// The return value is the controller's status. A command that reached the device returns SVC_OK
// even when it failed, and the SCSI status and sense in the record tell the rest.
uint32_t Target::Execute(DCS_IOPB* record) {
  uint8_t* bytes = record->bytes;
  Command command{};
  command.cdb = bytes + SCS_CMD_CDB;
  // The length comes from the caller's record and is held to the size of the CDB field.
  command.cdbLength = std::min<uint32_t>(bytes::GetU32(bytes + SCS_CMD_CDB_LENGTH), SCS_CDB_BYTES);
  command.direction = bytes::GetU32(bytes + SCS_CMD_DIRECTION);
  command.length = bytes::GetU32(bytes + SCS_CMD_LENGTH);
  command.data =
      reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(bytes::GetU64(bytes + SCS_CMD_BUFFER)));
  // Handlers test the length before they touch the data, so a null buffer has to look like an
  // empty one.
  if (command.data == nullptr) command.length = 0;
  const uint8_t opcode = command.cdb[0];
  // Noted before anything can refuse the command, so commands ended by a fault are in the list
  // too.
  opcodes_.push_back(opcode);
  std::memset(bytes + SCS_CMD_SENSE, 0, SCS_SENSE_BYTES);
  bytes[SCS_CMD_STATUS] = SCS_STATUS_GOOD;
  // This field is the buffer length on the way in and the count moved on the way out. It must be
  // cleared after the length was read above; a transport fault then reports 0 bytes.
  bytes::PutU32(bytes + SCS_CMD_LENGTH, 0);

  // A planned fault replaces the command: no handler runs, nothing on the medium changes, and a
  // pending unit attention stays pending.
  if (const Fault* fault = TakeFault(opcode)) {
    if (fault->transport != 0) return fault->transport;
    // A status such as busy carries no sense, so the record's sense bytes stay zero and last_
    // keeps its old value.
    if (fault->statusByte != SCS_STATUS_CHECK_CONDITION) {
      bytes[SCS_CMD_STATUS] = fault->statusByte;
      return SVC_OK;
    }
    last_ = fault->sense;
  } else {
    Result result = Result::kGood;
    // These two pass both the unit attention and the reservation, and they do not use the
    // attention up.
    const bool exempt = opcode == kInquiry || opcode == kRequestSense;
    if (!exempt && pendingAttention_) {
      // Cleared as it is reported, so the same command sent again gets through. The refused
      // command itself has not been carried out.
      pendingAttention_ = false;
      last_ = attention_;
      result = Result::kCheck;
    } else if (!exempt && reservedByOther_) {
      bytes[SCS_CMD_STATUS] = SCS_STATUS_RESERVATION_CONFLICT;
      return SVC_OK;
    } else {
      bool handled = false;
      result = Common(command, &handled);
      if (!handled) result = Personality(command);
      // An opcode neither part knows ends as an illegal request with "invalid command operation
      // code".
      if (result == Result::kUnknown) result = Check(kIllegalRequest, 0x20, 0x00);
    }
    // Written for failed commands too: a read stopped by a filemark reports the blocks before it
    // along with its sense.
    bytes::PutU32(bytes + SCS_CMD_LENGTH, command.transferred);
    if (result == Result::kGood) {
      // A good command wipes older sense, so a REQUEST SENSE after it finds none.
      if (opcode != kRequestSense) last_ = Sense{};
      return SVC_OK;
    }
  }
  bytes[SCS_CMD_STATUS] = SCS_STATUS_CHECK_CONDITION;
  uint8_t* sense = bytes + SCS_CMD_SENSE;
  // Fixed-format sense: 0x70 for a current error, with the top bit set when the information field
  // counts.
  sense[0] = static_cast<uint8_t>(0x70 | (last_.informationValid ? 0x80 : 0));
  sense[2] = static_cast<uint8_t>(last_.flags | (last_.key & 0x0F));
  // A negative residue goes out as two's complement: -30 is stored as FF FF FF E2.
  Put4(sense + 3, static_cast<uint32_t>(last_.information));
  // Ten bytes follow the first eight, which makes 18 in all, the size REQUEST SENSE answers with
  // as well.
  sense[7] = 10;
  sense[12] = last_.asc;
  sense[13] = last_.ascq;
  return SVC_OK;
}

// Handles what every target shares. The handled flag, not the result, tells Execute whether to go
// on to the personality.
Target::Result Target::Common(Command& command, bool* handled) {
  *handled = true;
  switch (command.cdb[0]) {
    case kInquiry:
      return Inquiry(command);
    case kTestUnitReady: {
      Sense sense;
      if (Ready(&sense)) return Result::kGood;
      return Check(sense.key, sense.asc, sense.ascq);
    }
    case kRequestSense: {
      uint8_t reply[18] = {};
      reply[0] = static_cast<uint8_t>(0x70 | (last_.informationValid ? 0x80 : 0));
      reply[2] = static_cast<uint8_t>(last_.flags | (last_.key & 0x0F));
      Put4(reply + 3, static_cast<uint32_t>(last_.information));
      reply[7] = 10;
      reply[12] = last_.asc;
      reply[13] = last_.ascq;
      // Sense is handed out once. It is cleared after the reply has been built, so a second
      // request answers with none.
      last_ = Sense{};
      return Reply(command, reply, sizeof reply);
    }
    case kReserve6:
      reserved_ = true;
      return Result::kGood;
    case kRelease6:
      reserved_ = false;
      return Result::kGood;
    case kPreventAllow:
      prevented_ = (command.cdb[4] & 0x01) != 0;
      return Result::kGood;
    case kModeSense6:
      return ModeSense(command, false);
    case kModeSense10:
      return ModeSense(command, true);
    case kModeSelect6:
      return ModeSelect(command, false);
    case kModeSelect10:
      return ModeSelect(command, true);
    default:
      *handled = false;
      return Result::kUnknown;
  }
}

// Vendor and product are cut or padded with spaces to 8 and 16 characters, so the serial number
// begins at offset 24 whatever their lengths. Each replace puts in as many characters as it takes
// out, which keeps that width.
std::string Target::DeviceIdentifier() const {
  std::string identifier(24, ' ');
  identifier.replace(0, std::min<size_t>(vendor_.size(), 8), vendor_, 0, 8);
  identifier.replace(8, std::min<size_t>(product_.size(), 16), product_, 0, 16);
  return identifier + serial_;
}

Target::Result Target::Inquiry(Command& command) {
  const bool vpd = (command.cdb[1] & 0x01) != 0;
  const uint8_t page = command.cdb[2];
  if (!vpd) {
    // A page code makes sense only together with the bit that asks for vital product data.
    if (page != 0) return Check(kIllegalRequest, 0x24, 0x00);
    uint8_t reply[96] = {};
    reply[0] = deviceType_;
    reply[1] = 0x80;  // removable medium
    reply[2] = 5;
    reply[3] = 2;
    // Counts the bytes behind the first five: 96 - 5 is 91.
    reply[4] = sizeof reply - 5;
    PutText(reply + 8, 8, vendor_);
    PutText(reply + 16, 16, product_);
    PutText(reply + 32, 4, "0100");
    return Reply(command, reply, sizeof reply);
  }
  uint8_t reply[64] = {};
  reply[0] = deviceType_;
  reply[1] = page;
  switch (page) {
    case 0x00:
      reply[3] = 3;
      reply[4] = 0x00;
      reply[5] = 0x80;
      reply[6] = 0x83;
      return Reply(command, reply, 7);
    case 0x83: {
      const std::string identifier = DeviceIdentifier();
      // At most 56 characters, because 8 bytes of heads come before them in the 64-byte reply. A
      // serial of 10 characters makes an identifier of 34, a page length of 38 and a reply of 42
      // bytes.
      const uint8_t length = static_cast<uint8_t>(std::min<size_t>(identifier.size(), 56));
      reply[4] = 0x02;  // ASCII
      reply[5] = 0x01;  // T10 vendor identification
      reply[7] = length;
      std::memcpy(reply + 8, identifier.data(), length);
      Put2(reply + 2, 4u + length);
      return Reply(command, reply, 8u + length);
    }
    case 0x80: {
      const uint8_t length = static_cast<uint8_t>(std::min<size_t>(serial_.size(), 24));
      reply[3] = length;
      std::memcpy(reply + 4, serial_.data(), length);
      return Reply(command, reply, 4u + length);
    }
    default: {
      std::vector<uint8_t> own;
      // The personality supplies its page complete with the page head, so it goes out unchanged.
      if (!VpdPage(page, &own)) return Check(kIllegalRequest, 0x24, 0x00);
      return Reply(command, own.data(), static_cast<uint32_t>(own.size()));
    }
  }
}

// The header, one block descriptor with the block length, and the personality's page.
Target::Result Target::ModeSense(Command& command, bool ten) {
  // The two upper bits, which choose between current, changeable and default values, are dropped,
  // so each request gets the current ones.
  const uint8_t page = command.cdb[2] & 0x3F;
  std::vector<uint8_t> pageBytes;
  // Pages 0x00 and 0x3F pass without asking the personality and answer with the header and
  // descriptor alone.
  if (page != 0x00 && page != 0x3F && !ModePage(page, &pageBytes)) {
    return Check(kIllegalRequest, 0x24, 0x00);
  }
  const bool noDescriptors = (command.cdb[1] & 0x08) != 0;
  const uint32_t header = ten ? 8 : 4;
  const uint32_t descriptors = noDescriptors ? 0 : 8;
  std::vector<uint8_t> reply(header + descriptors, 0);
  // The block length is the last three bytes of the 8-byte descriptor, hence the offset of 5.
  if (descriptors != 0) Put3(reply.data() + header + 5, blockLength_);
  reply.insert(reply.end(), pageBytes.begin(), pageBytes.end());
  const uint32_t total = static_cast<uint32_t>(reply.size());
  if (ten) {
    // The length leaves out its own field, two bytes here and one in the short form. A 6-byte
    // command without a page answers 4 + 8 = 12 bytes and reports 11.
    Put2(reply.data(), total - 2);
    reply[3] = ModeHeaderFlags();
    Put2(reply.data() + 6, descriptors);
  } else {
    reply[0] = static_cast<uint8_t>(total - 1);
    reply[2] = ModeHeaderFlags();
    reply[3] = static_cast<uint8_t>(descriptors);
  }
  return Reply(command, reply.data(), total);
}

Target::Result Target::ModeSelect(Command& command, bool ten) {
  const uint32_t header = ten ? 8 : 4;
  if (command.direction != SCS_DIR_OUT || command.length < header) {
    command.transferred = command.length;
    // An empty parameter list is no error and changes nothing; one that cannot hold the header is
    // a list length error.
    return command.length == 0 ? Result::kGood : Check(kIllegalRequest, 0x1A, 0x00);
  }
  command.transferred = command.length;
  const uint32_t descriptors =
      ten ? Get2(command.data + 6) : static_cast<uint32_t>(command.data[3]);
  if (descriptors != 0) {
    // The first descriptor has to be whole and the whole block of descriptors must lie within the
    // list. Only the first is read, the others are skipped.
    if (descriptors < 8 || header + descriptors > command.length) {
      return Check(kIllegalRequest, 0x1A, 0x00);
    }
    const uint32_t length = Get3(command.data + header + 5);
    if (length > kMaximumBlock) return Check(kIllegalRequest, 0x26, 0x00);
    // Handed over before the pages are looked at, so a bad page further on fails the command with
    // the block length already passed on. Pages accepted before a bad one are not taken back
    // either.
    OnBlockLength(length);
  }
  // The pages behind the descriptors, each whole within the list.
  for (uint32_t at = header + descriptors; at + 2 <= command.length;) {
    // The length byte counts what follows the 2-byte page head. The loop condition makes sure both
    // head bytes are there, so the subtraction below cannot wrap; a single byte left at the end is
    // ignored.
    const uint32_t pageLength = 2u + command.data[at + 1];
    if (pageLength > command.length - at) return Check(kIllegalRequest, 0x1A, 0x00);
    if (!OnModePage(command.data[at] & 0x3F, command.data + at, pageLength)) {
      return Check(kIllegalRequest, 0x26, 0x00);
    }
    at += pageLength;
  }
  return Result::kGood;
}

// ---- The tape drive ----

Tape::Tape(std::string vendor, std::string product, std::string serial)
    : Target(std::move(vendor), std::move(product), std::move(serial), 0x01) {}

// Loads a blank cartridge: recorded objects and attributes of the last one are dropped, and the
// tape stands at its start. A caller that wants to keep recorded data must put it back afterwards,
// as Changer::Move does.
void Tape::Insert(const Medium& medium) {
  medium_ = medium;
  // A missing or too large early warning is moved to the capacity. Write never goes beyond the
  // capacity, so its early warning then never fires.
  if (medium_.earlyWarning == 0 || medium_.earlyWarning > medium_.capacity) {
    medium_.earlyWarning = medium_.capacity;
  }
  objects_.clear();
  attributes_.clear();
  mic_.clear();
  // The cartridge memory names the medium type: 0x80 for a write-once cartridge.
  attributes_[0x0408] = Attribute{0x00, {static_cast<uint8_t>(medium_.writeOnce ? 0x80 : 0x00)}};
  // The full share of the capacity; LogSense scales by this value over 0xFFFF.
  proportion_ = 0xFFFF;
  ForgetKey();
  position_ = 0;
  present_ = true;
  loaded_ = true;
  RaiseUnitAttention(0x28, 0x00);
}

// The recorded objects are lost here unless they were taken out first. medium_ keeps its old
// values, so its users test loaded_ or go through Ready.
void Tape::Remove() {
  present_ = false;
  loaded_ = false;
  objects_.clear();
  attributes_.clear();
  mic_.clear();
  ForgetKey();
  position_ = 0;
}

// Shows the recording as one number per object: a block as its size, a filemark as -1 and a
// setmark as -2. A 512-byte block, a filemark and a setmark give 512, -1, -2.
std::vector<int64_t> Tape::Layout() const {
  std::vector<int64_t> layout;
  for (const Object& object : objects_) {
    layout.push_back(object.kind == 0 ? static_cast<int64_t>(object.data.size()) : -object.kind);
  }
  return layout;
}

bool Tape::Ready(Sense* sense) const {
  // Tested first, because a cleaning cartridge is loaded as well and would pass the next test.
  if (loaded_ && medium_.cleaning) {
    *sense = Sense{kNotReady, 0x30, 0x03};  // cleaning cartridge installed
    return false;
  }
  if (loaded_) return true;
  // An unloaded cartridge sits in the drive's mouth: no medium until a LOAD takes it in.
  *sense = Sense{kNotReady, 0x3A, 0x00};
  return false;
}

// Sums the block data in front of the position. Marks hold no data and so use up none of the
// capacity. The walk is linear, and a position behind the end counts as the end.
uint64_t Tape::BytesUpTo(uint32_t position) const {
  uint64_t total = 0;
  for (uint32_t at = 0; at < position && at < objects_.size(); ++at)
    total += objects_[at].data.size();
  return total;
}

Target::Result Tape::Personality(Command& command) {
  const uint8_t opcode = command.cdb[0];
  // Handled ahead of the ready check, since a load has to work on a cartridge that is not loaded.
  if (opcode == kLoadUnload) {
    const bool load = (command.cdb[4] & 0x01) != 0;
    if (!present_) return Check(kNotReady, 0x3A, 0x00);
    // Only an unload is held back by a prevent command; a load goes through.
    if (!load && RemovalPrevented()) return Check(kIllegalRequest, 0x53, 0x02);
    loaded_ = load;
    position_ = 0;
    return Result::kGood;
  }
  if (opcode == kLogSense) return LogSense(command);
  // Ssc gets its try before the opcodes below and before their ready check, so a command it takes
  // has to test the medium itself.
  if (Result result = Result::kUnknown; Ssc(command, &result)) return result;
  // This switch admits opcodes and checks the medium, and the next one runs them. A new opcode
  // belongs in both: left out here it is unknown, and left out there it would be answered as a
  // READ POSITION.
  switch (opcode) {
    case kRewind:
    case kRead6:
    case kWrite6:
    case kWriteFilemarks:
    case kSpace:
    case kErase:
    case kLocate10:
    case kReadPosition:
    case kReadAttribute:
    case kWriteAttribute: {
      if ((opcode == kReadAttribute || opcode == kWriteAttribute) && refuseMam_) {
        // The result becomes "invalid command operation code" in Execute, as from a drive without
        // cartridge memory.
        return Result::kUnknown;
      }
      Sense sense;
      if (!Ready(&sense)) return Check(sense.key, sense.asc, sense.ascq);
      break;
    }
    default:
      return Result::kUnknown;
  }
  switch (opcode) {
    case kRewind:
      position_ = 0;
      return Result::kGood;
    case kRead6:
      return Read(command);
    case kWrite6:
      return Write(command);
    case kWriteFilemarks:
      return WriteMarks(command);
    case kSpace:
      return Space(command);
    case kErase:
      return Erase(command);
    case kLocate10:
      return Locate(command);
    case kReadAttribute:
      return ReadAttribute(command);
    case kWriteAttribute:
      return WriteAttribute(command);
    default:
      return ReadPosition(command);
  }
}

Target::Result Tape::Write(Command& command) {
  if (medium_.writeProtected) return Check(kDataProtect, 0x27, 0x00);
  const bool fixed = (command.cdb[1] & 0x01) != 0;
  const uint32_t count = Get3(command.cdb + 2);
  // A block length of 0 means variable blocks, so a fixed transfer has no size to work with.
  if (fixed && blockLength_ == 0) return Check(kIllegalRequest, 0x24, 0x00);
  // Worked out in 64 bits, because a 24-bit count times the block length can exceed 32 bits.
  const uint64_t bytesAsked = fixed ? uint64_t{count} * blockLength_ : count;
  if (bytesAsked > command.length) return Check(kIllegalRequest, 0x24, 0x00);
  // A write-once cartridge can only be appended to: the position must be the end of the recording.
  if (medium_.writeOnce && position_ < objects_.size()) return Check(kDataProtect, 0x30, 0x0C);
  // All refusals stand above this line, because from here on the old data behind the position is
  // gone.
  objects_.resize(position_);  // writing ends the recorded data here
  const uint64_t before = BytesUpTo(position_);
  // In variable mode the count is the size in bytes of a single block, and a count of 0 writes no
  // block.
  const uint32_t blocks = fixed ? count : (count != 0 ? 1 : 0);
  const uint32_t each = fixed ? blockLength_ : count;
  uint32_t written = 0;
  for (; written < blocks; ++written) {
    // A block is written whole or not at all. With 900 of 1000 bytes used and blocks of 60, the
    // first fits at 960 and the second would reach 1020, so it stops the loop.
    if (before + uint64_t{written + 1} * each > medium_.capacity) break;
    if (objects_.size() >= kObjectLimit) break;
    const uint8_t* from = command.data + uint64_t{written} * each;
    // In encryption mode 2 the block keeps the fingerprint of the key, otherwise 0. Read passes
    // the block to DecryptCheck before giving out its data.
    objects_.push_back(Object{0, std::vector<uint8_t>(from, from + each),
                              encryptionMode_ == 2 ? keyFingerprint_ : 0});
  }
  position_ = static_cast<uint32_t>(objects_.size());
  command.transferred = written * each;
  if (written < blocks) {
    // The information field holds what was not written: blocks in fixed mode, where 3 of 5 written
    // gives 2, and bytes in variable mode.
    return Check(kVolumeOverflow, 0x00, 0x02, kEomFlag, true,
                 static_cast<int32_t>(fixed ? blocks - written : each));
  }
  // All the data is on tape here. The check condition with no sense key and a residue of 0 is a
  // notice that the end is near, not a failed write.
  if (before + uint64_t{written} * each > medium_.earlyWarning) {
    return Check(kNoSense, 0x00, 0x02, kEomFlag, true, 0);
  }
  return Result::kGood;
}

Target::Result Tape::Read(Command& command) {
  const bool fixed = (command.cdb[1] & 0x01) != 0;
  const uint32_t count = Get3(command.cdb + 2);
  if (fixed && blockLength_ == 0) return Check(kIllegalRequest, 0x24, 0x00);
  const uint32_t blocks = fixed ? count : (count != 0 ? 1 : 0);
  uint32_t done = 0;
  for (; done < blocks; ++done) {
    // The end of the recording. Blocks read before it stay counted in transferred, and the
    // information field tells how much is missing.
    if (position_ >= objects_.size()) {
      return Check(kBlankCheck, 0x00, 0x05, 0, true,
                   static_cast<int32_t>(fixed ? blocks - done : count));
    }
    const Object& object = objects_[position_];
    if (object.kind == 0) {
      // Checked before the position moves, so the tape still stands in front of the refused block
      // and the read can be repeated with the right key.
      if (Result refused = DecryptCheck(object); refused != Result::kGood) {
        command.transferred = fixed ? static_cast<uint32_t>(std::min<uint64_t>(
                                          uint64_t{done} * blockLength_, command.length))
                                    : 0;
        return refused;
      }
    }
    if (object.kind != 0) {
      ++position_;  // the mark is passed
      // The information field counts what was not read: a fixed read of 5 that meets a mark after
      // 3 blocks returns those 3 and a residue of 2.
      return Check(kNoSense, 0x00, object.kind == 2 ? 0x03 : 0x01, kFilemarkFlag, true,
                   static_cast<int32_t>(fixed ? blocks - done : count));
    }
    const uint32_t asked = fixed ? blockLength_ : count;
    const uint32_t size = static_cast<uint32_t>(object.data.size());
    const uint64_t at = fixed ? uint64_t{done} * blockLength_ : 0;
    // The smallest of the size asked, the block's own size and the room left. The comparison with
    // the offset keeps the unsigned subtraction from wrapping once the buffer is full.
    const uint32_t copied = static_cast<uint32_t>(
        std::min<uint64_t>(std::min(asked, size), command.length > at ? command.length - at : 0));
    if (copied != 0) std::memcpy(command.data + at, object.data.data(), copied);
    // Never more than the buffer took: a fixed read into a short buffer moves what fits.
    command.transferred = static_cast<uint32_t>(std::min<uint64_t>(at + copied, command.length));
    // The block counts as passed even when only part of it was copied or its length is wrong, so
    // the next read gets the block behind it.
    ++position_;
    if (size != asked) {
      // A block of another length: the residue in the information field, and for fixed
      // reads the blocks not read.
      const int32_t residue = fixed ? static_cast<int32_t>(blocks - done)
                                    : static_cast<int32_t>(asked) - static_cast<int32_t>(size);
      // In variable mode the residue is the size asked less the real one: 100 asked of an 80-byte
      // block gives 20, and 50 asked gives -30, so a negative value means the block was cut.
      return Check(kNoSense, 0x00, 0x00, kIliFlag, true, residue);
    }
  }
  return Result::kGood;
}

Target::Result Tape::WriteMarks(Command& command) {
  if (medium_.writeProtected) return Check(kDataProtect, 0x27, 0x00);
  const uint32_t count = Get3(command.cdb + 2);
  // Bit 1 of byte 1 asks for setmarks, kind 2; otherwise filemarks, kind 1, are written.
  const int kind = (command.cdb[1] & 0x02) != 0 ? 2 : 1;
  if (medium_.writeOnce && position_ < objects_.size()) return Check(kDataProtect, 0x30, 0x0C);
  objects_.resize(position_);
  // The inner min keeps the subtraction from wrapping if the list is already over the limit. With
  // 10 places left, a count of 25 writes 10 marks and reports 15 as not written.
  const size_t room = kObjectLimit - std::min(objects_.size(), kObjectLimit);
  const uint32_t written = static_cast<uint32_t>(std::min<size_t>(count, room));
  objects_.resize(objects_.size() + written, Object{kind, {}});
  position_ = static_cast<uint32_t>(objects_.size());
  if (written < count) {
    return Check(kVolumeOverflow, 0x00, 0x02, kEomFlag, true,
                 static_cast<int32_t>(count - written));
  }
  return Result::kGood;
}

// Moves over blocks (code 0), filemarks (1) or setmarks (4), or to the end of the recording (3). A
// negative count moves backwards, and a stop on the way leaves the rest of the count in the
// information field.
Target::Result Tape::Space(Command& command) {
  const uint8_t code = command.cdb[1] & 0x07;
  const int32_t count = Signed3(command.cdb + 2);
  const uint32_t end = static_cast<uint32_t>(objects_.size());
  if (code == 3) {
    position_ = end;
    return Result::kGood;
  }
  // Turns the code into the kind an object must have to be counted, with -1 for codes that are not
  // supported.
  const int wanted = code == 0 ? 0 : code == 1 ? 1 : code == 4 ? 2 : -1;
  if (wanted < 0) return Check(kIllegalRequest, 0x24, 0x00);
  // The count came from 24 bits, so its negation cannot overflow.
  int32_t left = count < 0 ? -count : count;
  while (left > 0) {
    if (count > 0) {
      if (position_ >= end) return Check(kBlankCheck, 0x00, 0x05, 0, true, left);
      // The position moves before the object is judged, so a stop leaves the tape behind the mark.
      // In block, block, filemark, block, a space of 3 blocks from the start ends at position 3
      // with 1 left.
      const Object& object = objects_[position_++];
      if (object.kind == wanted) {
        --left;
      } else if (wanted == 0 || object.kind > wanted) {
        // A mark stops a block space; a setmark stops a filemark space too.
        return Check(kNoSense, 0x00, object.kind == 2 ? 0x03 : 0x01, kFilemarkFlag, true, left);
      }
    } else {
      if (position_ == 0) return Check(kNoSense, 0x00, 0x04, kEomFlag, true, left);
      // Going back, the tape ends up in front of the object looked at, so a mark that stops the
      // move is the next object to be read.
      const Object& object = objects_[--position_];
      if (object.kind == wanted) {
        --left;
      } else if (wanted == 0 || object.kind > wanted) {
        return Check(kNoSense, 0x00, object.kind == 2 ? 0x03 : 0x01, kFilemarkFlag, true, -left);
      }
    }
  }
  return Result::kGood;
}

// Positions count blocks and marks alike, as indexes into objects_. The first and last locations
// are equal, because a write goes straight to the medium and nothing waits in a buffer.
Target::Result Tape::ReadPosition(Command& command) {
  uint8_t reply[20] = {};
  if (position_ == 0) reply[0] |= 0x80;
  if (BytesUpTo(position_) > medium_.earlyWarning) reply[0] |= 0x40;
  Put4(reply + 4, position_);
  Put4(reply + 8, position_);
  return Reply(command, reply, sizeof reply);
}

Target::Result Tape::Locate(Command& command) {
  const uint32_t target = Get4(command.cdb + 3);
  // A target equal to the number of objects is valid and means the end of the recording. One
  // beyond it leaves the tape at that end and fails.
  if (target > objects_.size()) {
    position_ = static_cast<uint32_t>(objects_.size());
    return Check(kBlankCheck, 0x00, 0x05);
  }
  position_ = target;
  return Result::kGood;
}

void Tape::RaiseAlert(uint32_t code) {
  // Codes 1 to 64 map to bits 0 to 63. Others are ignored, since a shift by 64 or more is
  // undefined.
  if (code >= 1 && code <= 64) alerts_ |= uint64_t{1} << (code - 1);
}

// The supported pages (0x00) and the tape alert page (0x2E): one 1-byte flag per alert code,
// cleared once read whole.
Target::Result Tape::LogSense(Command& command) {
  // No ready check stands in front of this command, so a page that needs a cartridge, such as
  // 0x31, tests for it itself.
  const uint8_t page = command.cdb[2] & 0x3F;
  std::vector<uint8_t> reply(4, 0);
  reply[0] = page;
  // Appends one 8-byte log parameter: a 2-byte code, a control byte, the value length 4 and the
  // value.
  auto parameter = [&reply](uint32_t code, uint32_t value) {
    uint8_t bytes[8] = {0, 0, 0x40, 4};
    Put2(bytes, code);
    Put4(bytes + 4, value);
    reply.insert(reply.end(), bytes, bytes + sizeof bytes);
  };
  if (page == 0x00) {
    for (uint8_t supported : {0x00, 0x02, 0x03, 0x2E, 0x31, 0x3E}) reply.push_back(supported);
  } else if (page == 0x02 || page == 0x03) {
    // One array serves both pages: elements 0 and 1 belong to page 0x02, and elements 2 and 3 to
    // page 0x03.
    const uint32_t* counters = counters_ + (page == 0x02 ? 0 : 2);
    parameter(2, counters[0]);
    parameter(3, counters[1]);
  } else if (page == 0x31) {
    if (!loaded_) return Check(kNotReady, 0x3A, 0x00);
    // Multiplies before dividing to keep the precision: a capacity of 1000000 with a proportion of
    // 0x8000 gives 500007.
    const uint64_t capacity = medium_.capacity * proportion_ / 0xFFFF;
    // Counts the whole recording, wherever the tape stands now.
    const uint64_t used = BytesUpTo(static_cast<uint32_t>(objects_.size()));
    const uint64_t unit = medium_.capacityUnit != 0 ? medium_.capacityUnit : 1;
    // A recording larger than the scaled capacity leaves 0 and does not wrap. The unit was raised
    // from 0 to 1 above so that it can divide.
    parameter(1, static_cast<uint32_t>((capacity > used ? capacity - used : 0) / unit));
    parameter(2, 0);
    parameter(3, static_cast<uint32_t>(capacity / unit));
    parameter(4, 0);
  } else if (page == 0x3E) {
    if (refuseMic_) return Check(kIllegalRequest, 0x24, 0x00);
    // The stored bytes go out as the complete page, head included. Without any, the code falls
    // through to an empty page with length 0.
    if (!mic_.empty()) return Reply(command, mic_.data(), static_cast<uint32_t>(mic_.size()));
  } else if (page == 0x2E) {
    return AlertPage(command, &alerts_);
  } else {
    return Check(kIllegalRequest, 0x24, 0x00);
  }
  // The length covers the parameters and not the 4-byte page head.
  Put2(reply.data() + 2, static_cast<uint32_t>(reply.size() - 4));
  return Reply(command, reply.data(), static_cast<uint32_t>(reply.size()));
}

// Medium configuration: the write-once bit of the loaded cartridge.
bool Tape::ModePage(uint8_t page, std::vector<uint8_t>* bytes) const {
  if (page == 0x0F) {
    // Data compression: DCE (byte 2 bit 7) as set, DCC (bit 6) always.
    bytes->assign(16, 0);
    (*bytes)[0] = 0x0F;
    (*bytes)[1] = 0x0E;
    (*bytes)[2] = static_cast<uint8_t>(0x40 | (compression_ ? 0x80 : 0x00));
    return true;
  }
  if (page == 0x31) {
    // The vendor page of the cartridge's memory: byte 4 bit 7 while the cartridge has one.
    if (refuseMic_) return false;
    bytes->assign(10, 0);
    (*bytes)[0] = 0x31;
    (*bytes)[1] = 0x08;
    (*bytes)[4] = loaded_ ? 0x80 : 0x00;
    return true;
  }
  // Returning false makes ModeSense refuse the page as an invalid field.
  if (page != 0x1D) return false;
  bytes->assign(32, 0);
  (*bytes)[0] = 0x1D;
  (*bytes)[1] = 0x1E;
  (*bytes)[2] = loaded_ && medium_.writeOnce ? 0x01 : 0x00;
  return true;
}

Target::Result Tape::ReadAttribute(Command& command) {
  return ReadAttributes(command, attributes_);
}

Target::Result Tape::WriteAttribute(Command& command) {
  // Write protection belongs to the cartridge in the drive, so it is tested here and not in the
  // shared WriteAttributes.
  if (medium_.writeProtected) return Check(kDataProtect, 0x27, 0x00);
  return WriteAttributes(command, &attributes_);
}

// Attribute values from the first identifier asked on: a 4-byte length of all there are,
// then identifier, format, length and value of each, cut to the allocation.
Target::Result Target::ReadAttributes(Command& command, const Attributes& attributes) {
  const uint8_t action = command.cdb[1] & 0x1F;
  // Action 0 reads values and action 1 lists the identifiers; others are refused.
  if (action != 0x00 && action != 0x01) return Check(kIllegalRequest, 0x24, 0x00);
  const uint16_t first = static_cast<uint16_t>(Get2(command.cdb + 8));
  std::vector<uint8_t> reply(4, 0);
  if (action == 0x01) {
    // The attribute list: the identifiers there are.
    for (const auto& [id, attribute] : attributes) {
      reply.push_back(static_cast<uint8_t>(id >> 8));
      reply.push_back(static_cast<uint8_t>(id));
    }
    Put4(reply.data(), static_cast<uint32_t>(reply.size() - 4));
    return Reply(command, reply.data(), static_cast<uint32_t>(reply.size()));
  }
  // The attributes are ordered by identifier, so this starts at the first one not below the one
  // asked for, even if that one does not exist. If all are lower, the reply is the 4-byte length
  // with 0.
  for (auto it = attributes.lower_bound(first); it != attributes.end(); ++it) {
    uint8_t head[5];
    Put2(head, it->first);
    head[2] = it->second.format;
    Put2(head + 3, static_cast<uint32_t>(it->second.value.size()));
    reply.insert(reply.end(), head, head + sizeof head);
    reply.insert(reply.end(), it->second.value.begin(), it->second.value.end());
  }
  // Gives the full length even when Reply then cuts the data, so a caller can learn how large a
  // buffer to bring.
  Put4(reply.data(), static_cast<uint32_t>(reply.size() - 4));
  return Reply(command, reply.data(), static_cast<uint32_t>(reply.size()));
}

// A parameter list of attributes; one of length 0 removes its identifier. A list running
// past its own length changes nothing.
Target::Result Target::WriteAttributes(Command& command, Attributes* attributes) {
  command.transferred = command.length;
  if (command.length < 4) return Check(kIllegalRequest, 0x1A, 0x00);
  const uint32_t listed = Get4(command.data);
  // The test for 4 bytes above keeps this subtraction from wrapping.
  if (listed > command.length - 4) return Check(kIllegalRequest, 0x1A, 0x00);
  const uint32_t end = 4 + listed;
  // The list is first read to its end and then applied, so a malformed entry near the end leaves
  // all attributes as they were.
  std::vector<std::pair<uint16_t, Attribute>> items;
  for (uint32_t at = 4; at < end;) {
    if (end - at < 5) return Check(kIllegalRequest, 0x26, 0x00);
    const uint32_t length = Get2(command.data + at + 3);
    // An entry has a 5-byte head and then its value. The head was checked just before, so the
    // remaining length cannot go below zero; a 1-byte value moves on by 6.
    if (length > end - at - 5) return Check(kIllegalRequest, 0x26, 0x00);
    const uint8_t* value = command.data + at + 5;
    items.push_back({static_cast<uint16_t>(Get2(command.data + at)),
                     Attribute{command.data[at + 2], std::vector<uint8_t>(value, value + length)}});
    at += 5 + length;
  }
  // Applied in list order, so the last of several entries for one identifier decides.
  for (auto& [id, attribute] : items) {
    if (attribute.value.empty()) {
      attributes->erase(id);
    } else {
      (*attributes)[id] = std::move(attribute);
    }
  }
  return Result::kGood;
}

// ---- The changer ----

// One 1-byte flag per alert code; only a read that took the whole page delivered the flags.
Target::Result Target::AlertPage(Command& command, uint64_t* alerts) {
  std::vector<uint8_t> reply(4, 0);
  reply[0] = 0x2E;
  // 64 parameters of 5 bytes and the 4-byte head make a page of 324 bytes.
  for (uint32_t code = 1; code <= 64; ++code) {
    const uint8_t parameter[5] = {0, static_cast<uint8_t>(code), 0x40, 1,
                                  static_cast<uint8_t>((*alerts >> (code - 1)) & 1)};
    reply.insert(reply.end(), parameter, parameter + sizeof parameter);
  }
  // The flags are already copied into the reply, so they can be cleared here. A buffer shorter
  // than 324 bytes leaves them set for the next read.
  if (command.length >= reply.size()) *alerts = 0;
  Put2(reply.data() + 2, static_cast<uint32_t>(reply.size() - 4));
  return Reply(command, reply.data(), static_cast<uint32_t>(reply.size()));
}

// Builds the elements once from the geometry: the transport, then slots, ports and drives, each in
// rising address order. Status pages list them in this order. If address ranges overlap, lookups
// find the earlier element.
Changer::Changer(std::string vendor, std::string product, std::string serial,
                 const Geometry& geometry)
    : Target(std::move(vendor), std::move(product), std::move(serial), 0x08), geometry_(geometry) {
  const auto Add = [this](uint8_t type, uint16_t address) {
    Element element;
    element.type = type;
    element.address = address;
    elements_.push_back(std::move(element));
  };
  Add(1, geometry.transport);
  for (uint16_t i = 0; i < geometry.slots; ++i) {
    Add(2, static_cast<uint16_t>(geometry.firstSlot + i));
  }
  for (uint16_t i = 0; i < geometry.ports; ++i) {
    Add(3, static_cast<uint16_t>(geometry.firstPort + i));
  }
  for (uint16_t i = 0; i < geometry.drives; ++i) {
    Add(4, static_cast<uint16_t>(geometry.firstDrive + i));
  }
}

// The pointer refers into elements_ and is valid only as long as no element is added to it.
Changer::Element* Changer::Find(uint16_t address) {
  for (Element& element : elements_) {
    if (element.address == address) return &element;
  }
  return nullptr;
}

// Places a cartridge by hand, or empties the element when the barcode is empty. Its origin is
// forgotten, and a drive attached to the element is not loaded; that happens in Move.
bool Changer::Put(uint16_t address, const std::string& barcode) {
  Element* element = Find(address);
  if (element == nullptr) return false;
  element->barcode = barcode;
  element->source = 0;
  return true;
}

bool Changer::SetDriveIdentifier(uint16_t address, const std::string& identifier) {
  Element* element = Find(address);
  if (element == nullptr || element->type != 4) return false;
  element->identifier = identifier;
  return true;
}

bool Changer::SetAlternateTag(uint16_t address, const std::string& tag) {
  Element* element = Find(address);
  if (element == nullptr) return false;
  element->alternate = tag;
  // Switches the alternate tag on for the whole changer: from now on every descriptor asked for
  // with tags has room for both.
  alternateTags_ = true;
  return true;
}

bool Changer::SetDriveAddress(uint16_t address, uint8_t target, uint8_t lun, bool otherBus) {
  Element* element = Find(address);
  if (element == nullptr || element->type != 4) return false;
  element->addressed = true;
  element->otherBus = otherBus;
  element->target = target;
  // The unit number shares its descriptor byte with flags, so only three bits of it are kept.
  element->lun = static_cast<uint8_t>(lun & 0x07);
  return true;
}

// The changer stores the bare pointer and uses it in each Move from or to this element, so the
// drive must live as long as such moves can come.
bool Changer::AttachDrive(uint16_t address, Tape* drive) {
  Element* element = Find(address);
  if (element == nullptr || element->type != 4) return false;
  element->drive = drive;
  return true;
}

// Looked up when Move next puts this barcode into a drive; a cartridge already loaded keeps the
// medium it was inserted with.
void Changer::SetMedium(const std::string& barcode, const Tape::Medium& medium) {
  media_[barcode] = medium;
}

void Changer::SetCapabilities(uint8_t storage, const uint8_t (&moves)[4]) {
  storageFlags_ = storage;
  std::memcpy(moves_, moves, sizeof(moves_));
}

// An empty element and an unknown address give the same empty string.
std::string Changer::At(uint16_t address) const {
  for (const Element& element : elements_) {
    if (element.address == address) return element.barcode;
  }
  return "";
}

// A changer has no medium of its own to wait for, so TEST UNIT READY passes here and the sense is
// not touched.
bool Changer::Ready(Sense*) const {
  return true;
}

// Element address assignment: first address and count of each element type; device
// capabilities: what each element type stores and where each may move to.
bool Changer::ModePage(uint8_t page, std::vector<uint8_t>* bytes) const {
  if (page == 0x1F) {
    bytes->assign(20, 0);
    uint8_t* p = bytes->data();
    p[0] = 0x1F;
    p[1] = 0x12;
    p[2] = storageFlags_;
    std::memcpy(p + 4, moves_, sizeof(moves_));
    return true;
  }
  if (page != 0x1D) return false;
  // Twenty bytes: the 2-byte page head and the 0x12 bytes its length byte announces. After that,
  // address and count alternate for each element type.
  bytes->assign(20, 0);
  uint8_t* p = bytes->data();
  p[0] = 0x1D;
  p[1] = 0x12;
  Put2(p + 2, geometry_.transport);
  Put2(p + 4, 1);
  Put2(p + 6, geometry_.firstSlot);
  Put2(p + 8, geometry_.slots);
  Put2(p + 10, geometry_.firstPort);
  Put2(p + 12, geometry_.ports);
  Put2(p + 14, geometry_.firstDrive);
  Put2(p + 16, geometry_.drives);
  return true;
}

Target::Result Changer::Personality(Command& command) {
  switch (command.cdb[0]) {
    case kInitializeElementStatus:
      // The element list is kept current by every move, so there is nothing to scan.
      return Result::kGood;
    case kReadElementStatus:
      return ReadElementStatus(command);
    case kMoveMedium:
      return Move(command);
    case kLoadUnload:
      return Eject(command);
    case kReadAttribute:
    case kWriteAttribute:
      return AttributeCommand(command);
    case kLogSense:
      return LogSense(command);
    default:
      return Result::kUnknown;
  }
}

// The attribute commands of the cartridge in the element of CDB bytes 2-3 (type in byte 4,
// 0 for any).
Target::Result Changer::AttributeCommand(Command& command) {
  const Element* element = Find(static_cast<uint16_t>(Get2(command.cdb + 2)));
  const uint8_t type = command.cdb[4];
  // The type is a cross-check on the address: asking for a drive at a slot's address is refused
  // like an address that does not exist.
  if (element == nullptr || (type != 0 && type != element->type)) {
    return Check(kIllegalRequest, 0x21, 0x01);
  }
  if (element->barcode.empty()) return Check(kNotReady, 0x3A, 0x00);
  // The memory is kept by barcode, so it follows the cartridge through all elements. It is created
  // empty on the first access, even by a read.
  Attributes& memory = memories_[element->barcode];
  if (command.cdb[0] == kReadAttribute) return ReadAttributes(command, memory);
  return WriteAttributes(command, &memory);
}

// The supported pages (0x00) and the tape alert page (0x2E).
Target::Result Changer::LogSense(Command& command) {
  const uint8_t page = command.cdb[2] & 0x3F;
  if (page == 0x2E) return AlertPage(command, &alerts_);
  if (page != 0x00) return Check(kIllegalRequest, 0x24, 0x00);
  // The head with a length of 2, followed by the two page codes.
  const uint8_t reply[] = {0x00, 0x00, 0x00, 0x02, 0x00, 0x2E};
  return Reply(command, reply, sizeof reply);
}

// An unknown barcode and a missing attribute both give an empty vector; find is used so that the
// lookup creates no memory.
std::vector<uint8_t> Changer::CartridgeAttribute(const std::string& barcode, uint16_t id) const {
  const auto memory = memories_.find(barcode);
  if (memory == memories_.end()) return {};
  const auto attribute = memory->second.find(id);
  return attribute != memory->second.end() ? attribute->second.value : std::vector<uint8_t>{};
}

void Changer::RaiseAlert(uint32_t code) {
  if (code >= 1 && code <= 64) alerts_ |= uint64_t{1} << (code - 1);
}

// The status pages of the elements from the start address on, at most the count asked, each
// page holding the descriptors of one element type.
Target::Result Changer::ReadElementStatus(Command& command) {
  const uint8_t type = command.cdb[1] & 0x0F;
  const bool tags = (command.cdb[1] & 0x10) != 0;
  if (type > 4) return Check(kIllegalRequest, 0x24, 0x00);
  if (tags && refuseVolumeTags_) return Check(kIllegalRequest, 0x24, 0x00);
  const uint16_t start = static_cast<uint16_t>(Get2(command.cdb + 2));
  // One budget for the whole reply, shared by all its pages: a count of 5 may be spent on 1
  // transport and 4 slots.
  uint32_t left = Get2(command.cdb + 4);
  const bool identifiers = (command.cdb[6] & 0x01) != 0;
  constexpr uint32_t kIdentifierBytes = 4 + 60;
  const bool alternate = tags && alternateTags_;
  // A volume tag field takes 36 bytes, and the primary and alternate fields together 72.
  const uint32_t tagBytes = tags ? (alternate ? 72 : 36) : 0;
  // All descriptors of a reply have the same length, whatever each element holds: with primary
  // tags and identifiers it is 12 + 36 + 64 = 112 bytes.
  const uint32_t descriptorLength = 12 + tagBytes + (identifiers ? kIdentifierBytes : 0);
  std::vector<uint8_t> reply(8, 0);
  uint32_t reported = 0;
  uint16_t first = 0;
  for (uint8_t pageType = 1; pageType <= 4 && left != 0; ++pageType) {
    if (type != 0 && type != pageType) continue;
    // Kept as an offset, because the reply grows and may move while descriptors are added.
    const size_t pageStart = reply.size();
    uint32_t inPage = 0;
    for (const Element& element : elements_) {
      if (element.type != pageType || element.address < start || left == 0) continue;
      if (reported == 0) first = element.address;
      // The page head is made when the first element matches, so a type without any match leaves
      // no empty page behind.
      if (inPage == 0) reply.resize(reply.size() + 8, 0);
      std::vector<uint8_t> descriptor(descriptorLength, 0);
      Put2(descriptor.data(), element.address);
      const bool full = !element.barcode.empty();
      // An occupied slot gives 0x01, an occupied drive 0x09 and an occupied port 0x39.
      descriptor[2] = static_cast<uint8_t>((full ? 0x01 : 0) | (pageType == 3 ? 0x30 : 0) |
                                           (pageType == 4 || pageType == 3 ? 0x08 : 0));
      // The origin is marked valid only when it is known; 0 stands for no origin, as Put and Move
      // leave it.
      if (full && element.source != 0) {
        descriptor[9] = 0x80;
        Put2(descriptor.data() + 10, element.source);
      }
      if (element.addressed) {
        // 0x30 marks both the target and the unit number as valid, and 0x80 says the drive is on
        // another bus.
        descriptor[6] = static_cast<uint8_t>((element.otherBus ? 0x80 : 0) | 0x30 | element.lun);
        descriptor[7] = element.target;
      }
      if (tags) PutText(descriptor.data() + 12, 32, full ? element.barcode : "");
      if (alternate) PutText(descriptor.data() + 48, 32, element.alternate);
      if (identifiers && !element.identifier.empty()) {
        // The identifier comes behind the tag fields, so its place depends on whether tags were
        // asked for.
        uint8_t* id = descriptor.data() + 12 + tagBytes;
        const uint32_t length =
            static_cast<uint32_t>(std::min<size_t>(element.identifier.size(), 60));
        id[0] = 0x02;
        id[1] = 0x01;
        id[3] = static_cast<uint8_t>(length);
        std::memcpy(id + 4, element.identifier.data(), length);
      }
      reply.insert(reply.end(), descriptor.begin(), descriptor.end());
      ++inPage;
      ++reported;
      --left;
    }
    if (inPage == 0) continue;
    // Taken after the last descriptor of the page was added, since growing the reply would have
    // made the pointer invalid.
    uint8_t* page = reply.data() + pageStart;
    page[0] = pageType;
    page[1] = static_cast<uint8_t>((tags ? 0x80 : 0) | (alternate ? 0x40 : 0));
    Put2(page + 2, descriptorLength);
    Put3(page + 5, inPage * descriptorLength);
  }
  // Reached with an address above all elements of the type, and also with a count of 0.
  if (reported == 0) return Check(kIllegalRequest, 0x21, 0x01);
  Put2(reply.data(), first);
  Put2(reply.data() + 2, reported);
  Put3(reply.data() + 5, static_cast<uint32_t>(reply.size() - 8));
  return Reply(command, reply.data(), static_cast<uint32_t>(reply.size()));
}

Target::Result Changer::Move(Command& command) {
  const uint16_t transport = static_cast<uint16_t>(Get2(command.cdb + 2));
  Element* source = Find(static_cast<uint16_t>(Get2(command.cdb + 4)));
  Element* destination = Find(static_cast<uint16_t>(Get2(command.cdb + 6)));
  // Transport 0 stands for the default one, so both 0 and the real address are accepted.
  if ((transport != 0 && transport != geometry_.transport) || source == nullptr ||
      destination == nullptr) {
    return Check(kIllegalRequest, 0x21, 0x01);
  }
  if (source->barcode.empty()) return Check(kIllegalRequest, 0x3B, 0x0E);
  if (source != destination && !destination->barcode.empty()) {
    return Check(kIllegalRequest, 0x3B, 0x0D);
  }
  // Leaving here matters: the steps below would fill the element and then clear that same element,
  // losing the cartridge.
  if (source == destination) return Result::kGood;
  // The cartridge takes its blocks and marks along, as a real one does.
  if (source->drive != nullptr) {
    // The recording has to be taken out before Remove, which clears the drive's objects.
    recorded_[source->barcode] = std::move(source->drive->objects_);
    source->drive->Remove();
  }
  if (destination->drive != nullptr) {
    const auto medium = media_.find(source->barcode);
    // Insert empties the drive, so the recording is put back after it. It also raises the drive's
    // unit attention and sets the tape to its start. A barcode without a medium set for it gets
    // the default one.
    destination->drive->Insert(medium != media_.end() ? medium->second : Tape::Medium{});
    if (auto recorded = recorded_.find(source->barcode); recorded != recorded_.end()) {
      destination->drive->objects_ = std::move(recorded->second);
      recorded_.erase(recorded);
    }
  }
  destination->barcode = source->barcode;
  // The first origin is kept over several moves: a cartridge that goes from slot 4096 to drive 256
  // and on to port 16 still reports 4096.
  destination->source = source->source != 0 ? source->source : source->address;
  source->barcode.clear();
  source->source = 0;
  return Result::kGood;
}

// The magazine eject in either form: option 0 or 0x80 in byte 1.
Target::Result Changer::Eject(Command& command) {
  // Each form has its own refusal flag, so a changer that accepts just one of them can be
  // simulated. An accepted eject is counted and leaves the elements unchanged.
  const int form = (command.cdb[1] & 0x80) != 0 ? 1 : 0;
  if (refuseEject_[form]) return Check(kIllegalRequest, 0x24, 0x00);
  ++ejects_;
  return Result::kGood;
}

}  // namespace scsisim
