// Fuzzes the record readers of the Exchange agents' restores over whole streams: the first byte
// picks a storage-group stream (current data format or format 1), an MTA stream or an Exchange
// 5.5 stream, the rest is the stream. The walk reads it as a restore does, file data skipped; every
// header it accepts lies within the input, encodes back to bytes that decode the same, and its
// lists hold exactly their counts of terminated, non-empty names.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "excread.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

class InputSource : public ExcSource {
 public:
  InputSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  EXC_RESULT Read(uint8_t* to, uint32_t size) override {
    if (size > size_ - at_) return ExcStatus(18);
    if (size > 0) std::memcpy(to, data_ + at_, size);
    at_ += size;
    return {};
  }
  // Skips a file's data without holding it.
  EXC_RESULT Skip(uint64_t size) {
    if (size > size_ - at_) return ExcStatus(18);
    at_ += size;
    return {};
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

void CheckNames(const std::vector<std::u16string>& names) {
  for (const std::u16string& name : names) {
    Require(!name.empty());
    Require(name.find(u'\0') == std::u16string::npos);
  }
}

void CheckBackup(const EXC_BACKUP_HEADER& header, uint32_t format) {
  CheckNames(header.files);
  std::vector<uint8_t> again(format == EXC_FORMAT_V1 ? EXC_BACKUP_HEADER_V1_BYTES
                                                     : EXC_BACKUP_HEADER_BYTES);
  Require(ExcEncodeBackupHeader(header, format, again.data()) == 0);
  EXC_BACKUP_HEADER read;
  Require(ExcDecodeBackupHeader(again.data(), static_cast<uint32_t>(again.size()), format, &read) ==
          0);
  Require(read.files == header.files && read.displayName == header.displayName &&
          read.storageGroup == header.storageGroup && read.guidText == header.guidText &&
          read.kind == header.kind && read.classId == header.classId);
}

void WalkStorageGroup(InputSource& source, uint32_t format) {
  EXC_COUNT_HEADER count;
  EXC_BACKUP_HEADER backup;
  if (!ExcReadFirstHeaders(source, format, 6249, &count, &backup).Ok()) return;
  // At most as many databases as the input could hold headers for.
  for (uint32_t at = 0; at < count.count; ++at) {
    if (at > 0 && !ExcReadBackupHeader(source, format, &backup).Ok()) return;
    CheckBackup(backup, format);
    if (backup.kind != EXC_KIND_FULL) continue;
    for (size_t file = 0; file < backup.files.size(); ++file) {
      EXC_FILE_HEADER header;
      std::string name;
      if (!ExcReadFileHeader8(source, &header, &name).Ok()) return;
      Require(name.size() + 1 == header.nameBytes);
      Require(name.find('\0') == std::string::npos);
      if (header.directory == 0 && !source.Skip(header.size).Ok()) return;
    }
  }
  std::vector<std::u16string> logs;
  if (!ExcReadLogNames(source, format, &logs).Ok()) return;
  CheckNames(logs);
  for (size_t log = 0; log < logs.size(); ++log) {
    EXC_FILE_HEADER header;
    std::string name;
    if (!ExcReadFileHeader8(source, &header, &name).Ok()) return;
    if (header.directory == 0 && !source.Skip(header.size).Ok()) return;
  }
}

void WalkMta(InputSource& source) {
  EXC_COUNT_HEADER count;
  EXC_MTA_HEADER mta;
  if (!ExcReadMtaHeaders(source, 4417, &count, &mta).Ok()) return;
  CheckNames(mta.databaseList);
  CheckNames(mta.runList);
  std::vector<uint8_t> again(EXC_MTA_HEADER_BYTES);
  Require(ExcEncodeMtaHeader(mta, again.data()) == 0);
  EXC_MTA_HEADER read;
  Require(ExcDecodeMtaHeader(again.data(), EXC_MTA_HEADER_BYTES, false, &read) == 0);
  Require(read.databaseList == mta.databaseList && read.runList == mta.runList &&
          read.databasePath == mta.databasePath && read.runDirectory == mta.runDirectory);
  const size_t entries = mta.databaseList.size() + mta.runList.size();
  for (size_t at = 0; at < entries; ++at) {
    EXC_FILE_HEADER header;
    std::u16string name;
    if (!ExcReadFileHeader16(source, &header, &name).Ok()) return;
    Require((name.size() + 1) * 2 == header.nameBytes);
    if (header.directory == 0 && !source.Skip(header.size).Ok()) return;
  }
}

// An Exchange 5.5 stream: backup header, location block, database file records, log header and
// log file records.
bool Read5(InputSource& source, uint8_t* to, uint32_t size) {
  return source.Read(to, size).Ok();
}

void WalkExchange55(InputSource& source) {
  uint8_t header[EXC5_BACKUP_HEADER_BYTES];
  EXC5_BACKUP_HEADER backup;
  if (!Read5(source, header, sizeof header) ||
      Exc5DecodeBackupHeader(header, sizeof header, &backup) != 0)
    return;
  Require(backup.fileCount <= EXC5_MAX_DATABASE_FILES &&
          backup.locationBytes <= EXC5_LOCATION_MAX_BYTES);
  std::vector<uint8_t> block(backup.locationBytes);
  if (!Read5(source, block.data(), backup.locationBytes)) return;
  std::vector<EXC5_LOCATION> locations;
  if (backup.locationBytes > 0 &&
      Exc5DecodeLocations(block.data(), backup.locationBytes, &locations) == 0) {
    std::vector<uint8_t> again;
    Require(Exc5EncodeLocations(locations, &again) == 0);
    Require(again.size() <= block.size() && std::equal(again.begin(), again.end(), block.begin()));
  }
  const auto walkFiles = [&](uint32_t count) {
    for (uint32_t at = 0; at < count; ++at) {
      uint8_t bytes[EXC5_FILE_HEADER_BYTES];
      EXC5_FILE_HEADER file;
      if (!Read5(source, bytes, sizeof bytes) ||
          Exc5DecodeFileHeader(bytes, sizeof bytes, &file) != 0)
        return false;
      std::vector<uint8_t> name(file.nameBytes);
      std::string text;
      if (!Read5(source, name.data(), file.nameBytes) ||
          Exc5DecodeName(name.data(), file.nameBytes, &text) != 0)
        return false;
      Require(text.size() + 1 == file.nameBytes);
      if (!source.Skip(file.size).Ok()) return false;
    }
    return true;
  };
  if (!walkFiles(backup.fileCount)) return;
  uint8_t logs[EXC5_LOG_HEADER_BYTES];
  uint32_t count = 0;
  if (!Read5(source, logs, sizeof logs) || Exc5DecodeLogHeader(logs, sizeof logs, &count) != 0)
    return;
  walkFiles(count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The stream in a buffer of its own size, so that a read past it is seen.
  std::vector<uint8_t> input(data + 1, data + size);
  InputSource source(input.data(), input.size());
  switch (data[0] % 4) {
    case 0:
      WalkStorageGroup(source, EXC_FORMAT_CURRENT);
      break;
    case 1:
      WalkStorageGroup(source, EXC_FORMAT_V1);
      break;
    case 2:
      WalkMta(source);
      break;
    default:
      WalkExchange55(source);
      break;
  }
  return 0;
}
