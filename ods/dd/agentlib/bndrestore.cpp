// The bundle reader's restore of files in the Linux build: files are written to temporaries
// beside their targets and put in place only when complete, so a failed restore leaves the
// previous files.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "bnd_int.h"
#include "sup/bytes.h"
#include "sup/file.h"
#include "sup/osdfile.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/work.h"

struct BND_PENDING {
  struct File {
    std::string temp;
    std::string target;
    // The temporary, still open while the work pool flushes it (`flush`), so that the disk
    // writes one file while the restore writes the next; both 0 once the flush was waited for.
    SVC_HANDLE handle = 0;
    SVC_HANDLE flush = 0;
  };
  std::vector<File> files;
};

namespace {

// Numbers temporary names apart within the process; an exclusive create keeps them apart
// from other processes'.
std::atomic<uint32_t> g_nameCounter{0};
constexpr uint32_t kNameAttempts = 64;

std::string DirectoryOf(const std::string& path) {
  const size_t cut = path.find_last_of('/');
  if (cut == std::string::npos) return ".";
  return cut == 0 ? "/" : path.substr(0, cut);
}

std::string SiblingName(const std::string& path, const char* kind) {
  char leaf[64];
  std::snprintf(leaf, sizeof leaf, "/.bnd-%s-%u.tmp", kind,
                g_nameCounter.fetch_add(1, std::memory_order_relaxed));
  return DirectoryOf(path) + leaf;
}

bool Exists(const std::string& path) {
  OSD_ENTRY_STATUS entry{};
  return OsdGetEntryStatus(path.c_str(), &entry) == SVC_OK;
}

// Creates the directories from below `root` down to `path` (the last entry too with
// `leaf`), one entry at a time, refusing a symbolic link on the way.
uint32_t CreateBelow(const std::string& root, const std::string& path, bool leaf) {
  if (path.size() <= root.size()) return SVC_OK;
  size_t at = root.size();
  while (at < path.size()) {
    size_t end = path.find('/', at + 1);
    if (end == std::string::npos) {
      if (!leaf) break;
      end = path.size();
    }
    const std::string prefix = path.substr(0, end);
    OSD_ENTRY_STATUS entry{};
    uint32_t status = OsdGetEntryStatus(prefix.c_str(), &entry);
    if (status != SVC_OK) {
      status = SvcCreateDirectory(PATH_MAP_NONE, prefix.c_str(), 1);
      if (status == SVC_OK) status = OsdGetEntryStatus(prefix.c_str(), &entry);
      if (status != SVC_OK) return status;
    }
    if (entry.kind == SVC_ENTRY_LINK) return BND_STATUS_BAD_RECORD;
    if (entry.kind != SVC_ENTRY_DIRECTORY) return SVC_OS_EXISTS;
    at = end;
  }
  return SVC_OK;
}

bool SameLetters(const char* a, const char* b, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The place of a recorded path: beneath the restore root as it was beneath the section's
// first name. Either separator counts; an absolute remainder or an entry ".." is 3136.
uint32_t ResolveRecordedPath(const BND_CTX* ctx, const char* recorded, std::string* target) {
  if (ctx->checkRecorded != nullptr) {
    char place[SVC_PATH_BYTES];
    const uint32_t status = ctx->checkRecorded(ctx->checkUser, recorded, sizeof place, place);
    if (status == SVC_OK) *target = place;
    return status;
  }
  if (ctx->restoreRoot[0] == '\0') return BND_STATUS_BAD_ARGUMENT;
  std::string path(recorded);
  std::string base(ctx->work.sectionName);
  std::replace(path.begin(), path.end(), '\\', '/');
  std::replace(base.begin(), base.end(), '\\', '/');
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (path.size() < base.size() || !SameLetters(path.data(), base.data(), base.size())) {
    return BND_STATUS_BAD_RECORD;
  }
  std::string remainder = path.substr(base.size());
  if (!base.empty()) {
    if (!remainder.empty() && remainder[0] != '/') return BND_STATUS_BAD_RECORD;
    if (!remainder.empty()) remainder.erase(0, 1);
  }
  if (!remainder.empty() && remainder[0] == '/') return BND_STATUS_BAD_RECORD;
  std::string result(ctx->restoreRoot);
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  size_t start = 0;
  while (start < remainder.size()) {
    size_t end = remainder.find('/', start);
    if (end == std::string::npos) end = remainder.size();
    const std::string entry = remainder.substr(start, end - start);
    if (entry == "..") return BND_STATUS_BAD_RECORD;
    if (!entry.empty() && entry != ".") {
      if (result.back() != '/') result += '/';
      result += entry;
    }
    start = end + 1;
  }
  *target = result;
  return SVC_OK;
}

// A file's backup stream as it arrives part by part: stream headers checked against the
// data, the data streams (1) and sparse blocks (9) written, every other stream skipped.
class StreamApplier {
 public:
  explicit StreamApplier(SVC_HANDLE file) : file_(file) {}

  uint32_t Feed(const uint8_t* data, uint32_t size) {
    while (size != 0) {
      uint32_t used = 0;
      uint32_t status = Step(data, size, &used);
      if (status != SVC_OK) return status;
      data += used;
      size -= used;
    }
    return SVC_OK;
  }

  // The stream must end on a stream boundary; sparse blocks may leave the file longer than
  // its last write.
  uint32_t Finish() {
    if (phase_ != Phase::kHeader || have_ != 0) return BND_STATUS_BAD_RECORD;
    if (file_ == 0 || end_ == 0) return SVC_OK;
    SVC_QWORD length{};
    uint32_t status = SvcGetFileLength64(file_, &length);
    if (status != SVC_OK) return status;
    if ((uint64_t{length.high} << 32 | length.low) >= end_) return SVC_OK;
    const SVC_QWORD end{static_cast<uint32_t>(end_), static_cast<uint32_t>(end_ >> 32)};
    return SvcSetEndOfFile64(file_, &end);
  }

 private:
  enum class Phase { kHeader, kName, kOffset, kData };
  static constexpr uint64_t kLimit = uint64_t{1} << 62;

  uint32_t Step(const uint8_t* data, uint32_t size, uint32_t* used) {
    switch (phase_) {
      case Phase::kHeader: {
        *used = std::min(size, bnd::kStreamHeaderBytes - have_);
        std::memcpy(header_ + have_, data, *used);
        have_ += *used;
        return have_ == bnd::kStreamHeaderBytes ? BeginStream() : SVC_OK;
      }
      case Phase::kName: {
        *used = static_cast<uint32_t>(std::min<uint64_t>(size, left_));
        left_ -= *used;
        if (left_ == 0) EndName();
        return SVC_OK;
      }
      case Phase::kOffset: {
        *used = std::min(size, 8 - have_);
        std::memcpy(offsetBytes_ + have_, data, *used);
        have_ += *used;
        if (have_ < 8) return SVC_OK;
        have_ = 0;
        position_ = bytes::GetU64(offsetBytes_);
        if (position_ >= kLimit || left_ >= kLimit - position_) return BND_STATUS_BAD_RECORD;
        end_ = std::max(end_, position_ + left_);
        phase_ = Phase::kData;
        if (left_ == 0) phase_ = Phase::kHeader;
        return SVC_OK;
      }
      case Phase::kData: {
        *used = static_cast<uint32_t>(std::min<uint64_t>(size, left_));
        if (apply_ && file_ != 0) {
          const SVC_QWORD at{static_cast<uint32_t>(position_),
                             static_cast<uint32_t>(position_ >> 32)};
          uint32_t status = SvcWriteFile64(file_, &at, *used, data);
          if (status != SVC_OK) {
            Msg(BND_TRACE_CRITICAL, "Bnd: Write FS failed, request:%lu ecode:%lu",
                static_cast<unsigned long>(*used), static_cast<unsigned long>(status));
            return status;
          }
        }
        position_ += *used;
        if (apply_) end_ = std::max(end_, position_);
        left_ -= *used;
        if (left_ == 0) phase_ = Phase::kHeader;
        return SVC_OK;
      }
    }
    return BND_STATUS_BAD_RECORD;
  }

  uint32_t BeginStream() {
    have_ = 0;
    uint32_t status = bnd::DecodeStreamHeader(header_, sizeof header_, &stream_);
    if (status != SVC_OK) return status;
    if (stream_.size >= kLimit) return BND_STATUS_BAD_RECORD;
    if (stream_.id == bnd::kStreamSparseBlock && stream_.size < 8) return BND_STATUS_BAD_RECORD;
    apply_ = stream_.id == bnd::kStreamData || stream_.id == bnd::kStreamSparseBlock;
    if (!apply_) {
      Msg(BND_TRACE, "Bnd: Skipping stream %lu of %lu bytes",
          static_cast<unsigned long>(stream_.id), static_cast<unsigned long>(stream_.size));
    }
    if (stream_.id == bnd::kStreamData && position_ >= kLimit - stream_.size) {
      return BND_STATUS_BAD_RECORD;
    }
    left_ = stream_.nameSize;
    phase_ = Phase::kName;
    if (left_ == 0) EndName();
    return SVC_OK;
  }

  void EndName() {
    if (stream_.id == bnd::kStreamSparseBlock) {
      left_ = stream_.size - 8;
      phase_ = Phase::kOffset;
      return;
    }
    left_ = stream_.size;
    phase_ = left_ == 0 ? Phase::kHeader : Phase::kData;
  }

  SVC_HANDLE file_;
  Phase phase_ = Phase::kHeader;
  uint8_t header_[bnd::kStreamHeaderBytes] = {};
  uint8_t offsetBytes_[8] = {};
  uint32_t have_ = 0;
  bnd::StreamHeader stream_;
  bool apply_ = false;
  uint64_t left_ = 0;
  uint64_t position_ = 0;
  uint64_t end_ = 0;
};

// At most this many temporaries are open and flushing at once.
constexpr size_t kFlushesInFlight = 8;

uint32_t FlushTemporary(SVC_HANDLE, uint32_t argumentCount, SVC_VARIANT* arguments) {
  if (argumentCount < 1 || arguments[0].type != SVC_VT_HANDLE) return SVC_BAD_ARGUMENT;
  return SvcFlushFile(arguments[0].value.handle);
}

// The file's flush done and the temporary closed: the first failure of the two. A flush the
// pool has not started yet is taken back and run here, so that a restore running on a worker
// never waits for a free one.
uint32_t FinishFlush(BND_PENDING::File* file) {
  if (file->handle == 0) return SVC_OK;
  uint32_t status = SVC_CANCELLED;
  if (file->flush != 0) {
    SUP_IGNORE_STATUS(SvcCancelWork(file->flush));
    status = SvcWaitForWorkToComplete(&file->flush);
  }
  if (status == SVC_CANCELLED) status = SvcFlushFile(file->handle);
  file->flush = 0;
  const uint32_t closed = SvcCloseFile(file->handle);
  file->handle = 0;
  return status != SVC_OK ? status : closed;
}

// Every flush still running waited for; the first failure.
uint32_t FinishFlushes(BND_PENDING* pending) {
  uint32_t status = SVC_OK;
  for (auto& file : pending->files) {
    const uint32_t finished = FinishFlush(&file);
    if (status == SVC_OK) status = finished;
  }
  return status;
}

// Hands the temporary's flush to the work pool; with the pool full of this set's flushes the
// oldest is waited for first. Where the pool takes no work the flush waits for the commit.
uint32_t StartFlush(BND_PENDING* pending, BND_PENDING::File* file) {
  size_t running = 0;
  for (auto& other : pending->files) running += other.handle != 0 ? 1 : 0;
  for (auto& other : pending->files) {
    if (running < kFlushesInFlight) break;
    if (other.handle == 0) continue;
    const uint32_t status = FinishFlush(&other);
    if (status != SVC_OK) return status;
    --running;
  }
  SVC_VARIANT argument{};
  argument.type = SVC_VT_HANDLE;
  argument.value.handle = file->handle;
  if (SvcSubmitWork(FlushTemporary, "Bnd: Flush", 0, 1, &argument, &file->flush) != SVC_OK) {
    file->flush = 0;
  }
  return SVC_OK;
}

void DropPending(BND_PENDING* pending) {
  SUP_IGNORE_STATUS(FinishFlushes(pending));
  for (const auto& file : pending->files) {
    SUP_IGNORE_STATUS(SvcDeleteFile(PATH_MAP_NONE, file.temp.c_str()));
  }
  pending->files.clear();
}

uint32_t FlushDirectory(const std::string& directory) {
  SVC_HANDLE handle = 0;
  uint32_t status = SvcOpenFile(PATH_MAP_NONE, directory.c_str(), SVC_OPEN_READ, &handle);
  if (status != SVC_OK) return status;
  status = SvcFlushFile(handle);
  uint32_t closed = SvcCloseFile(handle);
  return status != SVC_OK ? status : closed;
}

// Puts every pending file in place once all are flushed: each previous file is moved aside,
// the new one renamed onto its name, the directories flushed; only then do the previous files
// go. The first failure moves everything back and removes the temporaries.
uint32_t CommitPending(BND_PENDING* pending) {
  uint32_t status = FinishFlushes(pending);
  if (status != SVC_OK) {
    Msg(BND_TRACE_CRITICAL, "Bnd: Restore not completed, previous files kept (%lu)",
        static_cast<unsigned long>(status));
    DropPending(pending);
    return status;
  }
  std::vector<std::string> asides(pending->files.size());
  size_t done = 0;
  for (; done < pending->files.size(); ++done) {
    const auto& file = pending->files[done];
    if (Exists(file.target)) {
      const std::string aside = SiblingName(file.target, "previous");
      status = SvcRenameEntry(PATH_MAP_NONE, file.target.c_str(), aside.c_str());
      if (status != SVC_OK) break;
      asides[done] = aside;
    }
    status = SvcRenameEntry(PATH_MAP_NONE, file.temp.c_str(), file.target.c_str());
    if (status != SVC_OK) {
      if (!asides[done].empty()) {
        SUP_IGNORE_STATUS(SvcRenameEntry(PATH_MAP_NONE, asides[done].c_str(), file.target.c_str()));
        asides[done].clear();
      }
      break;
    }
  }
  if (status == SVC_OK) {
    std::vector<std::string> directories;
    for (const auto& file : pending->files) directories.push_back(DirectoryOf(file.target));
    std::sort(directories.begin(), directories.end());
    directories.erase(std::unique(directories.begin(), directories.end()), directories.end());
    for (const auto& directory : directories) {
      status = FlushDirectory(directory);
      if (status != SVC_OK) break;
    }
  }
  if (status != SVC_OK) {
    Msg(BND_TRACE_CRITICAL, "Bnd: Restore not completed, previous files kept (%lu)",
        static_cast<unsigned long>(status));
    for (size_t i = done; i-- > 0;) {
      const auto& file = pending->files[i];
      if (asides[i].empty()) {
        SUP_IGNORE_STATUS(SvcDeleteFile(PATH_MAP_NONE, file.target.c_str()));
        continue;
      }
      // A previous entry of another kind (the folder a later file of the bundle was staged
      // in) cannot be renamed over the new file: the new one goes first.
      if (SvcRenameEntry(PATH_MAP_NONE, asides[i].c_str(), file.target.c_str()) != SVC_OK) {
        SUP_IGNORE_STATUS(SvcDeleteFile(PATH_MAP_NONE, file.target.c_str()));
        SUP_IGNORE_STATUS(SvcRenameEntry(PATH_MAP_NONE, asides[i].c_str(), file.target.c_str()));
      }
    }
    pending->files.erase(pending->files.begin(),
                         pending->files.begin() + static_cast<std::ptrdiff_t>(done));
    DropPending(pending);
    return status;
  }
  for (const auto& aside : asides) {
    if (!aside.empty()) SUP_IGNORE_STATUS(SvcDeleteFile(PATH_MAP_NONE, aside.c_str()));
  }
  pending->files.clear();
  return SVC_OK;
}

}  // namespace

void BndCloseContext(BND_CTX* ctx) {
  if (ctx == nullptr) return;
  BndReleaseBuffer(ctx);
  if (ctx->pending != nullptr) {
    DropPending(ctx->pending);
    delete ctx->pending;
    ctx->pending = nullptr;
  }
}

uint32_t BndReadObjectData(BND_CTX* ctx, SVC_HANDLE file, uint32_t partSize, uint8_t* buffer,
                           uint64_t* offset) {
  if (ctx == nullptr || buffer == nullptr || offset == nullptr) return BND_STATUS_BAD_ARGUMENT;
  Msg(BND_TRACE_DATA, "Bnd: Begining to restore file from offset: %lu",
      static_cast<unsigned long>(*offset));
  StreamApplier applier(file);
  for (;;) {
    uint32_t size = 0;
    uint32_t status = bnd::NextDataPart(ctx, partSize, buffer, &size, offset);
    if (status != SVC_OK) return status;
    if (size == 0) {
      status = applier.Finish();
      if (status != SVC_OK) return status;
      Msg(BND_TRACE_DATA, "Bnd: Restored file.  New offset/total bytes: %lu",
          static_cast<unsigned long>(*offset));
      return SVC_OK;
    }
    status = applier.Feed(buffer, size);
    if (status != SVC_OK) return status;
  }
}

uint32_t BndSetRestoreTarget(BND_CTX* ctx, uint32_t isDirectory, const char* templ, uint32_t size,
                             char* target) {
  return bnd::ExpandRestoreTemplate(ctx, isDirectory, templ, size, target, "/");
}

uint32_t BndCreateRestoreFile(BND_CTX* ctx, const char* path, uint32_t tempSize, char* temp,
                              SVC_HANDLE* file) {
  if (ctx == nullptr || path == nullptr || temp == nullptr || file == nullptr) {
    return BND_STATUS_BAD_ARGUMENT;
  }
  uint32_t status = SVC_OS_EXISTS;
  for (uint32_t attempt = 0; attempt < kNameAttempts && status == SVC_OS_EXISTS; ++attempt) {
    const std::string name = SiblingName(path, "restore");
    if (name.size() >= tempSize) return BND_STATUS_BAD_ARGUMENT;
    status = SvcOpenFile(PATH_MAP_NONE, name.c_str(),
                         SVC_OPEN_WRITE | SVC_OPEN_CREATE_NEW | SVC_OPEN_NO_FOLLOW, file);
    if (status == SVC_OK) std::memcpy(temp, name.c_str(), name.size() + 1);
  }
  return status;
}

namespace {

// Writes one file's data into a fresh temporary beside the target, given the recorded times
// and attributes; the temporary joins the pending set, its flush started.
uint32_t RestoreData(BND_CTX* ctx, const std::string& target, uint32_t partSize,
                     uint32_t attributes, const BND_FILE_TIMES& times, uint64_t* offset) {
  uint8_t* buffer = nullptr;
  uint32_t status = BndGetBuffer(ctx, std::max(partSize, 1u), &buffer);
  if (status != SVC_OK) return status;
  char temp[SVC_PATH_BYTES];
  SVC_HANDLE file = 0;
  status = BndCreateRestoreFile(ctx, target.c_str(), sizeof temp, temp, &file);
  if (status != SVC_OK) {
    Msg(BND_TRACE_CRITICAL, "Bnd: Failed with error code: %lu", static_cast<unsigned long>(status));
    return status;
  }
  status = BndReadObjectData(ctx, file, partSize, buffer, offset);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcCloseFile(file));
    SUP_IGNORE_STATUS(SvcDeleteFile(PATH_MAP_NONE, temp));
    return status;
  }
  if (status == SVC_OK) {
    status =
        OsdSetEntryTimes(temp, bnd::FromFileTime(times.access), bnd::FromFileTime(times.write));
    if (status != SVC_OK) {
      Msg(BND_TRACE_CRITICAL, "Bnd: SetFileTime failed %lu Path: %s",
          static_cast<unsigned long>(status), target.c_str());
    }
  }
  if (status == SVC_OK && (attributes & bnd::kAttributeReadOnly) != 0) {
    status = SvcSetEntryAttributes(PATH_MAP_NONE, temp, bnd::kAttributeReadOnly);
  }
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcCloseFile(file));
    SUP_IGNORE_STATUS(SvcDeleteFile(PATH_MAP_NONE, temp));
    return status;
  }
  try {
    ctx->pending->files.push_back(BND_PENDING::File{temp, target, file, 0});
  } catch (const std::bad_alloc&) {
    SUP_IGNORE_STATUS(SvcCloseFile(file));
    SUP_IGNORE_STATUS(SvcDeleteFile(PATH_MAP_NONE, temp));
    return SVC_NO_MEMORY;
  }
  // Flushed (data, times and attributes) while the next file is written; nothing of the set
  // is put in place before every flush has ended well.
  return StartFlush(ctx->pending, &ctx->pending->files.back());
}

uint32_t RestoreOne(BND_CTX* ctx, const char* targetPath, const char* templ, uint32_t flags,
                    uint64_t* offset) {
  if (templ != nullptr && templ[0] == '\0') {
    templ = nullptr;
    flags |= BND_RESTORE_OVERWRITE;
  }
  bnd::RestoreRecord record{};
  uint32_t status = bnd::ReadRestoreRecord(ctx, &record, offset);
  if (status != SVC_OK || record.stub != 0) return status;
  const char* recorded = record.path;
  const uint32_t partSize = record.partSize;
  const uint32_t attributes = record.attributes;
  const BND_FILE_TIMES& times = record.times;
  const bool directory = record.directory;
  if ((flags & BND_RESTORE_DEFERRED_MOVE) != 0) return SVC_NOT_HANDLED;
  std::string target;
  if (targetPath != nullptr) {
    target = targetPath;
  } else {
    status = ResolveRecordedPath(ctx, recorded, &target);
    if (status != SVC_OK) {
      Msg(BND_TRACE_CRITICAL, "Bnd: Recorded path refused (%lu) '%s'",
          static_cast<unsigned long>(status), recorded);
      return status;
    }
  }
  // A target the agent names gets its missing directories as they are; beneath the restore
  // root every directory is checked on the way.
  if (targetPath != nullptr) {
    status = SvcCreateDirectory(PATH_MAP_NONE,
                                directory ? target.c_str() : DirectoryOf(target).c_str(), 1);
    if (status != SVC_OK) {
      Msg(BND_TRACE_CRITICAL, "Bnd: Create path failed, (%lu)\tcreateleaf:%lu %s",
          static_cast<unsigned long>(status), static_cast<unsigned long>(directory),
          target.c_str());
      return status;
    }
  }
  const std::string root = targetPath != nullptr ? DirectoryOf(target) : ctx->restoreRoot;
  for (uint32_t round = 0;; ++round) {
    char name[SVC_PATH_BYTES];
    if (target.size() >= sizeof name) return BND_STATUS_BAD_ARGUMENT;
    std::memcpy(name, target.c_str(), target.size() + 1);
    status = BndSetRestoreTarget(ctx, directory, templ, sizeof name, name);
    if (status != SVC_OK) {
      Msg(BND_TRACE_CRITICAL, "Bnd: Failed getting temp name to restore (%lu) '%s'",
          static_cast<unsigned long>(status), target.c_str());
      return status;
    }
    const std::string chosen(name);
    status = CreateBelow(root, chosen, directory);
    if (status != SVC_OK) {
      Msg(BND_TRACE_CRITICAL, "Bnd: Create path failed, (%lu)\tcreateleaf:%lu %s",
          static_cast<unsigned long>(status), static_cast<unsigned long>(directory),
          chosen.c_str());
      return status;
    }
    if (directory) {
      uint8_t* buffer = nullptr;
      status = BndGetBuffer(ctx, std::max(partSize, 1u), &buffer);
      if (status == SVC_OK) status = BndReadObjectData(ctx, 0, partSize, buffer, offset);
      return status;
    }
    OSD_ENTRY_STATUS entry{};
    const bool exists = OsdGetEntryStatus(chosen.c_str(), &entry) == SVC_OK;
    if (exists && (entry.kind == SVC_ENTRY_DIRECTORY || (flags & BND_RESTORE_OVERWRITE) == 0)) {
      Msg(BND_TRACE_CRITICAL, "Bnd: Failed with error code: %lu",
          static_cast<unsigned long>(SVC_OS_EXISTS));
      // A template may give a new name once more; a fixed target stays taken.
      if (templ != nullptr && round == 0) continue;
      return SVC_OS_EXISTS;
    }
    return RestoreData(ctx, chosen, partSize, attributes, times, offset);
  }
}

}  // namespace

uint32_t BndBeginRestoreSet(BND_CTX* ctx, bool* own) {
  *own = ctx->pending == nullptr;
  if (!*own) return SVC_OK;
  ctx->pending = new (std::nothrow) BND_PENDING;
  return ctx->pending == nullptr ? SVC_NO_MEMORY : SVC_OK;
}

uint32_t BndEndRestoreSet(BND_CTX* ctx, bool own, uint32_t status) {
  if (!own) return status;
  if (status == SVC_OK) {
    status = CommitPending(ctx->pending);
  } else {
    DropPending(ctx->pending);
  }
  delete ctx->pending;
  ctx->pending = nullptr;
  return status;
}

uint32_t BndRestoreFile(BND_CTX* ctx, const char* targetPath, const char* templ, uint32_t flags,
                        uint64_t* offset) {
  if (ctx == nullptr || offset == nullptr) return BND_STATUS_BAD_ARGUMENT;
  return BndWithinRestoreSet(ctx,
                             [&] { return RestoreOne(ctx, targetPath, templ, flags, offset); });
}
