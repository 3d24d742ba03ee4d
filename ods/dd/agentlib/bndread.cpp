// The bundle reader: records read by the rules that let older and newer record sizes through,
// and the sections and files of a bundle restored in one set (the files themselves by the
// system's restore, bndrestore.cpp and win/bndrestore.cpp).
#include <algorithm>
#include <cstring>
#include <string>

#include "bnd_int.h"
#include "sup/bytes.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

// Markers for a restore template, matched with case. ExpandRestoreTemplate replaces the first by
// the target's directory including its last separator, the second by its file name.
constexpr char kOrigPath[] = "$BUNDLEMGR_ORIG_PATH$";
constexpr char kOrigFile[] = "$BUNDLEMGR_ORIG_FILE$";

// Looks for ".." as a whole component between any of the separators: "a/../b" and "a/.." are
// found, "a..b" and ".../b" are not.
bool HasParentEntry(const std::string& path, const char* separators) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of(separators, start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

// Reads a record of any type under the bundle's signature. The length is not enforced:
// BndReadRecord zero-fills a shorter record and skips the surplus of a longer one, and the length
// it reports is dropped here.
uint32_t ReadExact(BND_CTX* ctx, uint32_t size, uint8_t* record, uint64_t* offset) {
  uint32_t got = size;
  uint32_t status = BndReadRecord(ctx, bnd::kSignature, 0, 0, record, &got, offset);
  return status;
}

}  // namespace

uint32_t BndGetData(BND_CTX* ctx, uint32_t size, void* data, uint64_t* offset) {
  if (ctx == nullptr || ctx->stream == nullptr || offset == nullptr) {
    return BND_STATUS_BAD_ARGUMENT;
  }
  uint32_t status = ctx->stream->get(ctx->object, size, data);
  // The offset counts the bytes taken from the stream, so it moves only when the get succeeded.
  if (status == SVC_OK) *offset += size;
  return status;
}

// Passes over the bytes from `from` up to `to` by reading them into a scratch buffer, since the
// stream calls used here offer no seek. The two positions give just a distance: 0 to 1100 is read
// as 512, 512 and 76 bytes. After a failure the offset covers the steps that succeeded.
uint32_t BndSkipData(BND_CTX* ctx, uint64_t from, uint64_t to, uint64_t* offset) {
  if (to < from) return BND_STATUS_BAD_ARGUMENT;
  uint8_t scratch[512];
  for (uint64_t left = to - from; left != 0;) {
    const uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(left, sizeof scratch));
    uint32_t status = BndGetData(ctx, step, scratch, offset);
    if (status != SVC_OK) return status;
    left -= step;
  }
  return SVC_OK;
}

// Reads the header first, checks it, then takes the body. A signature or type of 0 accepts any
// value. On entry *size is the capacity of record; on success it becomes the length the record
// states, which may be larger than the capacity.
uint32_t BndReadRecord(BND_CTX* ctx, uint16_t signature, uint16_t type, uint32_t allowEnd,
                       uint8_t* record, uint32_t* size, uint64_t* offset) {
  if (record == nullptr || size == nullptr || *size < bnd::kHeaderBytes) {
    return BND_STATUS_BAD_ARGUMENT;
  }
  const uint32_t capacity = *size;
  uint32_t status = BndGetData(ctx, bnd::kHeaderBytes, record, offset);
  if (status != SVC_OK) return status;
  bnd::Header header;
  bnd::DecodeHeader(record, &header);
  // Checked before any arithmetic on the length: a value below the header size would wrap the
  // unsigned subtraction that gives the body size.
  if (header.length < bnd::kHeaderBytes || header.length > bnd::kMaxRecordBytes) {
    return BND_STATUS_BAD_RECORD;
  }
  const bool wrongSignature = signature != 0 && header.signature != signature;
  const bool wrongType = type != 0 && header.type != type;
  if (wrongSignature || wrongType) {
    // A record of another type that carries the end flag closes the object when the caller allows
    // it. Its remaining bytes are skipped, so the stream stands just behind it and the caller must
    // not read the closing record again.
    if (!wrongSignature && allowEnd != 0 && (header.flags & bnd::kFlagEnd) != 0) {
      Msg(BND_TRACE, "Bnd: Unexpected end of object, flags:%08X sig:%08X type:%08X", header.flags,
          unsigned{header.signature}, unsigned{header.type});
      *size = header.length;
      status = BndSkipData(ctx, bnd::kHeaderBytes, header.length, offset);
      return status != SVC_OK ? status : BND_STATUS_END_OF_OBJECT;
    }
    Msg(BND_TRACE_CRITICAL,
        "Bnd: Read header failed, expected signature:%08X != %08X, expected type:%08X != %08X",
        unsigned{signature}, unsigned{header.signature}, unsigned{type}, unsigned{header.type});
    return BND_STATUS_BAD_RECORD;
  }
  // With a capacity of 100, a record of 80 bytes fills the first 80 and the last 20 are zeroed, so
  // that decoding the full structure sees zeros in the fields it lacks; a record of 120 fills all
  // 100 and 20 more are skipped to reach the next header.
  const uint32_t body = std::min(header.length, capacity) - bnd::kHeaderBytes;
  status = BndGetData(ctx, body, record + bnd::kHeaderBytes, offset);
  if (status != SVC_OK) return status;
  std::memset(record + bnd::kHeaderBytes + body, 0, capacity - bnd::kHeaderBytes - body);
  if (header.length > capacity) status = BndSkipData(ctx, capacity, header.length, offset);
  *size = header.length;
  return status;
}

// The begin record is read whole at its fixed size, without BndReadRecord's tolerance for other
// lengths, and DecodeBegin judges it.
uint32_t BndReadBegin(BND_CTX* ctx, uint32_t* sections, uint64_t* offset) {
  if (sections == nullptr) return BND_STATUS_BAD_ARGUMENT;
  uint8_t record[bnd::kBeginBytes];
  uint32_t status = BndGetData(ctx, sizeof record, record, offset);
  if (status != SVC_OK) return status;
  return bnd::DecodeBegin(record, sizeof record, sections);
}

namespace {

uint32_t ReadSectionRecord(BND_CTX* ctx, bnd::SectionRecord* section, uint64_t* offset) {
  uint8_t record[bnd::kSectionBytes];
  uint32_t status = ReadExact(ctx, sizeof record, record, offset);
  if (status == SVC_OK) status = bnd::DecodeSection(record, sizeof record, section);
  return status;
}

}  // namespace

uint32_t BndReadSection(BND_CTX* ctx, uint32_t nameSize, uint16_t* type, uint32_t* count,
                        char* name1, char* name2, uint64_t* offset) {
  if (ctx == nullptr || type == nullptr || count == nullptr) return BND_STATUS_BAD_ARGUMENT;
  bnd::SectionRecord section;
  uint32_t status = ReadSectionRecord(ctx, &section, offset);
  if (status != SVC_OK) return status;
  *type = section.header.type;
  *count = section.header.value;
  // Kept in the work area even when the caller asks for no names: the restore of a recorded path
  // strips this first name as the base. It must therefore be read before the section's files.
  std::memcpy(ctx->work.sectionName, section.name1, sizeof ctx->work.sectionName);
  if (name1 != nullptr && nameSize != 0) {
    // The name needs room for its terminator, so a length equal to nameSize is refused. The record
    // has been consumed by then, and type, count and the kept section name are already set.
    if (std::strlen(section.name1) >= nameSize) return BND_STATUS_BAD_ARGUMENT;
    std::strcpy(name1, section.name1);
  }
  if (name2 != nullptr && nameSize != 0) {
    if (std::strlen(section.name2) >= nameSize) return BND_STATUS_BAD_ARGUMENT;
    std::strcpy(name2, section.name2);
  }
  return SVC_OK;
}

// Reads a file's leading record; its data parts follow and are left to NextDataPart. A closing
// record in its place comes back as BND_STATUS_END_OF_OBJECT, which PrvRestoreBundle uses to end
// an uncounted section. The outputs are written only on success.
uint32_t BndReadFileRecord(BND_CTX* ctx, uint16_t type, uint32_t pathSize, char* path,
                           uint32_t* partSize, uint32_t* stub, uint32_t* attributes,
                           BND_FILE_TIMES* times, uint64_t* offset) {
  if (path == nullptr || partSize == nullptr || stub == nullptr || attributes == nullptr ||
      times == nullptr) {
    return BND_STATUS_BAD_ARGUMENT;
  }
  uint8_t record[bnd::kFileBytes];
  uint32_t size = sizeof record;
  uint32_t status = BndReadRecord(ctx, bnd::kSignature, type, 1, record, &size, offset);
  if (status != SVC_OK) return status;
  bnd::FileRecord file;
  status = bnd::DecodeFile(record, sizeof record, &file);
  if (status != SVC_OK) return status;
  if (std::strlen(file.path) >= pathSize) return BND_STATUS_BAD_RECORD;
  std::strcpy(path, file.path);
  *partSize = file.partSize;
  *stub = file.stub;
  *attributes = file.attributes;
  *times = BND_FILE_TIMES{file.creationTime, file.accessTime, file.writeTime};
  return SVC_OK;
}

// Two results are kept apart: the return value tells whether the part's record could be read,
// *status what the backup recorded for the part. The latter starts as a bad record, so a failed
// read never leaves it looking successful.
uint32_t BndReadPart(BND_CTX* ctx, uint32_t* size, uint32_t* status, uint32_t* flags,
                     uint64_t* offset) {
  if (size == nullptr || status == nullptr || flags == nullptr) return BND_STATUS_BAD_ARGUMENT;
  *status = BND_STATUS_BAD_RECORD;
  uint8_t record[bnd::kPartBytes];
  uint32_t got = sizeof record;
  uint32_t result = BndReadRecord(ctx, bnd::kSignature, bnd::kTypePart, 0, record, &got, offset);
  bnd::PartRecord part;
  if (result == SVC_OK) result = bnd::DecodePart(record, sizeof record, &part);
  if (result != SVC_OK) return result;
  *size = part.header.value;
  *status = part.status;
  *flags = part.header.flags;
  return SVC_OK;
}

// Like BndReadFileRecord, it lets a closing record through as the end of the object. Both strings
// are measured before any output is written, so a refusal leaves the caller's values as they were.
uint32_t BndReadHiveRecord(BND_CTX* ctx, uint32_t keySize, uint32_t hiveSize, uint64_t* root,
                           char* keyName, char* hivePath, uint64_t* offset) {
  if (root == nullptr || keyName == nullptr || hivePath == nullptr) {
    return BND_STATUS_BAD_ARGUMENT;
  }
  uint8_t record[bnd::kHiveBytes];
  uint32_t size = sizeof record;
  uint32_t status = BndReadRecord(ctx, bnd::kSignature, bnd::kTypeHive, 1, record, &size, offset);
  if (status != SVC_OK) return status;
  bnd::HiveRecord hive;
  status = bnd::DecodeHive(record, sizeof record, &hive);
  if (status != SVC_OK) return status;
  if (std::strlen(hive.keyName) >= keySize || std::strlen(hive.hivePath) >= hiveSize) {
    return BND_STATUS_BAD_RECORD;
  }
  *root = hive.root;
  std::strcpy(keyName, hive.keyName);
  std::strcpy(hivePath, hive.hivePath);
  return SVC_OK;
}
// With no target path given, the place is derived from the path recorded in the bundle.
uint32_t BndRestoreNextFile(BND_CTX* ctx, const char* templ, uint32_t flags, uint64_t* offset) {
  return BndRestoreFile(ctx, nullptr, templ, flags, offset);
}

// Restores a bundle in stream order: begin record, then each section's record followed by its
// files, then a closing record. All files belong to one restore set, whose outcome hangs on the
// status the lambda returns.
uint32_t PrvRestoreBundle(BND_CTX* ctx, const char* templ, uint32_t flags, uint64_t* offset) {
  if (ctx == nullptr || offset == nullptr) return BND_STATUS_BAD_ARGUMENT;
  uint32_t processed = 0, sections = 0;
  uint32_t status = BndWithinRestoreSet(ctx, [&]() -> uint32_t {
    uint32_t result = BndReadBegin(ctx, &sections, offset);
    if (result != SVC_OK) return result;
    bool closed = false;
    for (uint32_t section = 0; section < sections; ++section) {
      uint16_t type = 0;
      uint32_t count = 0;
      result = BndReadSection(ctx, 0, &type, &count, nullptr, nullptr, offset);
      if (result != SVC_OK) return result;
      Msg(BND_TRACE, "Bnd: Restore bundle section (%lu) section:%lu type:%08X",
          static_cast<unsigned long>(*offset), static_cast<unsigned long>(section), unsigned{type});
      // Only the last section may leave its objects uncounted; it ends at the closing record.
      const bool counted = count != bnd::kCountUnknown;
      if (!counted && section + 1 != sections) return BND_STATUS_BAD_RECORD;
      // An uncounted section ignores the count and runs until the closing record or a failure.
      for (uint32_t object = 0; !counted || object < count; ++object) {
        result = BndRestoreFile(ctx, nullptr, templ, flags, offset);
        // In a counted section the same status means that objects are missing, so it falls through
        // to the check below and fails the restore.
        if (result == BND_STATUS_END_OF_OBJECT && !counted) {
          closed = true;
          break;
        }
        if (result != SVC_OK) return result;
        ++processed;
        Msg(BND_TRACE, "Bnd: Restore bundle object (%lu) object:%lu",
            static_cast<unsigned long>(*offset), static_cast<unsigned long>(object));
      }
    }
    // The closing record was already consumed as the end of the uncounted section; reading another
    // would run past the bundle.
    if (closed) return SVC_OK;
    bnd::SectionRecord closing;
    result = ReadSectionRecord(ctx, &closing, offset);
    if (result != SVC_OK) return result;
    // After counted sections the next record must carry the end flag; without it the bundle holds
    // more than it announced, and the set fails although every file was read.
    if ((closing.header.flags & bnd::kFlagEnd) == 0) return BND_STATUS_BAD_RECORD;
    return SVC_OK;
  });
  Msg(BND_TRACE, "Bnd: Bundle restore - ending, (%lu) processed:%lu sections:%lu offset:%lu",
      static_cast<unsigned long>(status), static_cast<unsigned long>(processed),
      static_cast<unsigned long>(sections), static_cast<unsigned long>(*offset));
  return status;
}

namespace bnd {

// Rewrites target in place from the template; directories and an absent or empty template leave it
// alone. For "/r/a/x.txt", the path marker, "new_" and the file marker give "/r/a/new_x.txt". The
// path marker brings its own separator, so the template adds none after it.
uint32_t ExpandRestoreTemplate(BND_CTX* ctx, uint32_t isDirectory, const char* templ, uint32_t size,
                               char* target, const char* separators) {
  if (ctx == nullptr || target == nullptr) return BND_STATUS_BAD_ARGUMENT;
  if (isDirectory != 0 || templ == nullptr || templ[0] == '\0') return SVC_OK;
  const std::string original(target);
  const size_t cut = original.find_last_of(separators);
  const std::string directory = cut == std::string::npos ? "" : original.substr(0, cut + 1);
  const std::string name = cut == std::string::npos ? original : original.substr(cut + 1);
  std::string result;
  for (const char* at = templ; *at != '\0';) {
    if (std::strncmp(at, kOrigPath, sizeof kOrigPath - 1) == 0) {
      result += directory;
      at += sizeof kOrigPath - 1;
    } else if (std::strncmp(at, kOrigFile, sizeof kOrigFile - 1) == 0) {
      result += name;
      at += sizeof kOrigFile - 1;
    } else {
      result += *at++;
    }
  }
  // Checked on the expanded text, because a ".." component can come from the template, from the
  // target or from the two joined. Target is still unchanged when this or the length check
  // refuses.
  if (HasParentEntry(result, separators)) return BND_STATUS_BAD_RECORD;
  if (result.size() >= size) return BND_STATUS_BAD_ARGUMENT;
  std::memcpy(target, result.c_str(), result.size() + 1);
  Msg(BND_TRACE, "Bnd: New target: %s", target);
  return SVC_OK;
}

// Delivers one part into buffer, which must hold at least partSize bytes. Success with *size 0
// means the file's data is complete, and the caller stops asking.
uint32_t NextDataPart(BND_CTX* ctx, uint32_t partSize, uint8_t* buffer, uint32_t* size,
                      uint64_t* offset) {
  *size = 0;
  uint32_t partStatus = 0, flags = 0;
  uint32_t status = BndReadPart(ctx, size, &partStatus, &flags, offset);
  if (status != SVC_OK) {
    Msg(status == SVC_STOP_REQUESTED ? BND_TRACE : BND_TRACE_CRITICAL,
        "Bnd: Read header failed (ObjectPart), offset:%lu partSize:%lu hdrEcode:%lu",
        static_cast<unsigned long>(*offset), static_cast<unsigned long>(partSize),
        static_cast<unsigned long>(status));
    return status;
  }
  // Tested before the size, so that an empty part recording a failed backup is not taken for a
  // normal end of data.
  if (partStatus != SVC_OK) {
    Msg(BND_TRACE_CRITICAL,
        "Bnd: Read header failed (ObjectPart), found object failed during backup, "
        "hdrEcode:%lu ecode:%lu",
        static_cast<unsigned long>(partStatus), static_cast<unsigned long>(BND_STATUS_BAD_RECORD));
    return BND_STATUS_BAD_RECORD;
  }
  if (*size == 0) return SVC_OK;
  // The size comes from the stream, so it is held against the buffer's size before any data is
  // read into it.
  if ((flags & kFlagEnd) != 0 || *size > partSize) {
    Msg(BND_TRACE_CRITICAL,
        "Bnd: Not enough buffer space for object restore, backupSize:%lu restoreSize:%lu "
        "ecode:%lu",
        static_cast<unsigned long>(*size), static_cast<unsigned long>(partSize),
        static_cast<unsigned long>(BND_STATUS_BAD_RECORD));
    return BND_STATUS_BAD_RECORD;
  }
  status = BndGetData(ctx, *size, buffer, offset);
  if (status != SVC_OK) {
    Msg(status == SVC_STOP_REQUESTED ? BND_TRACE : BND_TRACE_CRITICAL,
        "Bnd: Read from backup tape failed for bundled object, ecode:%lu",
        static_cast<unsigned long>(status));
  }
  return status;
}

uint32_t ReadRestoreRecord(BND_CTX* ctx, RestoreRecord* record, uint64_t* offset) {
  // The read advances a copy, so the trace below can still show where the record began; the
  // caller's offset is brought up to date on both paths.
  uint64_t at = *offset;
  const uint32_t status =
      BndReadFileRecord(ctx, kTypeFile, sizeof record->path, record->path, &record->partSize,
                        &record->stub, &record->attributes, &record->times, &at);
  if (status != SVC_OK) {
    *offset = at;
    return status;
  }
  record->directory = (record->attributes & kAttributeDirectory) != 0;
  Msg(BND_TRACE, "Bnd: Restoring file:  %s (%lu, %lu, %lu, %lu)", record->path,
      static_cast<unsigned long>(*offset), static_cast<unsigned long>(record->partSize),
      static_cast<unsigned long>(record->stub), static_cast<unsigned long>(record->directory));
  *offset = at;
  // A stub still succeeds here; RestoreOne then returns at once, creating no file and reading no
  // parts for it.
  if (record->stub != 0) Msg(BND_TRACE, "Bnd: This file was intentionally filtered from backup.");
  return SVC_OK;
}

}  // namespace bnd
