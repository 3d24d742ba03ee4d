// The entry record's codec (ofsrec.h).
#include "ofsrec.h"

#include <cstring>

#include "ofs_int.h"
#include "sup/bytes.h"

namespace ofs {

void EncodeEntry(const EntryRecord& record, uint8_t* out) {
  std::memset(out, 0, kRecordBytes);
  bytes::PutU32(out, kRecordSignature);
  bytes::PutU32(out + 4, kRecordBytes);
  bytes::PutU32(out + 8, record.classId);
  bytes::PutU32(out + 12, record.mode);
  bytes::PutU32(out + 16, record.owner);
  bytes::PutU32(out + 20, record.group);
  bytes::PutU64(out + 24, record.payload);
  bytes::PutU64(out + 32, static_cast<uint64_t>(record.accessSeconds));
  bytes::PutU64(out + 40, static_cast<uint64_t>(record.writeSeconds));
  bytes::PutU32(out + 48, record.accessNanoseconds);
  bytes::PutU32(out + 52, record.writeNanoseconds);
  bytes::PutU64(out + 56, record.device);
}

uint32_t DecodeEntry(const uint8_t* bytes, size_t size, EntryRecord* record) {
  if (size < kRecordBytes || bytes::GetU32(bytes) != kRecordSignature ||
      bytes::GetU32(bytes + 4) != kRecordBytes) {
    return kStatusBadRecord;
  }
  EntryRecord decoded;
  decoded.classId = bytes::GetU32(bytes + 8);
  decoded.mode = bytes::GetU32(bytes + 12);
  decoded.owner = bytes::GetU32(bytes + 16);
  decoded.group = bytes::GetU32(bytes + 20);
  decoded.payload = bytes::GetU64(bytes + 24);
  decoded.accessSeconds = static_cast<int64_t>(bytes::GetU64(bytes + 32));
  decoded.writeSeconds = static_cast<int64_t>(bytes::GetU64(bytes + 40));
  decoded.accessNanoseconds = bytes::GetU32(bytes + 48);
  decoded.writeNanoseconds = bytes::GetU32(bytes + 52);
  decoded.device = bytes::GetU64(bytes + 56);
  if ((decoded.mode & ~uint32_t{kModeBits}) != 0 ||
      decoded.accessNanoseconds >= kNanosecondsPerSecond ||
      decoded.writeNanoseconds >= kNanosecondsPerSecond ||
      (decoded.classId == OFS_CLASS_SYMLINK && decoded.payload > kMaxLinkBytes)) {
    return kStatusBadRecord;
  }
  *record = decoded;
  return 0;
}

}  // namespace ofs
