// The Exchange agent's record readers (excread.h).
#include "excread.h"

#include <vector>

#include "sup/bytes.h"
#include "sup/trace.h"

namespace {

EXC_RESULT Malformed(const char* line) {
  Msg(EXC_TRACE_CRITICAL, "%s", line);
  return ExcStatus(EXC_STATUS_BAD_STREAM);
}

EXC_RESULT ReadHeader(ExcSource& source, uint8_t* to, uint32_t size, const char* failure) {
  const EXC_RESULT result = source.Read(to, size);
  if (!result.Ok()) Msg(EXC_TRACE_CRITICAL, failure, static_cast<long>(result.code));
  return result;
}

constexpr char kHeaderFailure[] = "EX2: Unable to read header from backup (%ld)";

uint32_t BackupHeaderBytes(uint32_t format) {
  return format == EXC_FORMAT_V1 ? EXC_BACKUP_HEADER_V1_BYTES : EXC_BACKUP_HEADER_BYTES;
}

bool KnownFormat(uint32_t format) {
  return format == EXC_FORMAT_CURRENT || format == EXC_FORMAT_V1;
}

EXC_RESULT DecodeBackup(const std::vector<uint8_t>& bytes, uint32_t format,
                        EXC_BACKUP_HEADER* backup) {
  if (ExcDecodeBackupHeader(bytes.data(), static_cast<uint32_t>(bytes.size()), format, backup) != 0)
    return Malformed("EX2: Header signature does not match");
  if (backup->version < EXC_RECORD_VERSION)
    Msg(EXC_TRACE_EXCHANGE, "EX2: Detected an old (V%d) backup header.",
        static_cast<int>(backup->version));
  return {};
}

template <typename Name, typename DecodeName>
EXC_RESULT ReadFile(ExcSource& source, bool utf16, EXC_FILE_HEADER* header, Name* name,
                    DecodeName decodeName) {
  uint8_t bytes[EXC_FILE_HEADER_BYTES];
  EXC_RESULT result =
      ReadHeader(source, bytes, sizeof bytes, "EX2: Unable to read file header from backup (%ld)");
  if (!result.Ok()) return result;
  EXC_FILE_HEADER read;
  if (ExcDecodeFileHeader(bytes, sizeof bytes, utf16, &read) != 0)
    return Malformed("EX2: File header signature does not match");
  std::vector<uint8_t> nameBytes(read.nameBytes);  // at most 4,096
  result = ReadHeader(source, nameBytes.data(), read.nameBytes,
                      "EX2: Unable to read file header from backup (%ld)");
  if (!result.Ok()) return result;
  if (decodeName(nameBytes.data(), read.nameBytes, name) != 0)
    return Malformed("EX2: File header signature does not match");
  *header = read;
  return {};
}

}  // namespace

EXC_RESULT ExcReadFirstHeaders(ExcSource& source, uint32_t format, uint32_t installedBuild,
                               EXC_COUNT_HEADER* count, EXC_BACKUP_HEADER* backup) {
  if (!KnownFormat(format)) return ExcStatus(EXC_STATUS_BAD_STREAM);
  uint8_t first[EXC_COUNT_HEADER_BYTES];
  EXC_RESULT result = ReadHeader(source, first, sizeof first, kHeaderFailure);
  if (!result.Ok()) return result;
  const uint32_t size = BackupHeaderBytes(format);
  std::vector<uint8_t> bytes(size);
  EXC_COUNT_HEADER counted;
  switch (bytes::GetU32(first)) {
    case EXC_SIG_COUNT:
      Msg(EXC_TRACE_EXCHANGE, "EX2: SIG_COUNT");
      if (ExcDecodeCountHeader(first, sizeof first, &counted) != 0)
        return Malformed("EX2: Header signature does not match");
      if (counted.version < EXC_RECORD_VERSION)
        Msg(EXC_TRACE_EXCHANGE, "EX2: Detected an old (V%d) database count header.",
            static_cast<int>(counted.version));
      // A storage group without databases has no backup header: the log header follows.
      if (counted.count == 0) {
        *count = counted;
        *backup = EXC_BACKUP_HEADER{};
        return {};
      }
      Msg(EXC_TRACE_EXCHANGE, "EX2: Calling LclEseReadBackupHeader");
      result = ReadHeader(source, bytes.data(), size, kHeaderFailure);
      if (!result.Ok()) return result;
      break;
    case EXC_SIG_BACKUP:
      Msg(EXC_TRACE_EXCHANGE, "EX2: SIG_BACKUP");
      std::copy(first, first + sizeof first, bytes.begin());
      result = ReadHeader(source, bytes.data() + sizeof first, size - sizeof first, kHeaderFailure);
      if (!result.Ok()) return result;
      counted = {EXC_OLD_COUNT_VERSION, installedBuild, 1};
      break;
    default:
      Msg(EXC_TRACE_EXCHANGE, "EX2: Default");
      return Malformed("EX2: Header signature does not match");
  }
  EXC_BACKUP_HEADER read;
  result = DecodeBackup(bytes, format, &read);
  if (!result.Ok()) return result;
  *count = counted;
  *backup = std::move(read);
  return {};
}

EXC_RESULT ExcReadBackupHeader(ExcSource& source, uint32_t format, EXC_BACKUP_HEADER* backup) {
  if (!KnownFormat(format)) return ExcStatus(EXC_STATUS_BAD_STREAM);
  Msg(EXC_TRACE_EXCHANGE, "EX2: Calling LclEseReadBackupHeader");
  std::vector<uint8_t> bytes(BackupHeaderBytes(format));
  const EXC_RESULT result =
      ReadHeader(source, bytes.data(), static_cast<uint32_t>(bytes.size()), kHeaderFailure);
  if (!result.Ok()) return result;
  EXC_BACKUP_HEADER read;
  const EXC_RESULT decoded = DecodeBackup(bytes, format, &read);
  if (decoded.Ok()) *backup = std::move(read);
  return decoded;
}

EXC_RESULT ExcReadFileHeader8(ExcSource& source, EXC_FILE_HEADER* header, std::string* name) {
  return ReadFile(source, false, header, name, ExcDecodeName8);
}

EXC_RESULT ExcReadFileHeader16(ExcSource& source, EXC_FILE_HEADER* header, std::u16string* name) {
  return ReadFile(source, true, header, name, ExcDecodeName16);
}

EXC_RESULT ExcReadLogNames(ExcSource& source, uint32_t format, std::vector<std::u16string>* names) {
  if (!KnownFormat(format)) return ExcStatus(EXC_STATUS_BAD_STREAM);
  constexpr char kFailure[] = "EX2: Unable to read log header from backup (%ld)";
  uint8_t header[EXC_LOG_HEADER_BYTES];
  EXC_RESULT result = ReadHeader(source, header, sizeof header, kFailure);
  if (!result.Ok()) return result;
  uint32_t signature = 0;
  uint32_t count = 0;
  if (ExcDecodeLogHeader(header, sizeof header, &signature, &count) != 0 ||
      (format == EXC_FORMAT_V1 && signature != EXC_SIG_LOGS_OLD))
    return Malformed("EX2: Log header signature does not match");
  std::vector<uint8_t> area(ExcLogAreaBytes(format, signature, count));
  result = ReadHeader(source, area.data(), static_cast<uint32_t>(area.size()), kFailure);
  if (!result.Ok()) return result;
  std::vector<std::u16string> read;
  if (ExcGetNames(area.data(), static_cast<uint32_t>(area.size()), count, &read) != 0)
    return Malformed("EX2: Log header signature does not match");
  *names = std::move(read);
  return {};
}

EXC_RESULT ExcReadMtaHeaders(ExcSource& source, uint32_t installedBuild, EXC_COUNT_HEADER* count,
                             EXC_MTA_HEADER* mta) {
  uint8_t first[EXC_COUNT_HEADER_BYTES];
  EXC_RESULT result = ReadHeader(source, first, sizeof first, kHeaderFailure);
  if (!result.Ok()) return result;
  std::vector<uint8_t> bytes(EXC_MTA_HEADER_BYTES);
  EXC_COUNT_HEADER counted;
  bool olderForm = false;
  switch (bytes::GetU32(first)) {
    case EXC_SIG_COUNT:
      if (ExcDecodeCountHeader(first, sizeof first, &counted) != 0)
        return Malformed("EX2: Header signature does not match");
      result = ReadHeader(source, bytes.data(), EXC_MTA_HEADER_BYTES, kHeaderFailure);
      if (!result.Ok()) return result;
      break;
    case EXC_SIG_BACKUP:
      std::copy(first, first + sizeof first, bytes.begin());
      result = ReadHeader(source, bytes.data() + sizeof first, EXC_MTA_HEADER_BYTES - sizeof first,
                          kHeaderFailure);
      if (!result.Ok()) return result;
      counted = {EXC_OLD_COUNT_VERSION, installedBuild, 1};
      olderForm = true;
      break;
    default:
      return Malformed("EX2: Header signature does not match");
  }
  EXC_MTA_HEADER read;
  if (ExcDecodeMtaHeader(bytes.data(), EXC_MTA_HEADER_BYTES, olderForm, &read) != 0)
    return Malformed("EX2: Header signature does not match");
  if (read.version < EXC_RECORD_VERSION)
    Msg(EXC_TRACE_EXCHANGE, "EX2: Detected and old version %d MTA header.",
        static_cast<int>(read.version));
  *count = counted;
  *mta = std::move(read);
  return {};
}
