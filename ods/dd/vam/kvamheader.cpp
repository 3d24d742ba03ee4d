// The bundle header holder over the record codec.
#include "kvamheader.h"

#include <vector>

#include "sup/status.h"
#include "sup/trace.h"
#include "vam_int.h"

namespace vam {

namespace {

constexpr char kSource[] = "ods/dd/vam/kvamheader";

// A conversion of the wrong kind is told under its own text before the codec is asked.
void RequireType(KVamHeader const& header, uint32_t type, char const* text, char const* method) {
  if (header.GetType() == type) return;
  Msg(kTraceCritical, "%s", text);
  Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kSource, method);
}

}  // namespace

KVamHeader::KVamHeader() : KB::KHeapPtr<unsigned char>("Vam: Bundle header memory pointer") {}

std::span<uint8_t const> KVamHeader::Bytes() const {
  return {static_cast<uint8_t const*>(GetVoidPtr()), Size()};
}

std::span<uint8_t> KVamHeader::MutableBytes() {
  return {static_cast<uint8_t*>(GetVoidPtr()), Size()};
}

ODS::VamBundleFields KVamHeader::GetBundleHeader() const {
  return ODS::VamRecord::GetBundleHeader(Bytes());
}

uint32_t KVamHeader::GetType() const {
  return Size() < ODS::VamFormat::BUNDLE_HDR_SIZE ? 0 : GetBundleHeader().type;
}

// The codec converts a copy; the buffer takes it only when the conversion succeeded.
void KVamHeader::ConvertToV2FileHeder() {
  RequireType(*this, ODS::VamFormat::FILE_DESCRIPTOR, "Type not v1",
              "KVamHeader::ConvertToV2FileHeder");
  std::span<uint8_t const> bytes = Bytes();
  std::vector<uint8_t> record(bytes.begin(), bytes.end());
  ODS::KVamHeader::ConvertToV2FileHeder(record);
  CopyAndResize(record.data(), static_cast<uint32_t>(record.size()));
}

void KVamHeader::ConvertToV1FileHeder() {
  RequireType(*this, ODS::VamFormat::FILE_HEADER_V2, "Type not v2",
              "KVamHeader::ConvertToV1FileHeder");
  std::span<uint8_t const> bytes = Bytes();
  std::vector<uint8_t> record(bytes.begin(), bytes.end());
  ODS::KVamHeader::ConvertToV1FileHeder(record);
  CopyAndResize(record.data(), static_cast<uint32_t>(record.size()));
}

uint32_t KVamHeader::CalculateFileHdrSize(std::u16string const& path) {
  return ODS::KVamHeader::CalculateFileHdrSize(path);
}

KB::KLogBase& operator<<(KB::KLogBase& log, KVamHeader const& header) {
  return ODS::DumpVamRecord(log, header.Bytes());
}

}  // namespace vam
