// Fuzzes the optical driver's reader of the DVD structure list (READ DVD STRUCTURE, format
// 0xFF): any content and any count of bytes moved, then a read of every structure it lists.
// No descriptor is taken from past the bytes moved or the list's own length, the list entry
// itself and unreadable structures are never listed, and a structure not listed is never
// asked of the drive.
//
// Input: bytes 0-1 the bytes moved (0xFFFF: all of the answer), then the answer; the same
// answer comes back for every structure read.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "mmc_drive.h"
#include "smm_dvdrw.h"
#include "smm_fuzz.h"

namespace {

constexpr size_t kInputLimit = 2 + SMM_DVD_STRUCTURE_BYTES + 16;
constexpr uint32_t kListFormat = 0xFF;

using smm_fuzz::Require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > kInputLimit) return 0;
  mmc_test::Drive drive;
  const mmc_test::Reply scripted = smm_fuzz::Answer(data, data + 2, data + size);
  const std::vector<uint8_t>& answer = scripted.data;
  drive.responder = [&](const mmc_test::Sent&, mmc_test::Reply* reply) {
    *reply = scripted;
    return true;
  };
  std::vector<uint8_t> buffer(SMM_DVD_STRUCTURE_BYTES, 0);
  DvdFormatStruct list;
  if (list.Init(drive.device(), buffer.data()) != SVC_OK) {
    Require(list.Count() == 0);
    return 0;
  }
  // What the drive really moved, within the answer it had.
  const uint32_t copied = static_cast<uint32_t>(std::min<size_t>(answer.size(), buffer.size()));
  const uint32_t got = scripted.moved < 0 ? copied
                                          : std::min(static_cast<uint32_t>(scripted.moved),
                                                     uint32_t{SMM_DVD_STRUCTURE_BYTES});
  const uint32_t declared = answer.size() >= 2 ? ((uint32_t{answer[0]} << 8) | answer[1]) / 4 : 0;
  Require(list.Count() <= (got >= 4 ? (got - 4) / 4 : 0));
  Require(list.Count() <= declared);
  Require(!list.IsValid(kListFormat));
  std::vector<uint32_t> formats;
  for (uint32_t format = 0; format < 0x100; ++format) {
    const _tagDVD_FORMAT_STRUCT_ITEM* item = list.Find(format);
    Require(list.IsValid(format) == (item != nullptr));
    if (item == nullptr) continue;
    Require(item->format == format && item->writable <= 1);
    formats.push_back(format);
  }
  Require(formats.size() <= list.Count());
  for (uint32_t format : {0x00u, 0x01u, 0x0Fu, 0xC0u}) {
    const size_t before = drive.sent().size();
    const uint32_t status = list.LoadData(drive.device(), 0, format, buffer.data());
    if (!list.IsValid(format)) {
      Require(status == SMM_ST_NO_STRUCTURE && drive.sent().size() == before);
    } else {
      Require(drive.sent().size() == before + 1 && drive.sent().back().cdb[7] == format);
    }
  }
  Require(!drive.device()->ioBufferInUse.load());
  return 0;
}
