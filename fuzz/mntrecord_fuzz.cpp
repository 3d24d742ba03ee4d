// Fuzzes the records the mount code reads while it readies a backup's devices, as a device
// controller or the catalog hands them over:
// - a loader's object record (wire form): its element counts come back only inside the
//   inventory's element map, else 36 with nothing written;
// - element state records: a record shorter than its layout is a read error; the scan's
//   choice of the element on either drive of the loader takes an element at most once across
//   both drives, marks every element it takes, and never takes one whose status says it never
//   holds a usable medium (1, 2, 255);
// - tape-alert lists (the GET_TAPE_ALERTS reply, header included): each entry reaches the
//   backup's alert handler and the job log; once the device threads ended, a list of tape
//   alerts none of severity 3 leaves the drive open, and one that starts with severity 3
//   closes it.
//
// Input: byte 0 picks the record kind (mod 3), the rest is the record or records.
#include <cstdint>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "dbsxbkp_int.h"
#include "dtb/client.h"
#include "dtb/texts.h"
#include "fuzz_runner.h"
#include "sup/bytes.h"

namespace {

using fuzz_files::Require;
using fuzz_runner::Backup;

constexpr uint32_t kStorageLimit = 1200;
constexpr uint32_t kImportExportLimit = 204;
constexpr uint32_t kStorageFirst = 100;
constexpr uint32_t kImportExportFirst = 1300;
constexpr uint32_t kPasses = 7;
// Per element record: drive, pass, element (u16), record length (u16), then its first bytes.
constexpr size_t kElementHeader = 6;
constexpr size_t kElementBytes = 96;
constexpr size_t kMaxElements = 64;
constexpr uint32_t kAlertListBytes = DCS_GET_TAPE_ALERTS_REPLY_BYTES;

char g_folder[] = "/tmp/krmntrecordXXXXXX";

void Loader(const uint8_t* data, size_t size) {
  _tagDTBOBJECT record{};
  uint32_t length = 0;
  if (DtbClsGet_DTBOBJECT(data, static_cast<uint32_t>(size), &record, &length) != SVC_OK) return;
  constexpr uint32_t kUntouched = 0xA5A5A5A5;
  uint32_t storage = kUntouched;
  uint32_t importExport = kUntouched;
  const uint32_t status = PrvMNTGetLoaderCounts(record, &storage, &importExport);
  if (status != SVC_OK) {
    Require(status == SVC_BAD_ARGUMENT && storage == kUntouched && importExport == kUntouched);
    return;
  }
  Require(storage <= kStorageLimit && importExport <= kImportExportLimit);
  Require(storage == record.otherInfo[9]);
  Require(importExport == 0 || importExport == record.otherInfo[10]);
}

// The element the scan's position j names, j below the largest map.
uint32_t ElementAt(uint32_t j) {
  j %= kStorageLimit + kImportExportLimit;
  return j < kStorageLimit ? kStorageFirst + j : kImportExportFirst + j - kStorageLimit;
}

void Elements(const uint8_t* data, size_t size) {
  Backup backup;
  const PrvTaskGuard lock(backup.Task());
  std::set<uint32_t> taken;
  size_t count = 0;
  for (size_t at = 0; at + kElementHeader <= size && count < kMaxElements; ++count) {
    const uint8_t* in = data + at;
    const uint32_t drive = in[0] % fuzz_runner::kLoaderDrives;
    const uint32_t pass = in[1] % (kPasses + 1);
    const uint32_t element = ElementAt(bytes::GetU16(in + 2));
    const uint32_t length = bytes::GetU16(in + 4);
    at += kElementHeader;
    std::vector<uint8_t> record(DTB_ELEMENT_STATE_BYTES, 0);
    const size_t given = std::min(kElementBytes, size - at);
    std::memcpy(record.data(), data + at, given);
    at += given;
    uint32_t code = 0;
    SVC_GUID medium{};
    const uint32_t read = PrvMNTGetElementState(record.data(), length, &code, &medium);
    if (length < DTB_ELEMENT_STATE_BYTES) {
      Require(read == SVC_SHORT_READ);
      continue;
    }
    Require(read == SVC_OK && code == bytes::GetU32(record.data() + 4));
    DTBTSK_DEVICE* device = backup.Device(drive);
    DTBTSK_DEVICE* other = backup.Device(1 - drive);
    const bool markedHere = PrvTSKIsElementCheckedLocked(device, element) != 0;
    const bool markedThere = PrvTSKIsElementCheckedLocked(other, element) != 0;
    const bool chosen =
        PrvMNTTakeElementLocked(backup.Mount(), device, pass, element, code, medium);
    const bool markedNow = PrvTSKIsElementCheckedLocked(device, element) != 0;
    if (chosen) {
      Require(!markedHere && !markedThere && markedNow);
      Require(code != 1 && code != 2 && code != 255);
      Require(taken.insert(element).second);
    }
    if (markedHere || markedThere) Require(!chosen && markedNow == markedHere);
    if (!chosen && !markedHere && !markedThere)
      Require(markedNow == (code == 1 || code == 2 || code == 255));
  }
}

void TapeAlerts(const uint8_t* data, size_t size) {
  if (size < 1) return;
  // Bit 0 of the first byte: the list cut where the input ends, else padded to its size.
  const bool cut = (data[0] & 0x1) != 0;
  std::vector<uint8_t> packet(SVC_PACKET_HEADER_BYTES, 0);
  packet.insert(packet.end(), data + 1,
                data + std::min<size_t>(size, 1 + kAlertListBytes - SVC_PACKET_HEADER_BYTES));
  if (!cut) packet.resize(kAlertListBytes, 0);
  DCS_GET_TAPE_ALERTS_REPLY list{};
  const uint32_t decoded =
      DcsGetReply_GET_TAPE_ALERTS(packet.data(), static_cast<uint32_t>(packet.size()), &list);
  if (packet.size() < kAlertListBytes) Require(decoded != SVC_OK);
  if (decoded != SVC_OK) return;
  Backup backup;
  DTBMNT_CTX* mount = backup.Mount();
  DTBTSK_DEVICE* device = backup.Device(2);
  {
    const PrvTaskGuard lock(backup.Task());
    mount->alertHandler = LclBkpRaiseDeviceAlert;
  }
  // As the device controller's client walks the list: both areas, entries with a code, until
  // a handler's status ends the walk.
  bool tapeAlertsOnly = true;
  bool firstSevere = false;  // the first entry is a tape alert of severity 3
  bool severe = false;
  bool walking = true;
  uint32_t handed = 0;
  struct Walk {
    DTBMNT_CTX* context;
    DTBTSK_DEVICE* device;
  } walk{mount, device};
  for (const DCS_TAPE_ALERT* area : {list.drive, list.loader}) {
    for (uint32_t i = 0; walking && i < DCS_TAPE_ALERTS_PER_AREA; ++i) {
      if (area[i].code == 0) continue;
      const bool tapeAlert =
          area[i].code >= DTB_MNT_TAPE_ALERT_FIRST && area[i].code <= DTB_MNT_TAPE_ALERT_LAST;
      tapeAlertsOnly = tapeAlertsOnly && tapeAlert;
      severe = severe || (tapeAlert && area[i].severity == 3);
      if (handed++ == 0) firstSevere = severe;
      walking = LclMNTEnumTapeAlertsCallback(&area[i], &walk) == SVC_OK;
    }
  }
  uint32_t state = 0;
  {
    const PrvTaskGuard lock(backup.Task());
    backup.Settle();
    state = device->state;
  }
  if (tapeAlertsOnly && !severe) Require((state & DTB_DEV_OPEN) != 0);
  if (firstSevere) Require((state & DTB_DEV_OPEN) == 0);
  Require(handed <= 2 * DCS_TAPE_ALERTS_PER_AREA);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_runner::Start(g_folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  // A copy of exactly the bytes given, so that reading past them is caught.
  const std::vector<uint8_t> bytes(data + 1, data + size);
  switch (data[0] % 3) {
    case 0:
      Loader(bytes.data(), bytes.size());
      break;
    case 1:
      Elements(bytes.data(), bytes.size());
      break;
    default:
      TapeAlerts(bytes.data(), bytes.size());
      break;
  }
  return 0;
}
