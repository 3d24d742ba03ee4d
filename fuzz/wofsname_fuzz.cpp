// Fuzzes the Windows file-system agent's record layer with what a search and a medium hand it:
// the bytes as a wide name (UTF-16LE units) of a listed entry, which either comes back the same
// from its catalog form of at most 255 bytes or is refused; the bytes as a catalog name, which
// is refused or taken only in the one form the agent itself writes; the bytes as the find data
// of an entry, whose object record always holds a terminated name; and the bytes as an
// attribute record, which the reader takes or refuses without reading outside it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "kernel_int.h"
#include "sup/attribute.h"
#include "sup/bytes.h"
#include "sup/status.h"
#include "wofsrec.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

void CheckWideName(const uint8_t* data, size_t size) {
  std::u16string wide(size / 2, u'\0');
  for (size_t i = 0; i < wide.size(); ++i)
    wide[i] = static_cast<char16_t>(bytes::GetU16(data + 2 * i));
  std::string catalog = "untouched";
  const uint32_t status =
      wofs::CatalogName(reinterpret_cast<const uint16_t*>(wide.data()), wide.size(), &catalog);
  if (status != SVC_OK) {
    Require(status == wofs::kStatusTooLong && catalog == "untouched");
    return;
  }
  Require(catalog.size() <= wofs::kNameBytes);
  // A NUL unit is no name's; any other wide name comes back whole.
  if (wide.find(u'\0') != std::u16string::npos) return;
  std::u16string back;
  Require(wofs::WideName(catalog, &back) == SVC_OK && back == wide);
}

void CheckCatalogName(const uint8_t* data, size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  std::u16string wide = u"untouched";
  if (wofs::WideName(name, &wide) != SVC_OK) {
    Require(wide == u"untouched");
    return;
  }
  std::string again;
  const uint32_t status =
      wofs::CatalogName(reinterpret_cast<const uint16_t*>(wide.data()), wide.size(), &again);
  Require(status == (size > wofs::kNameBytes ? wofs::kStatusTooLong : uint32_t{SVC_OK}));
  if (status == SVC_OK) Require(again == name);
}

void CheckEntry(const uint8_t* data, size_t size) {
  if (size < 44) return;
  wofs::EntryInfo entry;
  entry.attributes = bytes::GetU32(data);
  entry.creation = bytes::GetU64(data + 4);
  entry.access = bytes::GetU64(data + 12);
  entry.write = bytes::GetU64(data + 20);
  entry.size = bytes::GetU64(data + 28);
  entry.reparseTag = bytes::GetU32(data + 36);
  const auto bias = static_cast<int32_t>(bytes::GetU32(data + 40));
  const std::string_view name(reinterpret_cast<const char*>(data + 44), size - 44);
  const uint32_t classId = wofs::EntryClass(entry, (entry.attributes & 1) != 0);
  Require(classId >= wofs::kClassDirectory && classId <= wofs::kClassJunction);
  _tagDTBOBJECT record;
  wofs::FillEntry(entry, classId, name, (entry.attributes & 2) != 0, bias % (24 * 60), &record);
  Require(std::memchr(record.name, 0, sizeof record.name) != nullptr);
  for (uint32_t time : {record.createTime, record.accessTime, record.modifyTime}) {
    Require(time >= 315532800u && time <= 0xFFFFFFFEu && time % 2 == 0);
  }
  Require(wofs::WindowsAttributes(wofs::CatalogAttributes(entry.attributes)) ==
          (entry.attributes & 0x5837));
}

void CheckRecord(const uint8_t* data, size_t size) {
  SVC_ATTRIBUTE_BUFFER* buffer = nullptr;
  if (SvcAllocateAttributeBuffer(&buffer) != SVC_OK) return;
  if (size == 0 ||
      SvcRawWriteToAttributeBuffer(&buffer, 0, static_cast<uint32_t>(size), data) == SVC_OK) {
    wofs::Recorded recorded;
    const uint32_t status = wofs::ReadRecorded(buffer, &recorded);
    Require(status == SVC_OK || status == wofs::kStatusBadRecord);
  }
  SUP_IGNORE_STATUS(SvcReleaseAttributeBuffer(buffer));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = OsdInitMemoryManager() == SVC_OK && PrvInitMemoryManager() == SVC_OK;
  if (!started || size > 4096) return 0;
  CheckWideName(data, size);
  CheckCatalogName(data, size);
  CheckEntry(data, size);
  CheckRecord(data, size);
  return 0;
}
