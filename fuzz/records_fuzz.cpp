// Fuzzes the decoders of the catalog protocol's records, the printer record and the device
// controller's media record: the first byte picks the record, the rest is its bytes. Every
// input gives a status, never an overrun; a record that decodes encodes to the very bytes it
// was read from (the job log record, whose padding is not kept, to bytes that decode and encode
// to themselves; the printer record, which has no encoder, to the fields it holds).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dcs/media.h"
#include "dtb/printer.h"
#include "dtb/records.h"
#include "sup/bytes.h"
#include "sup/status.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

void RequireStatus(uint32_t status) {
  Require(status == SVC_OK || status == SVC_BAD_ARGUMENT || status == SVC_DAMAGED);
}

// Decodes a fixed-size record and checks that it encodes back to the same bytes.
template <typename Record, typename Get, typename Put>
void FixedRecord(const uint8_t* data, uint32_t size, uint32_t recordBytes, Get get, Put put) {
  Record record{};
  const uint32_t status = get(data, size, &record);
  RequireStatus(status);
  Require((status == SVC_BAD_ARGUMENT) == (size < recordBytes) || status == SVC_DAMAGED);
  if (status != SVC_OK) return;
  std::vector<uint8_t> again(recordBytes);
  Require(put(&record, recordBytes, again.data()) == SVC_OK);
  Require(std::memcmp(again.data(), data, recordBytes) == 0);
}

void ObjectRecord(const uint8_t* data, uint32_t size) {
  _tagDTBOBJECT record{};
  uint32_t length = 0;
  const uint32_t status = DtbClsGet_DTBOBJECT(data, size, &record, &length);
  RequireStatus(status);
  if (status != SVC_OK) return;
  Require(length > DTB_OBJECT_FIXED_BYTES && length <= DTB_OBJECT_MAX_BYTES && length <= size);
  std::vector<uint8_t> again(DTB_OBJECT_MAX_BYTES);
  uint32_t written = 0;
  Require(DtbClsPut_DTBOBJECT(&record, DTB_OBJECT_MAX_BYTES, again.data(), &written) == SVC_OK);
  Require(written == length && std::memcmp(again.data(), data, length) == 0);
}

void UpgradeInfo(const uint8_t* data, uint32_t size) {
  constexpr uint32_t kRoom = 8;
  DTB_UPGRADE_INFO header{};
  DTB_UPGRADE_ENTRY entries[kRoom];
  uint32_t length = 0;
  const uint32_t status = DtbClsGet_DTB_UPGRADE_INFO(data, size, &header, kRoom, entries, &length);
  RequireStatus(status);
  if (status != SVC_OK) return;
  Require(header.count <= kRoom && length <= size);
  std::vector<uint8_t> again(length);
  Require(DtbClsPut_DTB_UPGRADE_INFO(&header, entries, length, again.data(), nullptr) == SVC_OK);
  Require(std::memcmp(again.data(), data, length) == 0);
}

void JobLog(const uint8_t* data, uint32_t size) {
  DTBLOG record{};
  const uint32_t status = DtbClsGet_DTBLOG(data, size, &record);
  RequireStatus(status);
  if (status != SVC_OK) return;
  Require(record.length <= size);
  std::vector<uint8_t> first(record.length);
  uint32_t length = 0;
  Require(DtbClsPut_DTBLOG(&record, record.length, first.data(), &length) == SVC_OK);
  DTBLOG again{};
  Require(DtbClsGet_DTBLOG(first.data(), length, &again) == SVC_OK);
  std::vector<uint8_t> second(length);
  uint32_t secondLength = 0;
  Require(DtbClsPut_DTBLOG(&again, length, second.data(), &secondLength) == SVC_OK);
  // A cut record keeps the cut size, though its cut texts may need fewer bytes when encoded
  // again: the words and texts come back whole, the bytes alike wherever the size is.
  Require(secondLength <= length);
  DTBLOG third{};
  Require(DtbClsGet_DTBLOG(second.data(), secondLength, &third) == SVC_OK);
  Require(third.typeAndSection == again.typeAndSection && third.value == again.value);
  Require(std::strcmp(third.first, again.first) == 0 &&
          std::strcmp(third.second, again.second) == 0);
  if (secondLength == length) Require(std::memcmp(first.data(), second.data(), length) == 0);
}

// A printer record decodes only whole, with its command ended within its field and a printer
// set; the set-up then holds the three words and the command, and nothing else of the record.
void PrinterRecord(const uint8_t* data, uint32_t size) {
  SVC_PRINTER_SETUP setup{};
  setup.printer = 0xFFFFFFFF;
  const uint32_t status = DtbDecodePrinterRecord(data, size, &setup);
  const bool whole =
      size >= DTB_PRINTER_RECORD_BYTES &&
      std::memchr(data + DTB_PRINTER_COMMAND_AT, 0, DTB_PRINTER_COMMAND_BYTES) != nullptr;
  const bool printer = whole && bytes::GetU32(data) != 0;
  Require(status == (!whole    ? uint32_t{SVC_BAD_ARGUMENT}
                     : printer ? uint32_t{SVC_OK}
                               : uint32_t{SVC_NO_PRINTER}));
  if (!printer) {
    Require(setup.printer == 0);
    return;
  }
  Require(setup.printer == bytes::GetU32(data));
  Require(setup.rowsPerPage == bytes::GetU32(data + DTB_PRINTER_ROWS_AT));
  Require(setup.charsPerLine == bytes::GetU32(data + DTB_PRINTER_COLUMNS_AT));
  const char* command = reinterpret_cast<const char*>(data + DTB_PRINTER_COMMAND_AT);
  const size_t length = std::strlen(command);
  Require(std::memcmp(setup.printing + PRINT_COMMAND_OFFSET, command, length) == 0);
  for (size_t at = PRINT_COMMAND_OFFSET + length; at < sizeof setup.printing; ++at)
    Require(setup.printing[at] == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  // A copy of exactly the bytes given, so that reading past them is caught.
  std::vector<uint8_t> bytes(data + 1, data + size);
  const uint8_t* body = bytes.data();
  const uint32_t length = static_cast<uint32_t>(bytes.size());
  switch (data[0] % 12) {
    case 0:
      ObjectRecord(body, length);
      break;
    case 1:
      FixedRecord<_tagDTBINSTANCE>(body, length, DTB_INSTANCE_BYTES, DtbClsGet_DTBINSTANCE,
                                   DtbClsPut_DTBINSTANCE);
      break;
    case 2:
      FixedRecord<DTBPAGE>(body, length, DTB_PAGE_BYTES, DtbClsGet_DTBPAGE, DtbClsPut_DTBPAGE);
      break;
    case 3:
      FixedRecord<_tagDTBCTX>(body, length, DTB_CTX_BYTES, DtbClsGet_DTBCTX, DtbClsPut_DTBCTX);
      break;
    case 4:
      FixedRecord<_tagDTBDEVICEANCESTRY>(body, length, DTB_ANCESTRY_BYTES,
                                         DtbClsGet_DTBDEVICEANCESTRY, DtbClsPut_DTBDEVICEANCESTRY);
      break;
    case 5:
      FixedRecord<DTBTSK_SIG>(body, length, DTB_TSK_SIG_BYTES, DtbClsGet_DTBTSK_SIG,
                              DtbClsPut_DTBTSK_SIG);
      break;
    case 6:
      FixedRecord<_tagDTBTKT>(body, length, DTB_TICKET_WIRE_BYTES, DtbClsGet_DTBTKT,
                              DtbClsPut_DTBTKT);
      break;
    case 7:
      FixedRecord<DTBFILTER>(body, length, DTB_FILTER_BYTES, DtbClsGet_DTBFILTER,
                             DtbClsPut_DTBFILTER);
      break;
    case 8:
      UpgradeInfo(body, length);
      break;
    case 10:
      FixedRecord<DCSMED>(body, length, DCS_MEDIA_RECORD_BYTES, DcsClsGet_DCSMED, DcsClsPut_DCSMED);
      break;
    case 11:
      PrinterRecord(body, length);
      break;
    default:
      JobLog(body, length);
      break;
  }
  return 0;
}
