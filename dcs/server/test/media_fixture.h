// Test fixture of media handling: a drive driver of its own ("dcsmedia") whose device commands
// answer from a switchboard, a formatter stand-in ("dcsfmtstd", format 4) that recognises and
// writes a small header of its own, a medium in memory behind the media reads, a recorder of
// the media signals, and the catalog service of this process reached through the real client
// with a view of user Ada, which the drive uses as its catalog view.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "client_view.h"
#include "dcs/devclass.h"
#include "dcs/iopb.h"
#include "dcs_fixture.h"
#include "dcsxmed_int.h"
#include "dcsxstrm_int.h"
#include "dtb/class.h"
#include "dtb/control.h"
#include "dtb/hive.h"
#include "dtb/mediatag.h"
#include "dtb/object.h"
#include "dtb/render.h"
#include "dtb/texts.h"
#include "dtb/util.h"
#include "sup/bytes.h"
#include "sup/module.h"

namespace media_fixture {

using namespace dcs_fixture;

constexpr char kDriveModule[] = "dcsmedia";
constexpr char kFormatterModule[] = "dcsfmtstd";
constexpr uint32_t kMediaContainer = 0x360;
constexpr uint32_t kFormat = 4;
// The array is nine bytes long with its terminator, but exactly eight are copied and compared, so
// the terminator stays out of the header.
constexpr char kMagic[] = "MEDTEST7";  // 8 bytes
// The header is one block of 512 bytes: magic at 0 to 7, GUID at 8 to 23, name at 24 to 87, format
// time at 88 to 91 and media set at 92 to 107. Header() leaves the rest zero. Decode reads the
// same offsets, so a field that moves or grows must shift every later one.
constexpr uint32_t kHeaderBytes = 512;
constexpr uint32_t kHeaderGuidAt = 8;
constexpr uint32_t kHeaderNameAt = 24;
constexpr uint32_t kHeaderNameBytes = 64;
constexpr uint32_t kHeaderTimeAt = 88;
constexpr uint32_t kHeaderSetAt = 92;
// Both entry points return this for a command they don't know, and the drive also uses it by
// default for the identifier and serial commands.
constexpr uint32_t kNotHandled = 3;

// ---- The drive's switchboard ----
struct DriveState {
  // Guards every field below, since device commands may arrive on other threads than the test's.
  std::mutex mutex;
  uint32_t ready = 0;
  uint32_t preventStatus = 0;
  uint32_t paramsStatus = 0;
  uint32_t physicalFormat = 1;
  // Starts as not handled, so unless a test sets SVC_OK the drive acts like one without this
  // command. The set and serial commands start the same way.
  uint32_t guidStatus = kNotHandled;
  SVC_GUID guid{};
  uint32_t setGuidStatus = kNotHandled;
  SVC_GUID setGuid{};
  uint32_t serialStatus = kNotHandled;
  std::string serial;
  uint32_t protectStatus = 0;
  uint32_t protectedFlag = 0;
  uint32_t eraseStatus = 0;
  uint32_t loadStatus = 0;
  uint32_t retensionStatus = 0;
  // When set, each test unit ready command also reports a media change, after the switchboard's
  // lock is released.
  bool changeOnTestUnitReady = false;
  // Calls and their last arguments.
  uint32_t prevents = 0;
  uint32_t allows = 0;
  uint32_t erases = 0;
  // 0xFFFF stands until the first erase, which lets a test tell an erase with argument 0 from no
  // erase at all. lastLoad works the same way.
  uint32_t lastErase = 0xFFFF;
  uint32_t loads = 0;
  uint32_t lastLoad = 0xFFFF;
  uint32_t retensions = 0;
  uint32_t testUnitReadys = 0;
};

// The static in an inline function is one object for the whole program, so the driver entry and
// the tests share the same switchboard.
inline DriveState& Drive() {
  static DriveState state;
  return state;
}

// The switchboard outlives each test, so every field has to go back to its initial value here. A
// field added to DriveState needs a line here too, or its value leaks into the next test. The
// fields are set one by one because the mutex can't be assigned.
inline void ResetDrive() {
  DriveState& state = Drive();
  std::lock_guard<std::mutex> hold(state.mutex);
  state.ready = state.preventStatus = state.paramsStatus = 0;
  state.physicalFormat = 1;
  state.guidStatus = state.setGuidStatus = state.serialStatus = kNotHandled;
  state.guid = state.setGuid = SVC_GUID{};
  state.serial.clear();
  state.protectStatus = state.protectedFlag = 0;
  state.eraseStatus = state.loadStatus = state.retensionStatus = 0;
  state.changeOnTestUnitReady = false;
  state.prevents = state.allows = state.erases = state.loads = state.retensions = 0;
  state.testUnitReadys = 0;
  state.lastErase = state.lastLoad = 0xFFFF;
}

// The instance data is taken as the drive's device record, which holds only for instances of a
// device module such as DriveModule(). The result is null if the facts can't be read.
inline _tagDCSDEV* RecordOf(_tagSYSINS* instance) {
  SVC_INSTANCE_FACTS facts{};
  if (SvcGetInstanceFacts(instance, &facts) != SVC_OK) return nullptr;
  return static_cast<_tagDCSDEV*>(facts.data);
}

// Answers one device command from the switchboard. Counters and last arguments are recorded
// whatever status is returned, so a test can make a command fail and still check that it was
// issued.
inline uint32_t DriveCommand(_tagSYSINS* instance, uint32_t code, DCS_IOPB* iopb) {
  DriveState& state = Drive();
  // Only noted under the lock and acted on after it. The mutex isn't recursive, so a media change
  // report that led to another command on this thread would deadlock if it were sent from inside
  // the switch.
  bool change = false;
  uint32_t status = kNotHandled;
  {
    std::lock_guard<std::mutex> hold(state.mutex);
    switch (code) {
      case DCS_IOCMD_WAIT_READY:
        status = state.ready;
        break;
      case DCS_IOCMD_TEST_UNIT_READY:
        ++state.testUnitReadys;
        change = state.changeOnTestUnitReady;
        status = SVC_OK;
        break;
      case DCS_IOCMD_PREVENT_REMOVAL:
        ++state.prevents;
        status = state.preventStatus;
        break;
      case DCS_IOCMD_ALLOW_REMOVAL:
        ++state.allows;
        status = SVC_OK;
        break;
      // The argument field carries the address of the caller's DCSMED as a 64-bit number. The
      // record is filled in even when paramsStatus is a failure, so callers have to go by the
      // status.
      case DCS_IOCMD_READ_MEDIA_PARAMETERS: {
        auto* record = reinterpret_cast<DCSMED*>(
            static_cast<uintptr_t>(bytes::GetU64(iopb->bytes + DCS_IOPB_ARGUMENT)));
        record->physicalFormat = state.physicalFormat;
        record->mediaKind = 75;
        status = state.paramsStatus;
        break;
      }
      case DCS_IOCMD_GET_MEDIA_GUID:
        // The GUID is copied into the result words even when the status says the command failed or
        // isn't handled.
        status = state.guidStatus;
        for (uint32_t w = 0; w < 4; ++w) {
          DcsIopbPut32(iopb, DCS_IOPB_RESULT_ID + 4 * w, state.guid.data[w]);
        }
        break;
      case DCS_IOCMD_SET_MEDIA_GUID:
        // The offered GUID is kept before the status is chosen, so a test sees what the caller
        // tried to write even if the drive refuses it.
        for (uint32_t w = 0; w < 4; ++w) {
          state.setGuid.data[w] = DcsIopbGet32(iopb, DCS_IOPB_RESULT_ID + 4 * w);
        }
        status = state.setGuidStatus;
        break;
      case DCS_IOCMD_GET_MEDIA_SERIAL:
        // The terminator is copied too, so an empty serial still writes one zero byte into the
        // result field.
        std::memcpy(iopb->bytes + DCS_IOPB_RESULT_ID, state.serial.c_str(),
                    state.serial.size() + 1);
        status = state.serialStatus;
        break;
      case DCS_IOCMD_WRITE_PROTECTED:
        DcsIopbPut32(iopb, DCS_IOPB_RESULT_FLAG, state.protectedFlag);
        status = state.protectStatus;
        break;
      case DCS_IOCMD_ERASE:
        ++state.erases;
        state.lastErase = DcsIopbGet32(iopb, DCS_IOPB_ARGUMENT);
        status = state.eraseStatus;
        break;
      case DCS_IOCMD_LOAD:
        ++state.loads;
        state.lastLoad = DcsIopbGet32(iopb, DCS_IOPB_ARGUMENT);
        status = state.loadStatus;
        break;
      case DCS_IOCMD_RETENSION:
        ++state.retensions;
        status = state.retensionStatus;
        break;
      default:
        break;
    }
  }
  // A driver reports a new medium it sees during the test.
  if (change) SUP_IGNORE_STATUS(DcsClsMediaStatusChanged(RecordOf(instance)));
  return status;
}

// Life cycle commands are answered here; all others are taken as device commands whose first
// argument points to the request block.
inline uint32_t DriveEntry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  switch (command) {
    case IOCMD_AUTODETECT:
    case IOCMD_PRE_REGISTER:
      return SVC_OK;
    case IOCMD_START: {
      // The device record has to be set up before the instance counts as running. If that fails,
      // its status is returned and the load state stays as it was.
      uint32_t status = DcsClsInitDeviceRecord(instance);
      return status != SVC_OK ? status : SvcUpdateLoadState(instance, INSTANCE_RUNNING);
    }
    case IOCMD_STOP:
      // A failure to take down the record is ignored, so the instance still reaches the stopped
      // state.
      SUP_IGNORE_STATUS(DcsClsDeinitRecord(instance));
      return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
    default:
      break;
  }
  // Without a pointer as first argument there is no request block to read, so the command is
  // declined before DriveCommand could use one.
  if (arguments == nullptr || arguments[0].type != SVC_VT_POINTER) return kNotHandled;
  return DriveCommand(instance, command, static_cast<DCS_IOPB*>(arguments[0].value.pointer));
}

// ---- The medium in memory ----
struct Block {
  // Returned together with the bytes, so a block can deliver data and still report an error or a
  // mark.
  uint32_t status;
  std::vector<uint8_t> bytes;
};

struct Medium {
  std::mutex mutex;
  std::vector<Block> blocks;
  // What a read at or past the last block returns; a test can put another status here to end the
  // medium differently.
  uint32_t endStatus = DCS_STATUS_END_OF_DATA;
  uint32_t openStatus = 0;
  // Index of the next block to read, counted in blocks and not in bytes.
  uint64_t position = 0;
  uint32_t opens = 0;
  uint32_t closes = 0;
  uint32_t reads = 0;
  uint32_t lastOpenFlags = 0;
  std::vector<uint32_t> openFlags;  // of every open, in order
};

inline Medium& TheMedium() {
  static Medium medium;
  return medium;
}

inline void ResetMedium() {
  Medium& medium = TheMedium();
  std::lock_guard<std::mutex> hold(medium.mutex);
  medium.blocks.clear();
  medium.endStatus = DCS_STATUS_END_OF_DATA;
  medium.openStatus = 0;
  medium.position = 0;
  medium.opens = medium.closes = medium.reads = medium.lastOpenFlags = 0;
  medium.openFlags.clear();
}

// The open flags of the opens other than the reads of the medium's first blocks.
inline std::vector<uint32_t> WriteOpens() {
  Medium& medium = TheMedium();
  std::lock_guard<std::mutex> hold(medium.mutex);
  std::vector<uint32_t> found;
  for (uint32_t flags : medium.openFlags) {
    if (flags != DCS_OPEN_READ) found.push_back(flags);
  }
  return found;
}

// Replaces the whole medium but keeps the position. After a read of block 0 the position is 1, so
// new content of one block reads as the end until the position is set back to 0.
inline void SetBlocks(std::vector<Block> blocks) {
  Medium& medium = TheMedium();
  std::lock_guard<std::mutex> hold(medium.mutex);
  medium.blocks = std::move(blocks);
}

// Builds a header with zero format time and media set, as the vector starts out zeroed.
inline std::vector<uint8_t> Header(const SVC_GUID& guid, const std::string& name) {
  std::vector<uint8_t> header(kHeaderBytes);
  std::memcpy(header.data(), kMagic, 8);
  for (uint32_t w = 0; w < 4; ++w) bytes::PutU32(&header[kHeaderGuidAt + 4 * w], guid.data[w]);
  // At most 63 of the 64 name bytes are filled, so the last stays zero and ends the text. A name
  // of 70 characters is cut to 63.
  std::memcpy(&header[kHeaderNameAt], name.c_str(), std::min<size_t>(name.size(), 63));
  return header;
}

// The header as the stand-in writes it: with the record's format time and media set.
inline std::vector<uint8_t> Header(const DCSMED& record) {
  std::vector<uint8_t> header = Header(record.mediaGuid, record.name);
  bytes::PutU32(&header[kHeaderTimeAt], record.formatTime);
  for (uint32_t w = 0; w < 4; ++w) {
    bytes::PutU32(&header[kHeaderSetAt + 4 * w], record.mediaSetGuid.data[w]);
  }
  return header;
}

// An open is counted and its flags are logged even when openStatus makes it fail, so opens and
// openFlags show attempts rather than successes.
inline uint32_t MediumOpen(_tagDCSDEV*, uint32_t flags) {
  Medium& medium = TheMedium();
  std::lock_guard<std::mutex> hold(medium.mutex);
  ++medium.opens;
  medium.lastOpenFlags = flags;
  medium.openFlags.push_back(flags);
  return medium.openStatus;
}

inline uint32_t MediumClose(_tagDCSDEV*, uint32_t) {
  Medium& medium = TheMedium();
  std::lock_guard<std::mutex> hold(medium.mutex);
  ++medium.closes;
  return SVC_OK;
}

inline uint32_t MediumGetPosition(_tagDCSDEV*, uint64_t* block) {
  Medium& medium = TheMedium();
  std::lock_guard<std::mutex> hold(medium.mutex);
  *block = medium.position;
  return SVC_OK;
}

// Any position is accepted. One past the last block shows up only at the next read, which then
// returns endStatus.
inline uint32_t MediumSetPosition(_tagDCSDEV*, uint64_t block) {
  Medium& medium = TheMedium();
  std::lock_guard<std::mutex> hold(medium.mutex);
  medium.position = block;
  return SVC_OK;
}

// Reads one block per call. On entry length is the size of the buffer, on return the number of
// bytes copied.
inline uint32_t MediumRead(_tagDCSDEV*, uint32_t, uint32_t* length, void* buffer) {
  Medium& medium = TheMedium();
  std::lock_guard<std::mutex> hold(medium.mutex);
  ++medium.reads;
  // At the end the position doesn't move, so repeated reads keep returning endStatus with length
  // 0.
  if (medium.position >= medium.blocks.size()) {
    *length = 0;
    return medium.endStatus;
  }
  // The position moves on by a whole block however much fits the buffer. With a 512-byte block and
  // a length of 100, the caller gets 100 bytes and the next read starts at the following block.
  const Block& block = medium.blocks[medium.position++];
  const uint32_t count = std::min<uint32_t>(*length, static_cast<uint32_t>(block.bytes.size()));
  // An empty block may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (count != 0) std::memcpy(buffer, block.bytes.data(), count);
  *length = count;
  return block.status;
}

inline const DCS_MEDIA_IO_CALLS& MediumCalls() {
  static const DCS_MEDIA_IO_CALLS calls = {MediumOpen, MediumClose, MediumGetPosition,
                                           MediumSetPosition, MediumRead};
  return calls;
}

// ---- The formatter stand-in ----
struct FormatterState {
  std::mutex mutex;
  // Any value but SVC_OK makes WriteHeader fail before it changes the medium.
  uint32_t writeStatus = 0;
  uint32_t decodes = 0;
  uint32_t writes = 0;
  uint32_t lastLogical = 0;
  uint32_t lastPhysical = 0;
  uint32_t lastFlags = 0;
};

inline FormatterState& Formatter() {
  static FormatterState state;
  return state;
}

inline void ResetFormatter() {
  FormatterState& state = Formatter();
  std::lock_guard<std::mutex> hold(state.mutex);
  state.writeStatus = state.decodes = state.writes = 0;
  state.lastLogical = state.lastPhysical = state.lastFlags = 0;
}

// Recognises the header in the bytes read and fills the media record from it. It uses argument 1
// as the byte count, argument 2 as the data and argument 4 as the record to fill.
inline uint32_t Decode(SVC_VARIANT* arguments) {
  const uint32_t read = arguments[1].value.u32;
  const auto* first = static_cast<const uint8_t*>(arguments[2].value.pointer);
  auto* record = static_cast<DCSMED*>(arguments[4].value.pointer);
  {
    FormatterState& state = Formatter();
    std::lock_guard<std::mutex> hold(state.mutex);
    // Counted before the header is checked, so attempts on foreign or blank media count as well.
    ++state.decodes;
  }
  // The length is tested first, so a short read is turned down without looking at bytes that were
  // never read. On 4014 the record is left untouched.
  if (read < kHeaderBytes || std::memcmp(first, kMagic, 8) != 0) return 4014;
  record->logicalFormat = kFormat;
  for (uint32_t w = 0; w < 4; ++w) {
    record->mediaGuid.data[w] = bytes::GetU32(first + kHeaderGuidAt + 4 * w);
  }
  // The old name is cleared first, so no tail of a longer earlier name remains behind the new one.
  std::memset(record->name, 0, sizeof record->name);
  std::memcpy(record->name, first + kHeaderNameAt, kHeaderNameBytes - 1);
  record->formatTime = bytes::GetU32(first + kHeaderTimeAt);
  for (uint32_t w = 0; w < 4; ++w) {
    record->mediaSetGuid.data[w] = bytes::GetU32(first + kHeaderSetAt + 4 * w);
  }
  return SVC_OK;
}

// Notes what it was asked to write, then replaces the medium with a single header block that
// Decode can read back.
inline uint32_t WriteHeader(SVC_VARIANT* arguments) {
  const auto* record = static_cast<const DCSMED*>(arguments[1].value.pointer);
  FormatterState& state = Formatter();
  {
    // The formatter's lock is given up before SetBlocks takes the medium's, so the two are not
    // held together here and no lock order between them has to be kept.
    std::lock_guard<std::mutex> hold(state.mutex);
    ++state.writes;
    state.lastLogical = record->logicalFormat;
    state.lastPhysical = record->physicalFormat;
    state.lastFlags = arguments[2].value.u32;
    // The formats and flags above are already recorded at this point, while the blocks stay as
    // they were, as after a write that failed.
    if (state.writeStatus != SVC_OK) return state.writeStatus;
  }
  SetBlocks({{SVC_OK, Header(*record)}});
  return SVC_OK;
}

inline uint32_t FormatterEntry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  switch (command) {
    case IOCMD_AUTODETECT:
    case IOCMD_PRE_REGISTER:
      return SVC_OK;
    case IOCMD_START:
      return SvcUpdateLoadState(instance, INSTANCE_RUNNING);
    case IOCMD_STOP:
      return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
    case 0x5000002:
      // Reports the format number that Decode also stores as logicalFormat; the two have to agree.
      arguments[0].value.u32 = kFormat;
      return SVC_OK;
    case 0x5000000:
      return Decode(arguments);
    case 0x5000001:
      return WriteHeader(arguments);
    default:
      return kNotHandled;
  }
}

// ---- The signals ----
enum class SignalKind { kInvalid, kObject };

struct Signal {
  SignalKind kind;
  // Set for kInvalid signals only; kObject entries hold 0 here and carry their meaning in media,
  // which is all zero for kInvalid.
  uint32_t status;
  SVC_GUID media;
};

struct SignalLog {
  std::mutex mutex;
  std::vector<Signal> sent;
  // The answer RecordCheckOverwrite gives. It is 0 after a reset, and a test sets another value to
  // have the overwrite check fail.
  uint32_t checkOverwriteStatus = 0;
  uint32_t checkOverwrites = 0;
  uint32_t formats = 0;
};

inline SignalLog& Signals() {
  static SignalLog log;
  return log;
}

inline void ResetSignals() {
  SignalLog& log = Signals();
  std::lock_guard<std::mutex> hold(log.mutex);
  log.sent.clear();
  log.checkOverwriteStatus = log.checkOverwrites = log.formats = 0;
}

inline uint32_t RecordInvalid(_tagDCSDEV*, uint32_t status) {
  SignalLog& log = Signals();
  std::lock_guard<std::mutex> hold(log.mutex);
  log.sent.push_back({SignalKind::kInvalid, status, SVC_GUID{}});
  return SVC_OK;
}

inline uint32_t RecordObject(_tagDCSDEV*, uint32_t, const SVC_GUID* media) {
  SignalLog& log = Signals();
  std::lock_guard<std::mutex> hold(log.mutex);
  // The GUID is copied, so the log stays valid after the caller's variable is gone.
  log.sent.push_back({SignalKind::kObject, 0, *media});
  return SVC_OK;
}

inline uint32_t RecordCheckOverwrite(_tagDCSDEV*) {
  SignalLog& log = Signals();
  std::lock_guard<std::mutex> hold(log.mutex);
  ++log.checkOverwrites;
  return log.checkOverwriteStatus;
}

inline uint32_t RecordFormat(_tagDCSDEV*) {
  SignalLog& log = Signals();
  std::lock_guard<std::mutex> hold(log.mutex);
  ++log.formats;
  return SVC_OK;
}

inline const DCS_MEDIA_SIGNAL_CALLS& SignalCalls() {
  static const DCS_MEDIA_SIGNAL_CALLS calls = {RecordInvalid, RecordObject, RecordCheckOverwrite,
                                               RecordFormat};
  return calls;
}

inline bool SameId(const SVC_GUID& a, const SVC_GUID& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Stops at the first zero byte or at size, whichever comes first, so a field filled to its end
// without a terminator isn't read past its bounds.
inline std::string Text(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}

// The module record is static because SetUp registers its address and TearDown has to deregister
// the same one. It therefore serves every test in the process in turn.
inline _tagSYSMOD* DriveModule() {
  static _tagSYSMOD module = {0,
                              DCS_CLASS_PHY_TAPE,
                              DCS_DEVICE_INSTANCE_BYTES,
                              kDriveModule,
                              MODULE_FLAG_REENTRANT,
                              "Media test drive",
                              "",
                              "",
                              DriveEntry,
                              nullptr,
                              nullptr,
                              0,
                              nullptr,
                              nullptr};
  return &module;
}

inline _tagSYSMOD* FormatterModule() {
  static _tagSYSMOD module = {0,
                              DCS_CLASS_FORMATTER,
                              SVC_INSTANCE_RECORD_BYTES,
                              kFormatterModule,
                              MODULE_FLAG_REENTRANT,
                              "Formatter stand-in",
                              "",
                              "",
                              FormatterEntry,
                              nullptr,
                              nullptr,
                              0,
                              nullptr,
                              nullptr};
  return &module;
}

class MediaTest : public DcsTest {
 protected:
  SVC_IO_ENTRY CatalogEntry() override { return client_view::Hooked; }

  // Adds the lines "dcs.5=media1,dcsmedia" and "dcs.6=ltf1,dcsfmtstd" to the base profile. The
  // module names come from the constants that the module records use too, so the profile and the
  // registered modules can't drift apart.
  std::string DeviceProfile() override {
    return DcsTest::DeviceProfile() + "dcs.5=media1," + kDriveModule + "\ndcs.6=ltf1," +
           kFormatterModule + "\n";
  }

  // Order matters here: shared state is reset and the modules and call tables are in place before
  // the devices start, since starting may already reach them. The catalog view must exist before
  // the drive is given it.
  void SetUp() override {
    DcsTest::SetUp();
    // A fatal assertion in the base only leaves the base's SetUp, so without this check the rest
    // would run on a half-built fixture.
    if (HasFatalFailure()) return;
    client_view::CurrentHook() = &hook_;
    ResetDrive();
    ResetMedium();
    ResetFormatter();
    ResetSignals();
    ASSERT_EQ(memdrive::RegisterInProcess(DriveModule()), SVC_OK);
    ASSERT_EQ(memdrive::RegisterInProcess(FormatterModule()), SVC_OK);
    PrvDcsSetMediaIoCalls(&MediumCalls());
    PrvDcsSetMediaSignalCalls(&SignalCalls());
    ASSERT_NO_FATAL_FAILURE(StartDcsWithDrives());
    media1_ = Instance("media1");
    ASSERT_NE(media1_, 0u);
    SetObjectId(media1_, Object("C"));
    folder_ = Add(home_, kMediaContainer, "Media");
    ASSERT_NO_FATAL_FAILURE(ConnectCatalog());
    holder_ = Local();
    SVC_HANDLE allocated = 0;
    // The device is allocated to holder_, and TearDown must release it under that same handle.
    ASSERT_EQ(DcsClsAllocateDeviceByHandle(media1_, holder_, nullptr, 0, 0, &allocated), SVC_OK);
    ASSERT_EQ(Rel_DcsClsGetDEV(media1_, &device_), SVC_OK);
    // The device record is shared with the service's own code, so its fields are changed only
    // under the device lock.
    PrvDcsLockDevice(&device_->common);
    device_->blockSize = 65536;
    device_->minimumBlockSize = 512;
    device_->maximumBlockSize = 0x100000;
    device_->catalogView = view_;
    PrvDcsUnlockDevice(&device_->common);
  }

  // Undoes SetUp step by step. Each handle is tested first, because TearDown also runs after a
  // SetUp that stopped halfway.
  void TearDown() override {
    if (device_ != nullptr) {
      PrvDcsLockDevice(&device_->common);
      // The drive must let go of the view before the view is released below, or it would keep a
      // stale handle.
      device_->catalogView = 0;
      PrvDcsUnlockDevice(&device_->common);
      SUP_IGNORE_STATUS(DcsClsReleaseDevice(device_, holder_, 1));
      SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&device_));
    }
    if (view_ != 0) SUP_IGNORE_STATUS(EntReleaseView(view_));
    if (context_ != 0) {
      EXPECT_EQ(EntReleaseContext(context_), SVC_OK);
    }
    PrvDcsSetMediaIoCalls(nullptr);
    PrvDcsSetMediaSignalCalls(nullptr);
    // hook_ is a member and dies with the test object, so the global pointer to it has to be
    // cleared.
    client_view::CurrentHook() = nullptr;
    DcsTest::TearDown();
    // The modules go last, after the base has been torn down, and in the reverse order of their
    // registration.
    SUP_IGNORE_STATUS(SvcDeregisterModule(FormatterModule()));
    SUP_IGNORE_STATUS(SvcDeregisterModule(DriveModule()));
  }

  // A local connection logged in as Ada with every right on the root, a client context that
  // holds it and a view on a server view of its own.
  void ConnectCatalog() {
    SVC_HANDLE connection = 0;
    ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_LOCAL, &connection), SVC_OK);
    DTB_LOGIN login{};
    login.connection = connection;
    login.user = user_;
    login.rootRights = kFullRights;
    ASSERT_EQ(PrvSetConnectionLogin(login), SVC_OK);
    ASSERT_EQ(EntAllocateContext(&context_), SVC_OK);
    {
      // The inner scope ends the pin on the context before EntAllocateView uses the same context.
      DtbPinnedContext record(context_);
      ASSERT_EQ(record.status(), SVC_OK);
      // The connection and the two state bits are written straight into the context, which takes
      // the place of a client connect and login; the login itself was set on the connection above.
      record->connection = connection;
      record->state |= DTB_CONTEXT_CONNECTED | DTB_CONTEXT_LOGGED_IN;
    }
    ASSERT_EQ(EntAllocateView(context_, nullptr, 7, &view_), SVC_OK);
    uint8_t body[DTB_VIEW_BODY_BYTES] = {};
    Put32(body + 12, 7);
    uint8_t reply[8] = {};
    // Asks the service for a view over the connection itself. The eight reply bytes are the server
    // view's handle, which is then stored in the client's view record to tie the two together.
    ASSERT_EQ(PrvDtbRequest(connection, DTB_REQUEST_VIEW, body, sizeof body,
                            {reply, sizeof reply, false}),
              SVC_OK);
    const uint64_t serverView = Get64(reply);
    ASSERT_NE(serverView, 0u);
    DtbPinnedView record(view_);
    ASSERT_EQ(record.status(), SVC_OK);
    record->serverView = serverView;
    record->state = DTB_VIEW_ALLOCATED | DTB_VIEW_FILTER_READ | DTB_VIEW_FILTER_CURRENT;
  }

  // A medium object in the media folder whose control record holds the unique id and whose
  // information record starts with the format time.
  SVC_GUID KnownMedium(const char* name, const SVC_GUID& unique, uint32_t formatTime = 0) {
    // The result is the catalog object's id, which differs from the unique id stored in its
    // control record. Tests compare the drive's GUID with the latter and recorded signals with the
    // object.
    const SVC_GUID id = Add(folder_, OBJ_MEDIA, name);
    std::vector<uint8_t> control(DTB_MEDIA_CONTROL_BYTES);
    PutId(control, 1048, unique);
    // EXPECT is used because the ASSERT macros return without a value and so can't stand in a
    // function that returns one.
    EXPECT_EQ(Put(engine_, id, DTB_MEDIA_CONTROL_PROPERTY, control), SVC_OK);
    // With a format time of 0 no information record is written at all, which gives a medium whose
    // catalog entry lacks one.
    if (formatTime != 0) {
      std::vector<uint8_t> info(DTB_MEDIA_INFO_BYTES);
      Put32(info.data(), formatTime);
      EXPECT_EQ(Put(engine_, id, DTB_PRP_MEDIA_INFO, info), SVC_OK);
    }
    return id;
  }

  DTBOBJECT CatalogObject(const SVC_GUID& id, uint32_t* status) {
    DTBOBJECT object{};
    *status = EntGetObject(view_, &id, 0, &object);
    return object;
  }

  // Returns a copy taken under the device lock, so a test can compare its fields without holding
  // the lock or seeing a half-made update.
  DCSMED DriveRecord() {
    DCSMED record{};
    PrvDcsLockDevice(&device_->common);
    std::memcpy(&record, &device_->media, sizeof record);
    PrvDcsUnlockDevice(&device_->common);
    return record;
  }

  uint32_t DriveRecordAction() {
    PrvDcsLockDevice(&device_->common);
    const uint32_t action = device_->deviceAction;
    PrvDcsUnlockDevice(&device_->common);
    return action;
  }

  // Runs change with the device lock held. A failed ASSERT inside a lambda only leaves the lambda
  // and the unlock still follows, but an exception would skip it, as no guard object is used.
  template <typename F>
  void WithDrive(F change) {
    PrvDcsLockDevice(&device_->common);
    change(device_);
    PrvDcsUnlockDevice(&device_->common);
  }

  // Hands out a copy, so the test can go through it while further signals are being recorded.
  std::vector<Signal> SentSignals() {
    std::lock_guard<std::mutex> hold(Signals().mutex);
    return Signals().sent;
  }

  // Picks the requests with the given id from the hook's log and keeps the order in which they
  // were sent.
  std::vector<client_view::SentRequest> Sent(uint32_t id) {
    std::lock_guard<std::mutex> hold(hook_.mutex);
    std::vector<client_view::SentRequest> found;
    for (const auto& one : hook_.sent) {
      if (one.id == id) found.push_back(one);
    }
    return found;
  }

  void SetAmend(client_view::Amend amend) {
    std::lock_guard<std::mutex> hold(hook_.mutex);
    hook_.amend = std::move(amend);
  }

  static std::vector<uint8_t> DeviceBody(uint64_t handle) {
    std::vector<uint8_t> body(8);
    bytes::PutU64(body.data(), handle);
    return body;
  }

  client_view::Hook hook_;
  SVC_HANDLE media1_ = 0;
  SVC_HANDLE holder_ = 0;
  SVC_HANDLE context_ = 0;
  SVC_HANDLE view_ = 0;
  SVC_GUID folder_{};
  // Doubles as the sign for TearDown that there is a device to release and a reference to give
  // back.
  _tagDCSDEV* device_ = nullptr;
};

}  // namespace media_fixture
