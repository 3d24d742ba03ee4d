// The optical driver's MMC command layer. Answers are read within the bytes the drive moved
// and the lengths they declare; a command the drive refuses as not supported is marked and
// never sent to it again.
#include <algorithm>
#include <cstring>

#include "dcs/stream.h"
#include "smm_mmc.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"

namespace {

// These operation codes reach the drive through the setup helpers. Refusals of kGetConfiguration,
// kSynchronizeCache, kGetPerformance and kGetEventStatus are remembered in the device, so later
// calls skip them.
constexpr uint8_t kGetConfiguration = 0x46;
constexpr uint8_t kReadDiscInformation = 0x51;
constexpr uint8_t kReadFormatCapacities = 0x23;
constexpr uint8_t kReadTrackInformation = 0x52;
constexpr uint8_t kReadDvdStructure = 0xAD;
constexpr uint8_t kBlank = 0xA1;
constexpr uint8_t kFormatUnit = 0x04;
constexpr uint8_t kCloseTrackSession = 0x5B;
constexpr uint8_t kSynchronizeCache = 0x35;
constexpr uint8_t kGetPerformance = 0xAC;
constexpr uint8_t kSetCdSpeed = 0xBB;
constexpr uint8_t kGetEventStatus = 0x4A;

constexpr uint32_t kDiscInfoBytes = 162;
constexpr uint32_t kEventHeaderBytes = 4;
constexpr uint32_t kEventBytes = 8;  // the header and one event descriptor
constexpr uint32_t kEventTimeoutMs = 30000;
constexpr uint32_t kFormatBytes = 252;
constexpr uint32_t kTrackInfoFewest = 40;
// Eight header bytes plus 16 for each descriptor. PrvSmm_GetDeviceSpeeds clears this many bytes at
// once, so its caller's buffer must be at least this large.
constexpr uint32_t kPerformanceBytes = SMM_MOST_SPEEDS * 16 + 8;
constexpr uint32_t kBlankFullMs = 3600000;
constexpr uint32_t kBlankMinimalMs = 1800000;
constexpr uint32_t kFormatMs = 3600000;
constexpr uint32_t kCloseTrackMs = 300000;
constexpr uint32_t kCloseSessionMs = 1800000;
constexpr uint32_t kFlushMs = 300000;
constexpr uint32_t kFeatureHeader = 8;
// A feature walk starts, and goes on, only while at least this many bytes are left.
constexpr uint32_t kFewestListBytes = 20;
constexpr uint32_t kFewestFormatBlocks = 20;
// Marks a capacity nobody has reported yet. AdjustCapacity replaces it instead of comparing with
// it, and AdjustPacketSize does not cut it.
constexpr uint32_t kUnknownCapacity = 0xFFFFFFFF;
// Single-speed data rates in kilobytes per second, the divisors that turn a drive's rates into
// speed settings.
constexpr uint32_t kOneXCd = 176;
constexpr uint32_t kOneXDvd = 1352;
// Media types below this one get the CD rate in SmmInitDevice, the others the DVD rate.
constexpr uint32_t kFirstDvdType = 3;
// Block transfers: how long busy and medium errors are tried again, and the pauses between.
constexpr uint32_t kReadBudgetMs = 30000;
// Measured from the start of the transfer, not from each attempt, so all the attempts share it.
constexpr uint32_t kWriteBudgetMs = 90000;
constexpr uint32_t kBusyPauseMs = 1000;
constexpr uint32_t kIllegalPauseMs = 500;
constexpr uint32_t kFewestBlockBytes = 512;

// Statuses the transfer loops tell apart.
constexpr uint32_t kBusy = 4000;
// Together with kBusy and kLongWriteInProgress this makes up what Busy() accepts: states that pass
// with time, so they are limited by the clock and not by a retry count.
constexpr uint32_t kBecomingReady = 4029;
constexpr uint32_t kLongWriteInProgress = 4419;
constexpr uint32_t kMediumError = 4039;
constexpr uint32_t kAborted = 4043;
constexpr uint32_t kEndOfData = 4042;

struct Profile {
  uint32_t profile;
  uint32_t mask;
};
// A profile missing from this table gets mask 0, which WalkProfiles takes as unknown and skips. A
// drive that lists only such profiles is therefore reported as having no known profile.
constexpr Profile kProfiles[] = {
    {0x0008, 0x0081}, {0x0009, 0x0084}, {0x000A, 0x0088}, {0x0010, 0x8001}, {0x0011, 0x8C04},
    {0x0012, 0x8408}, {0x0013, 0x9408}, {0x0014, 0x8C08}, {0x001A, 0x8208}, {0x001B, 0x8204},
    {0x0020, 0x0081}, {0x0021, 0x0084}, {0x0022, 0x0088},
};

enum : uint32_t {
  kFeatureProfiles = 0x0000,
  kFeatureMorphing = 0x0002,
  kFeatureRandomReadable = 0x0010,
  kFeatureRandomWritable = 0x0020,
  kFeatureRestrictedOverwrite = 0x0026,
  kFeatureRigidOverwrite = 0x002C,
  kFeatureDualLayer = 0x003B,
};

// The transfer budgets run on the kernel clock, and their pauses are its sleeps.
uint32_t NowMs() {
  // Starting at zero gives a defined result even though the status of the clock call is ignored.
  uint32_t now = 0;
  SUP_IGNORE_STATUS(SvcGetTimeInMilliseconds(&now));
  return now;
}
void Pause(uint32_t milliseconds) {
  SUP_IGNORE_STATUS(SvcDelay(milliseconds));
}

// Reads the device's one command block, so it describes the last command run and must be called
// before another is sent.
uint32_t Transferred(_tagSmmDevice* device) {
  return ScsTransferred(&device->scsi.command);
}

// The driver's I/O buffer, held for one routine.
class IoBuffer {
 public:
  // A null device takes nothing.
  explicit IoBuffer(_tagSmmDevice* device) : device_(device) {
    if (device == nullptr) return;
    // GetConfiguration always asks for SMM_CONFIG_BYTES, so a smaller buffer counts as no buffer
    // at all.
    if (device->ioBuffer == nullptr || device->ioBufferBytes < SMM_CONFIG_BYTES) return;
    // The exchange claims the buffer in one step. If it was already taken, held_ stays false and
    // get() gives null; nothing waits. A routine that holds the buffer must therefore hand it on,
    // as PrvSmm_GetMediaFeatures allows, because a second claim would fail.
    if (!device->ioBufferInUse.exchange(true)) held_ = true;
  }
  ~IoBuffer() {
    // Only the object that made the claim clears the flag; a failed claim must not free the buffer
    // under its real holder.
    if (held_) device_->ioBufferInUse.store(false);
  }
  // A copy would release the same claim twice.
  IoBuffer(const IoBuffer&) = delete;
  IoBuffer& operator=(const IoBuffer&) = delete;
  uint8_t* get() const { return held_ ? device_->ioBuffer : nullptr; }

 private:
  _tagSmmDevice* device_;
  bool held_ = false;
};

// The buffer must hold SMM_CONFIG_BYTES. Setup comes first, then the allocation length goes into
// the CDB, then the command runs; the other commands here follow the same order.
uint32_t GetConfiguration(_tagSmmDevice* device, uint32_t retry, uint8_t* buffer) {
  uint32_t status = ScsSetupDataInCommand(&device->scsi, retry, kGetConfiguration,
                                          SCS_TIMEOUT_COMMAND, SMM_CONFIG_BYTES, buffer);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(ScsPut2(SMM_CONFIG_BYTES, ScsCdb(&device->scsi) + 7));
  return ScsExecuteCommand(&device->scsi);
}

// An answer whose allocation length sits in CDB bytes 7-8, and the bytes of it that came.
uint32_t ReadAnswer(_tagSmmDevice* device, uint8_t opcode, uint8_t* answer, uint32_t bytes,
                    uint32_t* moved) {
  uint32_t status =
      ScsSetupDataInCommand(&device->scsi, 1, opcode, SCS_TIMEOUT_COMMAND, bytes, answer);
  if (status != SVC_OK) return status;
  // The length field has 16 bits, so `bytes` must fit in them; the callers ask for 162 and 252.
  SUP_IGNORE_STATUS(ScsPut2(bytes, ScsCdb(&device->scsi) + 7));
  status = ScsExecuteCommand(&device->scsi);
  *moved = std::min(Transferred(device), bytes);
  // The moved count is stored even when the command fails, but not when setup fails, which is why
  // callers start theirs at zero.
  return status;
}

// A field of a descriptor, read only when the descriptor holds it.
bool Holds(uint32_t length, uint32_t end) {
  return length >= end;
}

// Adds the masks of a profile list descriptor: `current` gets the current profiles', `all`
// every listed one's. False when the list names no profile that is known.
bool WalkProfiles(const uint8_t* descriptor, uint32_t length, uint32_t* current, uint32_t* all) {
  // The count is held to the descriptor's real length, which is never below 4, so the subtraction
  // cannot wrap. A length byte of 12 in a 16-byte descriptor gives three profiles.
  const uint32_t count = std::min<uint32_t>(descriptor[3], length - 4) / 4;
  const uint8_t* profile = descriptor + 4;
  if (count == 0 || SmmGet2(profile) == 0xFFFF) return false;
  bool known = false;
  for (uint32_t i = 0; i < count; ++i, profile += 4) {
    const uint32_t mask = LclSetDeviceProfile(SmmGet2(profile));
    // An unknown profile is passed over without failing the list, as long as some other one is
    // known.
    if (mask == 0) continue;
    known = true;
    *all |= mask;
    // Bit 0 of a profile's third byte marks it as current. Callers interested only in what the
    // drive can do pass null for `current`.
    if (current != nullptr && (profile[2] & 0x01) != 0) *current |= mask;
  }
  return known;
}

// A packet size the medium reports: the medium's factors take it and its capacity is cut to
// whole packets. Only while a media object is open.
void AdjustPacketSize(const _tagSmmDevice* device, _tagMEDIA_FEATURES* features, uint32_t packet) {
  // A packet of 0 or 1 block groups nothing, so it changes neither the factors nor the capacity.
  if (packet < 2 || device->openMedia == nullptr) return;
  // The packet size only grows here: a medium already set to an equal or larger packet keeps it.
  if (features->packetSize >= packet) return;
  const BlockingFactor reported(packet, MEDIA_BLOCKING_MODE_PREFERRED);
  SUP_IGNORE_STATUS(features->readFactor.Set(packet, 0));
  SUP_IGNORE_STATUS(features->writeFactor.Set(packet, 0));
  features->packetSize = reported.GetLength();
  // A capacity of 1000 blocks with a packet length of 32 becomes 992. The zero test guards the
  // division.
  if (features->capacity != kUnknownCapacity && features->packetSize != 0) {
    features->capacity -= features->capacity % features->packetSize;
  }
}

// Keeps the largest capacity reported, so the order of the format descriptors does not matter to
// it: 800 after 1000 leaves 1000. Zero counts as no report.
void AdjustCapacity(_tagMEDIA_FEATURES* features, uint32_t blocks) {
  if (blocks == 0) return;
  features->capacity =
      features->capacity == kUnknownCapacity ? blocks : std::max(features->capacity, blocks);
}

// The media mask bit a medium feature belongs to; 0 for features not read here.
uint32_t FamilyOf(uint32_t code) {
  switch (code) {
    case kFeatureRandomReadable:
    case kFeatureRandomWritable:
      return SMM_MASK_RANDOM;
    case kFeatureRestrictedOverwrite:
    case kFeatureRigidOverwrite:
      return SMM_MASK_RESTRICTED_OVERWRITE;
    case kFeatureDualLayer:
      return SMM_MASK_DUAL_LAYER;
    default:
      // Zero makes PrvSmm_GetMediaFeatures skip the feature.
      return 0;
  }
}

// Sets the command up but does not send it; the caller fills in the CDB and then executes it.
uint32_t NoData(_tagSmmDevice* device, uint32_t retry, uint8_t opcode, uint32_t timeout) {
  return ScsSetupNoDataCommand(&device->scsi, retry, opcode, timeout);
}

// The value 0xFFFFFFFF asks for the session instead of a track. PrvSmm_CloseTrack cuts its number
// to 16 bits, so no track can be mistaken for it.
uint32_t SendClose(_tagSmmDevice* device, uint32_t track) {
  const bool session = track == 0xFFFFFFFF;
  uint32_t status =
      NoData(device, 0, kCloseTrackSession, session ? kCloseSessionMs : kCloseTrackMs);
  if (status != SVC_OK) return status;
  uint8_t* cdb = ScsCdb(&device->scsi);
  cdb[2] = session ? 2 : 1;
  // The track number is written only for a track close, into CDB bytes 4 and 5.
  if (!session) SUP_IGNORE_STATUS(ScsPut2(track, cdb + 4));
  return ScsExecuteCommand(&device->scsi);
}

bool Busy(uint32_t status) {
  return status == kBusy || status == kBecomingReady || status == kLongWriteInProgress;
}

// Blocks a failed transfer moved, from the sense information field: the failing block is
// not among them, and never more than asked. False when the field is not valid.
bool BlocksBeforeFailure(_tagSmmBlockIoControl* control, uint32_t address, uint32_t count) {
  uint32_t information = 0;
  if (ScsGetSenseInformationCount(control->device->scsi.command.bytes + SCS_CMD_SENSE,
                                  &information) != SVC_OK) {
    return false;
  }
  // With address 100, count 16 and a failing block of 105, five blocks are done and the position
  // moves on by five blocks. A failing block below the start leaves the progress at zero, yet the
  // field still counts as valid.
  if (information >= address) {
    control->blocksDone = std::min(information - address, count);
    // Widening before the multiplication keeps a large byte count from overflowing 32 bits.
    control->position += uint64_t{control->blocksDone} * control->blockSize;
  }
  return true;
}

// Clears the progress and the retry count, so one control block can serve many transfers; the
// device, the block size and the retry limit stay as they were set.
uint32_t SetUpBlockIo(_tagSmmBlockIoControl* control, uint32_t count, const uint8_t* buffer) {
  if (control->device == nullptr || control->blockSize < kFewestBlockBytes) {
    return SMM_ST_NO_TRANSFER;
  }
  control->retries = 0;
  control->blocksDone = 0;
  control->blocksAsked = count;
  control->bufferStart = const_cast<uint8_t*>(buffer);
  control->position = control->bufferStart;
  return SVC_OK;
}

// What a transfer does after a failed attempt: try again, or end with a status. Reads give
// busy and medium errors 30 s, writes 90 s; a write refused as illegal pauses and counts.
struct Next {
  bool again;
  uint32_t status;
};

// Decides by status: busy is limited by time alone, a medium error by time and count, and anything
// else ends the read.
Next AfterReadFailure(_tagSmmBlockIoControl* control, uint32_t status, bool late, uint32_t address,
                      uint32_t count) {
  if (Busy(status)) {
    if (late) return {false, status};
    Pause(kBusyPauseMs);
    return {true, status};
  }
  if (status == kMediumError) {
    // With maxRetries at 2 the first two medium errors lead to another attempt and the third ends
    // the read, three attempts in all. Once the budget is spent, the retry is not even counted.
    return {!late && ++control->retries <= control->maxRetries, status};
  }
  // Any other failure ends the read. Valid sense information records the blocks that came before
  // it and keeps the status; without it the read ends as kEndOfData.
  return {false, BlocksBeforeFailure(control, address, count) ? status : uint32_t{kEndOfData}};
}

Next AfterWriteFailure(_tagSmmBlockIoControl* control, uint32_t status, bool late, uint32_t address,
                       uint32_t count) {
  // Limited by the count alone: the time budget is not looked at here, and the pause comes even
  // before the last refusal is returned.
  if (status == SMM_ST_ILLEGAL_REQUEST) {
    Pause(kIllegalPauseMs);
    return {++control->retries <= control->maxRetries, status};
  }
  if (status == kMediumError) {
    return {++control->retries <= control->maxRetries && !late, status};
  }
  if (Busy(status)) {
    // A write still busy after its budget ends as an illegal request, whereas a read in the same
    // state returns the busy status itself.
    if (late) return {false, SMM_ST_ILLEGAL_REQUEST};
    Pause(kBusyPauseMs);
    return {true, status};
  }
  // Called only to record the progress in the control block; the status is the same whether or not
  // the sense field was valid.
  SUP_IGNORE_STATUS(BlocksBeforeFailure(control, address, count));
  return {false, status};
}

// Each attempt sends the whole range again from the same address and buffer, so a retry never
// resumes part way. After a return, blocksDone and position in the control block tell how far the
// transfer got.
uint32_t Transfer(_tagSmmBlockIoControl* control, uint32_t address, uint32_t count, uint8_t* buffer,
                  bool write) {
  uint32_t status = SetUpBlockIo(control, count, buffer);
  if (status != SVC_OK) return status;
  const uint32_t start = NowMs();
  SCS_DEVICE* scsi = &control->device->scsi;
  for (;;) {
    status = write ? ScsWriteBlock10(scsi, address, count, control->blockSize, buffer)
                   : ScsReadBlock10(scsi, address, count, control->blockSize, buffer);
    if (status == SVC_OK) {
      control->blocksDone = count;
      control->position += uint64_t{count} * control->blockSize;
      return SVC_OK;
    }
    // These statuses end the transfer at once, without a pause, a retry or a look at the sense
    // data, so blocksDone stays at zero.
    if (status == SMM_ST_SHORT_ANSWER || status == kAborted || status == SMM_ST_NOT_SUPPORTED) {
      return status;
    }
    // Unsigned subtraction stays right when the clock wraps: from 0xFFFFFF00 to 0x00000100 is 512
    // ms. The budget is checked only after an attempt fails, so a running command is not cut short
    // by it.
    const bool late = NowMs() - start > (write ? kWriteBudgetMs : kReadBudgetMs);
    const Next next = write ? AfterWriteFailure(control, status, late, address, count)
                            : AfterReadFailure(control, status, late, address, count);
    if (!next.again) return next.status;
  }
}

}  // namespace

// Pushes an action onto the device's record for as long as the object lives. The device must not
// be null, but its record may be, and then nothing is pushed or popped.
SmmDeviceAction::SmmDeviceAction(_tagSmmDevice* device, uint32_t action)
    : record_(device->scsi.dcsRecord) {
  if (record_ != nullptr) SUP_IGNORE_STATUS(DcsClsPushDeviceAction(record_, action));
}

// Popping in the destructor keeps pushes and pops paired on each return path of the routine that
// holds the object.
SmmDeviceAction::~SmmDeviceAction() {
  if (record_ != nullptr) SUP_IGNORE_STATUS(DcsClsPopDeviceAction(record_));
}

// Builds a 4-byte header, whose bytes 2 and 3 give the length of what follows, and one 8-byte
// descriptor. The result is what PrvSmm_FormatUnit sends.
void SmmSetFormatDescriptor(_tagFORMAT_MM_DESCRIPTOR* descriptor, uint32_t blocks, uint32_t type,
                            uint32_t parameter) {
  std::memset(descriptor->bytes, 0, sizeof descriptor->bytes);
  SUP_IGNORE_STATUS(ScsPut2(8, descriptor->bytes + 2));
  SUP_IGNORE_STATUS(ScsPut4(blocks, descriptor->bytes + 4));
  // The type sits in the upper six bits, so type 0x26 is stored as 0x98; PrvSmm_GetMediaFormat
  // shifts it back the other way. A type above 0x3F would lose its top bits.
  descriptor->bytes[8] = static_cast<uint8_t>(type << 2);
  SUP_IGNORE_STATUS(ScsPut3(parameter, descriptor->bytes + 9));
}

// Must run before the other routines use the device. It also clears the marks for refused
// commands, so those commands are tried again afterwards.
void SmmInitDevice(_tagSmmDevice* device) {
  device->record = nullptr;
  device->started = false;
  device->loadUnsupported = false;
  device->lockUnsupported = false;
  device->locked = false;
  device->media = nullptr;
  device->capabilityMask = SMM_MASK_UNIDENTIFIED;
  device->logicalBlockSize = 2048;
  device->readFactor.Init();
  device->writeFactor.Init();
  device->formatFactor.Init();
  device->synchBuffer = SMM_DEFAULT_SYNCH_BUFFER;
  device->packetSizeSetting = SMM_DEFAULT_PACKET_SIZE;
  // Read back as its complement, zero stands for 0xFFFFFFFF. No 16-bit profile equals that, so the
  // first medium seen counts as a changed profile.
  device->lastProfile = 0;
  device->mediaEventPolling = 0;
  device->noGetConfiguration = false;
  device->noGetPerformance = false;
  device->noSynchronizeCache = false;
  device->speedCount = 0;
  for (uint32_t type = 0; type < SMM_MEDIA_TYPES; ++type) {
    device->oneXRate[type] = type < kFirstDvdType ? kOneXCd : kOneXDvd;
  }
  // The pointer is dropped without being freed. A buffer of at least SMM_CONFIG_BYTES has to be
  // attached before LclGetDeviceFeatures, which otherwise returns SMM_ST_NO_IO_BUFFER.
  device->ioBuffer = nullptr;
  device->ioBufferBytes = 0;
  device->ioBufferInUse.store(false);
  device->openMedia = nullptr;
}

// ---- Feature lists and profiles ----

bool LclSetUpFeatureList(const uint8_t* answer, uint32_t bytes, SMM_FEATURE_WALK* walk) {
  *walk = SMM_FEATURE_WALK{nullptr, 0, 0};
  // The size is tested before the declared length is read, so a short answer is never taken for a
  // header.
  if (answer == nullptr || bytes < kFeatureHeader) return false;
  const uint32_t declared = SmmGet4(answer);
  if (declared < kFeatureHeader + 1) return false;
  // The smaller of the declared length and the bytes that came sets the limit: 200 declared with
  // 120 moved leaves 112 bytes of features.
  const uint32_t usable = std::min(declared, bytes) - kFeatureHeader;
  if (usable < kFewestListBytes) return false;
  *walk = SMM_FEATURE_WALK{answer + kFeatureHeader, usable, SmmGet2(answer + 6)};
  return true;
}

// The length byte does not count the 4-byte descriptor header. The result is thus at least 4, and
// a walk always moves forward.
uint32_t LclMmFeatureLength(const uint8_t* descriptor) {
  return uint32_t{descriptor[3]} + 4;
}

// Returns a pointer into the caller's answer buffer, so that buffer must stay unchanged during the
// walk. Null means the end of the list.
const uint8_t* LclGetNextFeatureInList(SMM_FEATURE_WALK* walk, uint32_t* length) {
  if (walk->next == nullptr || walk->remaining < kFewestListBytes) return nullptr;
  const uint32_t taken = LclMmFeatureLength(walk->next);
  // A descriptor that runs past the bytes received ends the walk; it is not returned in part.
  if (taken > walk->remaining) return nullptr;
  const uint8_t* descriptor = walk->next;
  walk->next += taken;
  walk->remaining -= taken;
  *length = taken;
  return descriptor;
}

uint32_t LclSetDeviceProfile(uint32_t profile) {
  for (const Profile& known : kProfiles) {
    if (known.profile == profile) return known.mask;
  }
  return 0;
}

bool LclIsLogicalBlockSizeValid(uint32_t size) {
  return size == 512 || size == 1024 || size == 2048;
}

// A valid reported size wins, then a valid current one, then 2048. With 512 current, a report of
// 4096 leaves 512 and a report of 1024 gives 1024.
uint32_t LclQualifyLogicalBlockSize(uint32_t current, uint32_t reported) {
  const uint32_t base = LclIsLogicalBlockSizeValid(current) ? current : 2048;
  return LclIsLogicalBlockSizeValid(reported) ? reported : base;
}

// ---- Capabilities ----

uint32_t LclGetDeviceFeatures(_tagSmmDevice* device) {
  // The defaults are set before anything is sent, so a drive without the configuration command
  // still ends up with usable values and SVC_OK.
  device->capabilityMask = SMM_MASK_UNIDENTIFIED;
  device->mediaEventPolling = 0;
  device->logicalBlockSize = 2048;
  device->synchBuffer = SMM_DEFAULT_SYNCH_BUFFER;
  device->readFactor.Init();
  device->writeFactor.Init();
  device->formatFactor.Init();
  if (device->noGetConfiguration) return SVC_OK;
  const IoBuffer buffer(device);
  if (buffer.get() == nullptr) return SMM_ST_NO_IO_BUFFER;
  const uint32_t status = GetConfiguration(device, 0, buffer.get());
  // A refusal is not an error: the mask stays SMM_MASK_UNIDENTIFIED and the command is not sent
  // again until SmmInitDevice clears the mark.
  if (SmmNotSupported(status)) {
    device->noGetConfiguration = true;
    return SVC_OK;
  }
  if (status != SVC_OK) return status;
  SMM_FEATURE_WALK walk{};
  // An answer without a usable list also stops further use of the command, but unlike a refusal it
  // sets the mask to 0 and returns an error.
  if (!LclSetUpFeatureList(buffer.get(), Transferred(device), &walk)) {
    device->noGetConfiguration = true;
    device->capabilityMask = 0;
    return SMM_ST_NO_KNOWN_PROFILE;
  }
  // The profile is kept as its complement, and PrvSmm_GetMediaFeatures inverts it again before
  // comparing.
  device->lastProfile = ~walk.currentProfile;
  uint32_t mask = 0;
  uint32_t length = 0;
  while (const uint8_t* feature = LclGetNextFeatureInList(&walk, &length)) {
    switch (SmmGet2(feature)) {
      case kFeatureProfiles:
        // Null for the current mask: the drive's abilities come from all the profiles it lists,
        // whatever medium is loaded.
        if (!WalkProfiles(feature, length, nullptr, &mask)) {
          device->capabilityMask = mask;
          return SMM_ST_NO_KNOWN_PROFILE;
        }
        break;
      // This feature turns on event polling; without it LclCheckMediaEvent reports a new medium at
      // each call.
      case kFeatureMorphing:
        device->mediaEventPolling = 1;
        break;
      case kFeatureRandomReadable:
        mask |= SMM_MASK_RANDOM;
        // Each field is read only if the descriptor reaches its end: the block size ends at byte 8
        // and the blocking factor at byte 10.
        if (Holds(length, 8)) {
          device->logicalBlockSize =
              LclQualifyLogicalBlockSize(device->logicalBlockSize, SmmGet4(feature + 4));
        }
        if (Holds(length, 10)) {
          SUP_IGNORE_STATUS(
              device->readFactor.Set(SmmGet2(feature + 8), MEDIA_BLOCKING_MODE_PREFERRED));
        }
        break;
      case kFeatureRandomWritable:
        mask |= SMM_MASK_RANDOM;
        // In this descriptor the block size starts at byte 8 and the blocking factor at byte 12,
        // four bytes later than in the readable one.
        if (Holds(length, 12)) {
          device->logicalBlockSize =
              LclQualifyLogicalBlockSize(device->logicalBlockSize, SmmGet4(feature + 8));
        }
        if (Holds(length, 14)) {
          SUP_IGNORE_STATUS(
              device->writeFactor.Set(SmmGet2(feature + 12), MEDIA_BLOCKING_MODE_PREFERRED));
        }
        break;
      case kFeatureDualLayer:
        mask |= SMM_MASK_DVD | SMM_MASK_DUAL_LAYER | SMM_MASK_READ;
        if (Holds(length, 5) && (feature[4] & 0x01) != 0) mask |= SMM_MASK_RECORDABLE;
        break;
      default:
        break;
    }
  }
  device->capabilityMask = mask;
  // The mask is stored even when it is empty, so the caller gets both the error and a mask of 0.
  return mask == 0 ? uint32_t{SMM_ST_NO_KNOWN_PROFILE} : uint32_t{SVC_OK};
}

// Gives the medium the drive's own values as a starting point; PrvSmm_GetMediaFeatures and the
// disc and format queries then refine them. Run it first, since they leave fields untouched when
// the drive has nothing to say.
void PrvSmm_InitMediaFeatures(const _tagSmmDevice* device, _tagMEDIA_FEATURES* features) {
  std::memset(static_cast<void*>(features), 0, sizeof *features);
  features->capacity = kUnknownCapacity;
  features->mask = SMM_MASK_UNIDENTIFIED;
  features->packetSize = device->synchBuffer;
  features->blockSize = device->logicalBlockSize;
  // Assignment merges, so the factors start from their initial value and take the drive's.
  features->readFactor.Init();
  features->writeFactor.Init();
  features->formatFactor.Init();
  features->readFactor.BlockFactorMerge(device->readFactor);
  features->writeFactor.BlockFactorMerge(device->writeFactor);
  features->formatFactor.BlockFactorMerge(device->formatFactor);
  // One layer is assumed until a dual-layer feature of the medium raises it to two.
  features->layers = 1;
}

// A caller that already holds the I/O buffer passes it as `given`, with room for SMM_CONFIG_BYTES;
// otherwise the routine claims the buffer for itself.
uint32_t PrvSmm_GetMediaFeatures(_tagSmmDevice* device, _tagMEDIA_FEATURES* features,
                                 uint8_t* given) {
  if (device->noGetConfiguration) {
    Msg(SMM_TRACE, "Smm: Media capabilities defaulting to CD read-only");
    return SVC_OK;
  }
  // With a buffer given, the null device makes this object claim nothing, so it cannot collide
  // with the caller's own hold.
  const IoBuffer own(given == nullptr ? device : nullptr);
  uint8_t* buffer = given != nullptr ? given : own.get();
  if (buffer == nullptr) return SMM_ST_NO_IO_BUFFER;
  const uint32_t status = GetConfiguration(device, 1, buffer);
  if (status != SVC_OK) return status;
  SMM_FEATURE_WALK walk{};
  // An unusable list is not a failure here: the features keep the values they came in with.
  if (!LclSetUpFeatureList(buffer, Transferred(device), &walk)) return SVC_OK;
  // The unidentified mark is dropped only now that there is a list to read, so the mask ends up
  // holding just what the list shows.
  features->mask = 0;
  if (walk.currentProfile != ~device->lastProfile) {
    features->profileChanged = 1;
    device->lastProfile = ~walk.currentProfile;
  }
  // Collects the masks of all listed profiles, while features->mask takes only those of the
  // current ones.
  uint32_t drive = 0;
  uint32_t length = 0;
  while (const uint8_t* feature = LclGetNextFeatureInList(&walk, &length)) {
    const uint32_t code = SmmGet2(feature);
    if (code == kFeatureProfiles) {
      if (!WalkProfiles(feature, length, &features->mask, &drive)) return SMM_ST_NO_KNOWN_PROFILE;
      continue;
    }
    const uint32_t family = FamilyOf(code);
    if (family == 0) continue;
    // A feature of the medium: current, or of a family the medium already showed.
    if ((feature[2] & 0x01) != 0) {
      features->mask |= family;
    } else if ((features->mask & family) == 0) {
      // A feature that is not current counts only if its family bit is already set, by a current
      // profile or by an earlier feature. The order of the list therefore matters.
      continue;
    }
    const uint32_t packet = Holds(length, 10) ? SmmGet2(feature + 8) : 0;
    switch (code) {
      case kFeatureRandomReadable:
        if (Holds(length, 8)) {
          features->blockSize =
              LclQualifyLogicalBlockSize(features->blockSize, SmmGet4(feature + 4));
        }
        if (packet != 0) {
          SUP_IGNORE_STATUS(features->readFactor.Set(packet, MEDIA_BLOCKING_MODE_PREFERRED));
          SUP_IGNORE_STATUS(features->writeFactor.Set(packet, MEDIA_BLOCKING_MODE_PREFERRED));
        }
        break;
      case kFeatureRandomWritable:
        if (packet != 0) {
          SUP_IGNORE_STATUS(features->writeFactor.Set(packet, MEDIA_BLOCKING_MODE_PREFERRED));
          SUP_IGNORE_STATUS(features->readFactor.Set(packet, MEDIA_BLOCKING_MODE_PREFERRED));
        }
        break;
      case kFeatureRestrictedOverwrite:
        if (packet != 0) {
          SUP_IGNORE_STATUS(features->writeFactor.Set(packet, MEDIA_BLOCKING_MODE_FIXED));
        }
        break;
      case kFeatureRigidOverwrite:
        if (packet != 0) {
          SUP_IGNORE_STATUS(features->writeFactor.Set(packet, MEDIA_BLOCKING_MODE_SINGLE));
        }
        break;
      case kFeatureDualLayer:
        features->mask |= SMM_MASK_READ;
        if (Holds(length, 5) && (feature[4] & 0x01) != 0) features->mask |= SMM_MASK_RECORDABLE;
        features->layers = 2;
        break;
      default:
        break;
    }
  }
  // No current profile and no current feature means there is no medium in the drive.
  if (features->mask == 0) return SMM_ST_NO_MEDIUM;
  // Adds to what the drive is known to do and removes nothing; the early returns above skip this
  // step.
  device->capabilityMask |= drive;
  return SVC_OK;
}

// ---- Disc, format and track information ----

uint32_t PrvSmm_GetMediaInfo(_tagSmmDevice* device, _tagMEDIA_FEATURES* features) {
  uint8_t answer[kDiscInfoBytes] = {};
  uint32_t moved = 0;
  const uint32_t status = ReadAnswer(device, kReadDiscInformation, answer, sizeof answer, &moved);
  if (status != SVC_OK) return status;
  // The length field does not count its own two bytes. With 32 declared and 34 moved, 32 bytes
  // follow; with only 20 moved, 18 do.
  const uint32_t follows = std::min(SmmGet2(answer), moved >= 2 ? moved - 2 : 0);
  if (follows < 12) return SMM_ST_SHORT_ANSWER;
  // The high bytes of the session and track numbers lie apart from the low ones: 1 in byte 9 and 2
  // in byte 4 make 258 sessions.
  features->sessions = uint32_t{answer[9]} * 256 + answer[4];
  features->firstTrack = answer[3];
  features->lastTrack = uint32_t{answer[11]} * 256 + answer[6];
  // Cleared first, so that an identifier or barcode from an earlier disc does not survive when
  // this one has none.
  features->discIdValid = 0;
  features->discId = 0;
  features->barcodeValid = 0;
  std::memset(features->barcode, 0, sizeof features->barcode);
  // Both the drive's valid bit and enough received bytes are needed; a set bit in a cut answer is
  // not enough.
  if ((answer[7] & 0x80) != 0 && follows >= 16) {
    features->discIdValid = 1;
    features->discId = SmmGet4(answer + 12);
  }
  if ((answer[7] & 0x40) != 0 && follows >= 32) {
    features->barcodeValid = 1;
    std::memcpy(features->barcode, answer + 24, sizeof features->barcode);
  }
  return SVC_OK;
}

uint32_t PrvSmm_GetMediaFormat(_tagSmmDevice* device, _tagMEDIA_FEATURES* features) {
  uint8_t answer[kFormatBytes] = {};
  uint32_t moved = 0;
  const uint32_t status = ReadAnswer(device, kReadFormatCapacities, answer, sizeof answer, &moved);
  if (status != SVC_OK) return status;
  // An answer shorter than its header changes nothing and is no error. The test also keeps the
  // subtraction below from wrapping.
  if (moved < 4) return SVC_OK;
  // Only whole 8-byte descriptors that arrived are counted: 24 bytes declared with 20 moved gives
  // two, not three.
  const uint32_t count = std::min<uint32_t>(answer[3], moved - 4) / 8;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* descriptor = answer + 4 + i * 8;
    const uint32_t blocks = SmmGet4(descriptor);
    if (blocks < kFewestFormatBlocks) {
      Msg(SMM_TRACE, "Smm: Media is reporting a formatted size of %d blocks - ignored",
          static_cast<int>(blocks));
      continue;
    }
    const uint32_t type = descriptor[4] >> 2;
    const uint32_t parameter = SmmGet3(descriptor + 5);
    // The parameter's meaning depends on the type: here it is a block size, for types 0x10 to 0x15
    // a packet size.
    if (type == 0x00) {
      AdjustCapacity(features, blocks);
      features->blockSize = LclQualifyLogicalBlockSize(features->blockSize, parameter);
    } else if (type >= 0x10 && type <= 0x15) {
      // The capacity is raised before the packet size is applied, so that the cut to whole packets
      // works on the new figure.
      AdjustCapacity(features, blocks);
      AdjustPacketSize(device, features, parameter);
    } else if (type == 0x26) {
      features->packetSize = 0;
      AdjustCapacity(features, blocks);
    }
  }
  return SVC_OK;
}

// `length` is the buffer size on the way in and, after a command, the number of data bytes behind
// the length field. The buffer needs at least two bytes even when `length` is too small to ask
// with.
uint32_t PrvSmm_GetTrackInfo(_tagSmmDevice* device, uint32_t track, uint8_t* buffer,
                             uint32_t* length) {
  buffer[0] = 0;
  buffer[1] = 0;
  if (*length < kTrackInfoFewest) return SVC_OK;
  uint32_t status = ScsSetupDataInCommand(&device->scsi, 1, kReadTrackInformation,
                                          SCS_TIMEOUT_COMMAND, *length, buffer);
  if (status != SVC_OK) return status;
  uint8_t* cdb = ScsCdb(&device->scsi);
  cdb[1] = 1;
  SUP_IGNORE_STATUS(ScsPut4(track, cdb + 2));
  // The CDB field has 16 bits, so a larger buffer is asked for as 0xFFFF bytes instead of a
  // wrapped length.
  SUP_IGNORE_STATUS(ScsPut2(std::min<uint32_t>(*length, 0xFFFF), cdb + 7));
  status = ScsExecuteCommand(&device->scsi);
  // A track the drive rejects is reported as success with a length of 0, so callers must look at
  // the length and not only at the status.
  if (status == SMM_ST_ILLEGAL_REQUEST) {
    *length = 0;
    return SVC_OK;
  }
  if (status != SVC_OK) return status;
  // The data length, within the bytes that came after the length field.
  const uint32_t moved = std::min(Transferred(device), *length);
  *length = std::min(SmmGet2(buffer), moved >= 2 ? moved - 2 : 0);
  return SVC_OK;
}

// ---- Media events ----

uint32_t LclCheckMediaEvent(_tagSmmDevice* device, uint32_t* events) {
  *events = 0;
  // Without polling the answer is always a new medium, which makes the caller look at the disc
  // itself.
  if (device->mediaEventPolling == 0) {
    *events = MEDIA_EVENT_NEW_MEDIUM;
    return SVC_OK;
  }
  uint8_t answer[kEventBytes] = {};
  uint32_t status = ScsSetupDataInCommand(&device->scsi, 0, kGetEventStatus, kEventTimeoutMs,
                                          sizeof answer, answer);
  if (status != SVC_OK) return status;
  uint8_t* cdb = ScsCdb(&device->scsi);
  // Asks for an immediate answer, so the drive does not hold the command until an event happens.
  cdb[1] = 0x01;
  // Bits 1, 4 and 6 are set, matching the event kinds 1, 4 and 6 told apart below.
  cdb[4] = 0x52;
  SUP_IGNORE_STATUS(ScsPut2(sizeof answer, cdb + 7));
  status = ScsExecuteCommand(&device->scsi);
  if (SmmNotSupported(status)) {
    device->mediaEventPolling = 0;
    *events = MEDIA_EVENT_NEW_MEDIUM;
    return SVC_OK;
  }
  if (status != SVC_OK) return status;
  // Bytes the drive did not move are not read as an answer: a cut header or descriptor
  // tells nothing, and the medium is looked at again rather than taken as gone or unchanged.
  const uint32_t moved = std::min(Transferred(device), kEventBytes);
  if (moved < kEventHeaderBytes) {
    *events = MEDIA_EVENT_NEW_MEDIUM;
    return SVC_OK;
  }
  // The top bit says that no event can be given. Polling stops for good, until
  // LclGetDeviceFeatures finds the feature again.
  if ((answer[2] & 0x80) != 0) {
    device->mediaEventPolling = 0;
    *events = MEDIA_EVENT_NEW_MEDIUM;
    return SVC_OK;
  }
  const uint32_t kind = answer[2] & 0x0F;
  // The declared length leaves out its own two bytes, so a header and one descriptor declare 6 and
  // come to 8 here.
  const uint32_t declared = SmmGet2(answer) + 2;
  if (kind != 0 && (moved < kEventBytes || declared < kEventBytes)) {
    *events = MEDIA_EVENT_NEW_MEDIUM;
    return SVC_OK;
  }
  // The order of these tests matters. Features and busy are decided first; then a drive whose
  // supported classes leave out media events is taken as holding a new medium; only then is the
  // media descriptor read.
  if (kind == 1 && (answer[6] != 0 || answer[7] != 0)) {
    *events = MEDIA_EVENT_FEATURES_CHANGED;
  } else if (kind == 6) {
    *events = MEDIA_EVENT_BUSY;
  } else if ((answer[3] & 0x10) == 0) {
    *events = MEDIA_EVENT_NEW_MEDIUM;
  } else if (kind == 4) {
    // The presence bit outranks the event code: without a disc the result is no medium, whatever
    // the code says. With a disc, codes other than 2, 3 and 4 leave `events` at 0, meaning nothing
    // happened.
    const uint32_t code = answer[4] & 0x0F;
    if ((answer[5] & 0x02) == 0) {
      *events = MEDIA_EVENT_NO_MEDIUM;
    } else if (code == 2 || code == 4) {
      *events = MEDIA_EVENT_NEW_MEDIUM;
    } else if (code == 3) {
      *events = MEDIA_EVENT_NO_MEDIUM;
    }
  }
  return SVC_OK;
}

// The buffer must hold SMM_DVD_STRUCTURE_BYTES. The allocation length of this command sits in CDB
// bytes 8 and 9, so ReadAnswer, which uses 7 and 8, cannot serve it.
uint32_t PrvSmm_ReadDvdStructure(_tagSmmDevice* device, uint32_t format, uint32_t address,
                                 uint32_t layer, uint8_t* buffer) {
  uint32_t status = ScsSetupDataInCommand(&device->scsi, 1, kReadDvdStructure, SCS_TIMEOUT_COMMAND,
                                          SMM_DVD_STRUCTURE_BYTES, buffer);
  if (status != SVC_OK) return status;
  uint8_t* cdb = ScsCdb(&device->scsi);
  SUP_IGNORE_STATUS(ScsPut4(address, cdb + 2));
  cdb[6] = static_cast<uint8_t>(layer);
  cdb[7] = static_cast<uint8_t>(format);
  SUP_IGNORE_STATUS(ScsPut2(SMM_DVD_STRUCTURE_BYTES, cdb + 8));
  return ScsExecuteCommand(&device->scsi);
}

// ---- Writing, blanking, formatting, closing ----

uint32_t PrvSmm_SelectMediaWriteMode(_tagSmmDevice* device, uint32_t choice) {
  struct Mode {
    uint8_t byte2;
    uint8_t byte3;
    bool packet;
  };
  // Indexed by the choice less one, so the rows must stay in the order of the SMM_WRITE_ values.
  static constexpr Mode kModes[] = {{0x41, 0xC4, false}, {0x62, 0xC4, true}, {0x40, 0xE5, true}};
  if (choice < SMM_WRITE_TAO || choice > SMM_WRITE_PACKET) return SMM_ST_BAD_ARGUMENT;
  const Mode& mode = kModes[choice - 1];
  uint8_t data[SMM_MODE_PAGE5_BYTES] = {};
  // The page is read first and sent back with a few bytes changed, so its other settings stay as
  // the drive had them.
  uint32_t status =
      ScsModeSense10(&device->scsi, 5, sizeof data, SCS_MODE_NO_BLOCK_DESCRIPTORS, data);
  if (status != SVC_OK) return status;
  // The page follows the 8-byte mode header directly, because block descriptors were asked to be
  // left out.
  uint8_t* page = data + 8;
  page[2] = mode.byte2;
  page[3] = mode.byte3;
  page[4] = 8;
  page[8] = 0;
  // In a packet mode the packet size found in the page is applied to the open medium, which can
  // also shorten its capacity.
  if (mode.packet && device->openMedia != nullptr) {
    AdjustPacketSize(device, device->openMedia, SmmGet4(page + 10));
  }
  return ScsModeSelect10(&device->scsi, 0, SCS_TIMEOUT_COMMAND, sizeof data, data);
}

// The command is sent without the immediate bit, so it ends only when blanking does. That is why
// the timeouts are an hour for type 0 and half an hour for the others.
uint32_t PrvSmm_Blank(_tagSmmDevice* device, uint32_t type, uint32_t address) {
  uint32_t status = NoData(device, 0, kBlank, type == 0 ? kBlankFullMs : kBlankMinimalMs);
  if (status != SVC_OK) return status;
  uint8_t* cdb = ScsCdb(&device->scsi);
  cdb[1] = static_cast<uint8_t>(type & 7);
  SUP_IGNORE_STATUS(ScsPut4(address, cdb + 2));
  return ScsExecuteCommand(&device->scsi);
}

// The descriptor is the one SmmSetFormatDescriptor builds, and all its bytes are sent.
uint32_t PrvSmm_FormatUnit(_tagSmmDevice* device, const _tagFORMAT_MM_DESCRIPTOR* descriptor) {
  uint32_t status = ScsSetupDataOutCommand(&device->scsi, 0, kFormatUnit, kFormatMs,
                                           sizeof descriptor->bytes, descriptor->bytes);
  if (status != SVC_OK) return status;
  // Tells the drive that a format descriptor follows as data.
  ScsCdb(&device->scsi)[1] = 0x11;
  return ScsExecuteCommand(&device->scsi);
}

uint32_t PrvSmm_CloseTrack(_tagSmmDevice* device, uint32_t track) {
  const SmmDeviceAction pushed(device, SMM_ACTION_CLOSE_TRACK);
  // The mask keeps the number within the CDB's two bytes and apart from the value that means a
  // session.
  return SendClose(device, track & 0xFFFF);
}

uint32_t PrvSmm_CloseSession(_tagSmmDevice* device) {
  const SmmDeviceAction pushed(device, SMM_ACTION_CLOSE_SESSION);
  return SendClose(device, 0xFFFFFFFF);
}

uint32_t PrvSmm_FlushCache(_tagSmmDevice* device) {
  if (device->noSynchronizeCache) return SVC_OK;
  uint32_t status = NoData(device, 1, kSynchronizeCache, kFlushMs);
  // The command runs only if setup succeeded; either status then goes through the same check for a
  // refusal.
  if (status == SVC_OK) status = ScsExecuteCommand(&device->scsi);
  if (SmmNotSupported(status)) {
    // A drive without this command counts as flushed, now and in later calls.
    device->noSynchronizeCache = true;
    return SVC_OK;
  }
  return status;
}

// ---- Speeds ----

uint32_t PrvSmm_SpeedCalculateSetting(uint32_t rate, uint32_t oneXRate) {
  // Settings are in tenths of single speed, so an unknown rate counts as 1x.
  if (rate == 0) return 10;
  // A divisor of 0 or 1 means there is no base rate: the rate is taken as a multiple already, and
  // a division by zero is avoided.
  if (oneXRate <= 1) return rate * 10;
  // The whole part and the remainder are scaled apart, which avoids multiplying the full rate by
  // ten. A rate of 3324 over 1352 gives 2 * 10 plus 620 * 10 / 1352 = 4, so 24, or 2.4x.
  return rate / oneXRate * 10 + rate % oneXRate * 10 / oneXRate;
}

uint32_t PrvSmm_GetDeviceSpeeds(_tagSmmDevice* device, uint8_t* buffer, uint32_t oneXRate) {
  if (device->noGetPerformance) return SVC_OK;
  // The declared length is read below before the status is tested, so the buffer must not hold old
  // bytes if the drive sends nothing.
  std::memset(buffer, 0, kPerformanceBytes);
  uint32_t status = ScsSetupDataInCommand(&device->scsi, 1, kGetPerformance, SCS_TIMEOUT_COMMAND,
                                          kPerformanceBytes, buffer);
  if (status != SVC_OK) return status;
  uint8_t* cdb = ScsCdb(&device->scsi);
  // This field counts descriptors and not bytes, unlike the allocation lengths of the other
  // commands.
  SUP_IGNORE_STATUS(ScsPut2(SMM_MOST_SPEEDS, cdb + 8));
  cdb[10] = 3;
  status = ScsExecuteCommand(&device->scsi);
  const uint32_t declared = SmmGet4(buffer);
  // The declared length includes four more header bytes: 68 declared means (68 - 4) / 16 = 4
  // descriptors.
  const uint32_t count = declared >= 4 ? (declared - 4) / 16 : 0;
  // A drive that claims more descriptors than were asked for is treated like one without the
  // command, and its speed table is emptied.
  if (SmmNotSupported(status) || (status == SVC_OK && count > SMM_MOST_SPEEDS)) {
    device->noGetPerformance = true;
    device->speedCount = 0;
    return SVC_OK;
  }
  if (status != SVC_OK) return status;
  const uint32_t moved = std::min(Transferred(device), kPerformanceBytes);
  // Only descriptors that came whole are used: with 40 bytes moved, at most (40 - 8) / 16 = 2.
  const uint32_t usable = std::min(count, moved >= 8 ? (moved - 8) / 16 : 0);
  auto used = [&](uint32_t i) { return (buffer[8 + i * 16] & 0x18) == 0; };
  // A first pass looks for any usable rate, so that an answer without one leaves the earlier table
  // in place.
  bool anyRate = false;
  for (uint32_t i = 0; i < usable; ++i)
    anyRate = anyRate || (used(i) && SmmGet4(buffer + 8 + i * 16 + 12) != 0);
  if (!anyRate) return SVC_OK;
  device->speedCount = 0;
  for (uint32_t i = 0; i < usable; ++i) {
    const uint8_t* descriptor = buffer + 8 + i * 16;
    const uint32_t write = SmmGet4(descriptor + 12);
    if (!used(i) || write == 0) continue;
    // The index stays below SMM_MOST_SPEEDS because `usable` is no larger than `count`, which was
    // checked above.
    _tagMEDIA_SPEED& speed = device->speeds[device->speedCount++];
    speed.writeRate = write;
    speed.writeSetting = PrvSmm_SpeedCalculateSetting(write, oneXRate);
    speed.rdd = (descriptor[0] >> 1) & 1;
    speed.readRate = SmmGet4(descriptor + 8);
    speed.readSetting = PrvSmm_SpeedCalculateSetting(speed.readRate, oneXRate);
    // A missing read rate takes the write rate, so no entry goes out with a read speed of zero.
    if (speed.readRate == 0) {
      speed.readRate = speed.writeRate;
      speed.readSetting = speed.writeSetting;
    }
  }
  PrvSmm_SpeedPrepareTable(device);
  return SVC_OK;
}

// Leaves the table fastest first with each write setting once, the order PrvSmm_SpeedSelect
// depends on. Settings 40, 80, 40 become 80, 40.
void PrvSmm_SpeedPrepareTable(_tagSmmDevice* device) {
  if (device->speedCount < 2) return;
  _tagMEDIA_SPEED* first = device->speeds;
  _tagMEDIA_SPEED* end = first + device->speedCount;
  // The sort brings equal settings together, as std::unique needs, and being stable it keeps the
  // entry the drive listed first.
  std::stable_sort(first, end, [](const _tagMEDIA_SPEED& a, const _tagMEDIA_SPEED& b) {
    return a.writeSetting > b.writeSetting;
  });
  end = std::unique(first, end, [](const _tagMEDIA_SPEED& a, const _tagMEDIA_SPEED& b) {
    return a.writeSetting == b.writeSetting;
  });
  device->speedCount = static_cast<uint32_t>(end - first);
}

void PrvSmm_SpeedSelect(const _tagSmmDevice* device, uint32_t wanted, _tagMEDIA_SPEED_PAIR* pair) {
  if (device->speedCount == 0) {
    *pair = _tagMEDIA_SPEED_PAIR{SMM_SPEED_FASTEST, 0, SMM_SPEED_FASTEST, 0, 0};
    return;
  }
  if (wanted == SMM_SPEED_FASTEST) {
    *pair = device->speeds[0];
    return;
  }
  // Takes the fastest setting not above the wanted one. With 160, 80 and 40 in the table, 100
  // gives 80; 20 is below them all and falls through to the slowest, 40.
  for (uint32_t i = 0; i < device->speedCount; ++i) {
    if (device->speeds[i].writeSetting <= wanted) {
      *pair = device->speeds[i];
      return;
    }
  }
  *pair = device->speeds[device->speedCount - 1];
}

uint32_t PrvSmm_SpeedSetInDevice(_tagSmmDevice* device, const _tagMEDIA_SPEED_PAIR* pair) {
  uint32_t status = NoData(device, 0, kSetCdSpeed, SCS_TIMEOUT_COMMAND);
  if (status != SVC_OK) return status;
  uint8_t* cdb = ScsCdb(&device->scsi);
  // 0xFFFF asks the drive for its fastest speed. Larger rates are held to it, since cutting them
  // to 16 bits would give a wrong, slower rate.
  const uint32_t read =
      pair->readSetting == SMM_SPEED_FASTEST ? 0xFFFF : std::min<uint32_t>(pair->readRate, 0xFFFF);
  const uint32_t write = pair->writeSetting == SMM_SPEED_FASTEST
                             ? 0xFFFF
                             : std::min<uint32_t>(pair->writeRate, 0xFFFF);
  SUP_IGNORE_STATUS(ScsPut2(read, cdb + 2));
  SUP_IGNORE_STATUS(ScsPut2(write, cdb + 4));
  status = ScsExecuteCommand(&device->scsi);
  // Runs whether or not the speed was accepted. Its own result is dropped, and the caller gets the
  // status of the speed command.
  SUP_IGNORE_STATUS(ScsReadyDevice(&device->scsi));
  return status;
}

// ---- Block transfers ----

void PrvSmm_InitBlockIoControl(_tagSmmBlockIoControl* control, _tagSmmDevice* device,
                               uint32_t maxRetries, uint32_t blockSize) {
  *control = _tagSmmBlockIoControl{device, maxRetries, 0, blockSize, 0, 0, nullptr, nullptr};
}

uint32_t PrvSmm_ReadBlocks(_tagSmmBlockIoControl* control, uint32_t address, uint32_t count,
                           uint8_t* buffer) {
  return Transfer(control, address, count, buffer, false);
}

// The cast lets reads and writes share one routine; on the write path Transfer only passes the
// pointer on and stores nothing through it.
uint32_t PrvSmm_WriteBlocks(_tagSmmBlockIoControl* control, uint32_t address, uint32_t count,
                            const uint8_t* buffer) {
  return Transfer(control, address, count, const_cast<uint8_t*>(buffer), true);
}
