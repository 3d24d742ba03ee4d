// Backup and restore of one object through the data stream for the Windows agent's tests: what
// the data stream read of an object (its attribute record's tags, its logical streams, stream 1's
// bytes and every buffer), and the buffers written back to an object opened for restore.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "odsxtask_int.h"
#include "sup/bytes.h"
#include "w32sim/backup.h"
#include "wofs_fixture.h"
#include "wofs_int.h"

namespace wofs_fixture {

constexpr uint32_t kTagFormat = 20;
constexpr uint32_t kTagSignal = 44;
constexpr uint32_t kTagKind = 45;
constexpr uint32_t kReadWhole = 0x100;
constexpr uint32_t kKeepArchive = 0x40;
constexpr uint32_t kRestoredWhole = 0x400;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// One stream of a Win32 backup stream: its id, and for a sparse block its offset.
struct Piece {
  uint32_t id;
  uint64_t offset;
  std::string data;
};

// What the data stream read of one object.
struct Backed {
  uint32_t open = 0;
  uint32_t end = 0;
  uint32_t close = 0;
  std::map<uint32_t, std::string> tags;
  std::vector<uint32_t> streams;  // the logical streams after the attribute record, in order
  std::string data;               // stream 1's bytes
  std::string record;             // the attribute record
  std::vector<obj_fixture::Buffer> buffers;
};

inline std::vector<Piece> PiecesOf(const std::string& stream) {
  std::vector<Piece> pieces;
  size_t at = 0;
  while (at + W32SIM_STREAM_HEADER_SIZE <= stream.size()) {
    const auto* header = reinterpret_cast<const uint8_t*>(stream.data()) + at;
    Piece piece{bytes::GetU32(header), 0, {}};
    const uint64_t size = bytes::GetU64(header + 8);
    at += W32SIM_STREAM_HEADER_SIZE + bytes::GetU32(header + 16);
    if (at + size > stream.size()) {
      ADD_FAILURE() << "a stream runs past the data";
      break;
    }
    piece.data = stream.substr(at, size);
    if (piece.id == BACKUP_SPARSE_BLOCK && piece.data.size() >= 8) {
      piece.offset = bytes::GetU64(reinterpret_cast<const uint8_t*>(piece.data.data()));
      piece.data.erase(0, 8);
    }
    at += size;
    pieces.push_back(piece);
  }
  EXPECT_EQ(at, stream.size());
  return pieces;
}

inline std::vector<uint32_t> IdsOf(const std::vector<Piece>& pieces) {
  std::vector<uint32_t> ids;
  for (const Piece& piece : pieces) ids.push_back(piece.id);
  return ids;
}

inline uint32_t Word(const std::string& value, size_t at = 0) {
  return value.size() >= at + 4 ? bytes::GetU32(reinterpret_cast<const uint8_t*>(value.data()) + at)
                                : 0xFFFFFFFF;
}

class WofsObjectTest : public WofsTest {
 protected:
  void SetUp() override {
    WofsTest::SetUp();
    if (HasFatalFailure()) return;
    root_ = Folder("c", "bk");
  }

  // A path of the file-system root, or of C: and the entries below it.
  static _tagDTBPATH OnC(std::vector<std::pair<uint32_t, std::string>> below, bool volume = true) {
    if (volume) below.insert(below.begin(), {wofs::kClassVolume, "C:"});
    below.insert(below.begin(), {wofs::kClassFileSystem, "File System"});
    return PathOf(below);
  }
  static _tagDTBPATH InBk(uint32_t classId, const std::string& name) {
    return OnC({{wofs::kClassDirectory, "bk"}, {classId, name}});
  }

  // Opens the object for backup with the job options word, runs `between` once it is open,
  // reads it to its end and closes it with `closeFlags`.
  Backed Backup(const _tagDTBPATH& path, uint32_t jobOptions = 0, uint32_t openFlags = 0,
                uint32_t closeFlags = kReadWhole, const std::function<void()>& between = {}) {
    Backed backed;
    SVC_HANDLE object = 0;
    EXPECT_EQ(Allocate(connection_, &object, job_), SVC_OK);
    SetJobOptions(object, jobOptions);
    backed.open = Open(connection_, object, ODS_OPEN_BACKUP, path, 0, openFlags);
    if (backed.open == SVC_OK) {
      if (between) between();
      std::string& attributes = backed.record;
      backed.buffers = ReadAll(connection_, object, &backed.end);
      for (const obj_fixture::Buffer& buffer : backed.buffers) {
        if (buffer.header.logStrId == 0) {
          attributes += buffer.data;
          continue;
        }
        if (backed.streams.empty() || backed.streams.back() != buffer.header.logStrId) {
          backed.streams.push_back(buffer.header.logStrId);
        }
        if (buffer.header.logStrId == 1) backed.data += buffer.data;
      }
      size_t at = 0;
      while (at + ATTRIBUTE_HEADER_BYTES <= attributes.size()) {
        const auto* header = reinterpret_cast<const uint8_t*>(attributes.data()) + at;
        const uint32_t length = bytes::GetU32(header + 4);
        backed.tags[bytes::GetU32(header)] = attributes.substr(at + ATTRIBUTE_HEADER_BYTES, length);
        at += ATTRIBUTE_HEADER_BYTES + ((length + 3) & ~uint32_t{3});
      }
      backed.close = Close(connection_, object, closeFlags);
    }
    EXPECT_EQ(Release(connection_, object), SVC_OK);
    return backed;
  }

  // Writes the buffers of a backup to the object at `path` opened for restore, the first
  // `count` of them, and closes it with `closeFlags`: the first status that was not 0.
  // With `openFlags` and `endFlags`, what the object told its task at its end.
  uint32_t Restore(const _tagDTBPATH& path, const std::vector<obj_fixture::Buffer>& buffers,
                   uint32_t closeFlags = kRestoredWhole, size_t count = SIZE_MAX,
                   uint32_t openFlags = 0, uint32_t* endFlags = nullptr) {
    SVC_HANDLE object = 0;
    EXPECT_EQ(Allocate(connection_, &object, job_), SVC_OK);
    SetJobOptions(object, restoreOptions_);
    uint32_t status = Open(connection_, object, ODS_OPEN_RESTORE, path, 0, openFlags);
    for (size_t at = 0; status == SVC_OK && at < std::min(count, buffers.size()); ++at) {
      status = Write(connection_, object, buffers[at].header, buffers[at].data);
    }
    const uint32_t closed = Close(connection_, object, closeFlags);
    if (status == SVC_OK) status = closed;
    if (endFlags != nullptr) {
      void* record = nullptr;
      EXPECT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_ODSOBJECT, object, &record), SVC_OK);
      *endFlags = static_cast<_tagODSOBJECT*>(record)->task->restoreEndFlags.load();
      EXPECT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_ODSOBJECT, object, &record), SVC_OK);
    }
    EXPECT_EQ(Release(connection_, object), SVC_OK);
    return status;
  }

  // The buffers of a backup whose attribute record is `record`.
  static std::vector<obj_fixture::Buffer> WithRecord(std::vector<obj_fixture::Buffer> buffers,
                                                     const std::string& record) {
    std::vector<obj_fixture::Buffer> out;
    out.push_back({SVC_OK, Header(0, 0, record), record});
    for (obj_fixture::Buffer& buffer : buffers) {
      if (buffer.header.logStrId != 0) out.push_back(std::move(buffer));
    }
    return out;
  }

  // The job options word of the object's own task.
  static void SetJobOptions(SVC_HANDLE object, uint32_t word) {
    void* record = nullptr;
    EXPECT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_ODSOBJECT, object, &record), SVC_OK);
    bytes::PutU32(static_cast<_tagODSOBJECT*>(record)->task->jobOptions + 24, word);
    EXPECT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_ODSOBJECT, object, &record), SVC_OK);
  }

  std::u16string WindowsPath(const std::string& name) {
    std::u16string path = u"C:\\bk\\";
    for (char c : name) path += static_cast<char16_t>(c);
    return path;
  }

  fs::path root_;
  uint32_t restoreOptions_ = 0;  // the job options word of the restores
};

}  // namespace wofs_fixture
