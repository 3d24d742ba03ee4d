// Drive encryption of the tape driver (SSC-3 tape data encryption, security protocol 0x20):
// the algorithm choice from the capabilities page, the Set Data Encryption page that loads a
// key or turns encryption off, the switching around transfers, and the watch for encrypted
// blocks on a medium that is not set up for them. A key lives only in the page buffer that
// carries it and is wiped there on every path; turning encryption off never sends a key.
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "dcs/crs.h"
#include "dcs/iopb.h"
#include "dcs/record.h"
#include "std_int.h"
#include "sup/base.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

constexpr uint8_t kTapeEncryption = 0x20;
constexpr uint32_t kCapabilitiesPage = 0x0010;
constexpr uint32_t kSetEncryptionPage = 0x0010;
constexpr uint32_t kNextBlockPage = 0x0021;
constexpr uint32_t kPageUnit = 64;
constexpr uint32_t kSetEncryptionHeader = 20;
constexpr uint32_t kDescriptorStart = 20;
constexpr uint32_t kDescriptorBytes = 24;
constexpr uint8_t kValidForVolume = 0x80;
constexpr uint8_t kEncryptAndDecrypt = 0x0A;
constexpr uint8_t kModeOff = 0;
constexpr uint8_t kEncrypt = 2;
constexpr uint8_t kMixed = 3;

struct SenseStatus {
  uint8_t key;
  uint8_t asc;
  uint8_t ascq;
  uint32_t status;
};
constexpr SenseStatus kSenseTable[] = {
    {7, 0x74, 0x01, 4450}, {7, 0x74, 0x02, 4444}, {7, 0x74, 0x03, 4445}, {7, 0x74, 0x04, 4446},
    {6, 0x2A, 0x11, 4447}, {6, 0x2A, 0x12, 4448}, {7, 0x2A, 0x13, 4449},
};

bool Switched(const STD_DRIVE& drive) {
  return drive.scsi.options[SCS_OPT_DISABLE_SECURITY_PROTOCOL] != 0;
}

bool ContextPresent(const STD_DRIVE& drive) {
  return std::atomic_ref<SVC_HANDLE>(drive.record->encryptionContext).load() != 0;
}

bool MediumEncrypted(const STD_DRIVE& drive) {
  return drive.record->media.encryptionMode != CRS_MODE_NONE;
}

bool Applies(const STD_DRIVE& drive) {
  return drive.algorithmIndex != STD_NO_ALGORITHM && MediumEncrypted(drive) &&
         ContextPresent(drive) && drive.record->media.encryptionMode == CRS_MODE_HARDWARE;
}

// A security protocol page read whole: one read of 64 bytes and, when the page is longer, one
// more with room for all of it (rounded up to 64); a page longer still gives 6002.
uint32_t ReadPage(STD_DRIVE& drive, uint32_t pageCode, std::vector<uint8_t>* page,
                  uint32_t* moved) {
  uint32_t size = kPageUnit;
  for (int round = 0; round < 2; ++round) {
    page->assign(size, 0);
    const uint32_t status =
        ScsSecurityProtocolIn(&drive.scsi, kTapeEncryption, pageCode, size, page->data());
    if (status != SVC_OK) return status;
    *moved = ScsTransferred(&drive.scsi.command);
    if (*moved < 4) return STD_ST_NO_DRIVE_ENCRYPTION;
    uint32_t length = 0;
    SUP_IGNORE_STATUS(ScsGet2(page->data() + 2, &length));
    const uint64_t whole = uint64_t{length} + 4;
    if (whole <= size) return SVC_OK;
    size = static_cast<uint32_t>((whole + kPageUnit - 1) / kPageUnit * kPageUnit);
  }
  return STD_ST_NO_DRIVE_ENCRYPTION;
}

// The Set Data Encryption page with the modes and `keyBytes` of key from the key source; the
// page is wiped whatever happens.
uint32_t SendPage(STD_DRIVE& drive, uint8_t encrypt, uint8_t decrypt, uint32_t keyBytes) {
  std::vector<uint8_t> page(kSetEncryptionHeader + keyBytes, 0);
  SUP_IGNORE_STATUS(ScsPut2(kSetEncryptionPage, page.data()));
  SUP_IGNORE_STATUS(ScsPut2(16 + keyBytes, page.data() + 2));
  page[4] = 0x21;  // all I_T nexus, lock
  page[5] = 0x04;  // clear the key on demount
  page[6] = encrypt;
  page[7] = decrypt;
  page[8] = static_cast<uint8_t>(drive.algorithmIndex);
  page[9] = 0;  // plain key
  SUP_IGNORE_STATUS(ScsPut2(keyBytes, page.data() + 18));
  uint32_t status = SVC_OK;
  if (keyBytes != 0) {
    status = drive.nextKey != nullptr
                 ? drive.nextKey(&drive, keyBytes, page.data() + kSetEncryptionHeader)
                 : uint32_t{STD_ST_NO_KEY};
  }
  if (status == SVC_OK) {
    status = ScsSecurityProtocolOut(&drive.scsi, kTapeEncryption, kSetEncryptionPage,
                                    static_cast<uint32_t>(page.size()), page.data());
  }
  explicit_bzero(page.data(), page.size());
  return status;
}

uint32_t SetModesWithKey(STD_DRIVE& drive, uint8_t encrypt, uint8_t decrypt) {
  if (drive.algorithmIndex == STD_NO_ALGORITHM || !ContextPresent(drive)) return STD_ST_NO_KEY;
  return SendPage(drive, encrypt, decrypt, drive.keyBits / 8);
}

uint32_t TurnOn(STD_DRIVE& drive) {
  const uint32_t status = SetModesWithKey(drive, kEncrypt, kMixed);
  if (status == SVC_OK) drive.encryptionActive = true;
  return status;
}

uint32_t Detect(STD_DRIVE& drive, bool readyWait) {
  if (Switched(drive)) return STD_ST_NO_DRIVE_ENCRYPTION;
  uint32_t state = SVC_OK;
  if (readyWait) {
    state = ScsReadyDevice(&drive.scsi);
  } else if (ScsTestUnitReady(&drive.scsi) == SCS_ST_NO_MEDIUM) {
    state = SCS_ST_NO_MEDIUM;
  }
  std::vector<uint8_t> page;
  uint32_t moved = 0;
  uint32_t status = ReadPage(drive, kCapabilitiesPage, &page, &moved);
  if (status != SVC_OK) return status;
  uint32_t code = 0;
  uint32_t length = 0;
  SUP_IGNORE_STATUS(ScsGet2(page.data(), &code));
  SUP_IGNORE_STATUS(ScsGet2(page.data() + 2, &length));
  if (code != kCapabilitiesPage || length < 4) return STD_ST_NO_DRIVE_ENCRYPTION;
  const uint32_t selection = StdChooseAlgorithm(drive, page.data(), moved, state == SVC_OK);
  const uint32_t disabled = StdDisableEncryption(drive);
  return selection != SVC_OK ? selection : disabled;
}

}  // namespace

uint32_t StdChooseAlgorithm(STD_DRIVE& drive, const uint8_t* page, uint32_t length, bool mounted) {
  if (page == nullptr || length < 4) return STD_ST_NO_DRIVE_ENCRYPTION;
  uint32_t pageLength = 0;
  SUP_IGNORE_STATUS(ScsGet2(page + 2, &pageLength));
  const uint64_t end = std::min<uint64_t>(length, uint64_t{pageLength} + 4);
  uint32_t selection = STD_ST_NO_DRIVE_ENCRYPTION;
  bool chosen = false;
  for (uint64_t at = kDescriptorStart; at + kDescriptorBytes <= end; at += kDescriptorBytes) {
    const uint8_t* descriptor = page + at;
    if ((descriptor[4] & kEncryptAndDecrypt) != kEncryptAndDecrypt) continue;
    uint32_t keyBytes = 0;
    uint32_t algorithm = 0;
    SUP_IGNORE_STATUS(ScsGet2(descriptor + 10, &keyBytes));
    SUP_IGNORE_STATUS(ScsGet4(descriptor + 20, &algorithm));
    const bool valid = (descriptor[4] & kValidForVolume) != 0;
    if (keyBytes * 8 >= drive.keyBits && (!mounted || valid)) {
      drive.algorithmIndex = descriptor[0];
      drive.keyBits = keyBytes * 8;
      drive.algorithmCode = algorithm;
      selection = SVC_OK;
      chosen = true;
    } else if (!chosen && mounted && !valid) {
      selection = STD_ST_MEDIUM_NOT_ENCRYPTABLE;
    }
  }
  return selection;
}

uint32_t StdDetectEncryption(STD_DRIVE& drive, bool readyWait) {
  uint32_t status = Detect(drive, readyWait);
  if (status == SCS_ST_ILLEGAL_REQUEST) status = STD_ST_NO_DRIVE_ENCRYPTION;
  if (status == STD_ST_NO_DRIVE_ENCRYPTION) {
    drive.scsi.options[SCS_OPT_DISABLE_SECURITY_PROTOCOL] = 1;
  }
  if (status != SVC_OK && status != STD_ST_MEDIUM_NOT_ENCRYPTABLE) {
    drive.algorithmIndex = STD_NO_ALGORITHM;
  }
  return status;
}

uint32_t StdDisableEncryption(STD_DRIVE& drive) {
  if (Switched(drive)) return SVC_OK;
  const uint32_t status = SendPage(drive, kModeOff, kModeOff, 0);
  if (status == SVC_OK) drive.encryptionActive = false;
  return status;
}

uint32_t StdPrepareWrite(STD_DRIVE& drive, uint32_t options) {
  if (!Applies(drive)) return SVC_OK;
  if ((options & DCS_XFER_BYPASS_ENCRYPTION) != 0) {
    return drive.encryptionActive ? StdDisableEncryption(drive) : uint32_t{SVC_OK};
  }
  return drive.encryptionActive ? uint32_t{SVC_OK} : TurnOn(drive);
}

uint32_t StdPrepareRead(STD_DRIVE& drive, uint32_t* perRead) {
  *perRead = 0;
  if (drive.algorithmIndex == STD_NO_ALGORITHM) return SVC_OK;
  if (MediumEncrypted(drive)) {
    return Applies(drive) && !drive.encryptionActive ? TurnOn(drive) : uint32_t{SVC_OK};
  }
  // A medium without encryption: one block per READ, each looked at first, so encrypted data
  // reads as the end of the recorded data.
  *perRead = 1;
  std::vector<uint8_t> page;
  uint32_t moved = 0;
  if (uint32_t status = ReadPage(drive, kNextBlockPage, &page, &moved)) return status;
  if (moved <= 12) return SCS_ST_INCORRECT_LENGTH;
  const uint8_t next = page[12];
  return next == 4 || next == 5 || next == 6 ? uint32_t{SCS_ST_BLANK} : uint32_t{SVC_OK};
}

uint32_t StdDecodeSense(const uint8_t* sense, uint32_t length) {
  if (sense == nullptr || length < SCS_SENSE_MIN_BYTES) return SVC_NOT_HANDLED;
  const uint8_t key = sense[2] & 0x0F;
  for (const SenseStatus& entry : kSenseTable) {
    if (entry.key == key && entry.asc == sense[12] && entry.ascq == sense[13]) return entry.status;
  }
  return SVC_NOT_HANDLED;
}
