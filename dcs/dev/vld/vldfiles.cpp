// The file seam over the support library's file layer.
#include "vldfiles.h"

#include <filesystem>
#include <system_error>

#include "sup/file.h"
#include "sup/status.h"
#include "sup/volume.h"

namespace {

// Implements the VldFiles interface as thin calls into the support library, with List and
// Canonical translating what they get into the statuses callers expect. SystemFiles keeps no state
// of its own: a handle from Open is passed to Read, Write, Flush, Length and Extend until Close.
// VldReadAll and VldWriteAll sit above the interface, so their whole-transfer check works with any
// implementation of it. VldJoin and VldParent work on the path text alone.
constexpr uint32_t kShortRead = 4436;
constexpr uint32_t kSecurePasses = 1;

// Splits a 64-bit value into its low and high halves: 0x100000200 becomes low 0x200 and high 1.
// Length puts the halves together again.
SVC_QWORD Qword(uint64_t value) {
  return {static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
}

class SystemFiles final : public VldFiles {
 public:
  uint32_t Open(const std::string& path, uint32_t mode, SVC_HANDLE* file) override {
    uint32_t flags =
        (mode & kReadWrite) != 0 ? uint32_t{SVC_OPEN_NO_DATA_ACCESS} : uint32_t{SVC_OPEN_READ};
    // One creation choice goes into the flags, the strictest first: kCreateNew wins over
    // kTruncate, and kTruncate over kCreate. With none of them no creation flag is passed.
    if ((mode & kCreateNew) != 0) {
      flags |= SVC_OPEN_CREATE_NEW;
    } else if ((mode & kTruncate) != 0) {
      flags |= SVC_OPEN_CREATE_TRUNCATE;
    } else if ((mode & kCreate) != 0) {
      flags |= SVC_OPEN_CREATE;
    }
    if ((mode & kSequential) != 0) flags |= SVC_OPEN_SEQUENTIAL;
    return SvcOpenFile(PATH_MAP_NONE, path.c_str(), flags, file);
  }
  // Handle 0 means nothing is open, so closing it succeeds without a call.
  uint32_t Close(SVC_HANDLE file) override { return file == 0 ? SVC_OK : SvcCloseFile(file); }
  uint32_t Read(SVC_HANDLE file, uint64_t offset, uint32_t* count, void* buffer) override {
    const SVC_QWORD at = Qword(offset);
    return SvcReadFile64Ex(file, &at, count, buffer);
  }
  uint32_t Write(SVC_HANDLE file, uint64_t offset, uint32_t* count, const void* data) override {
    const SVC_QWORD at = Qword(offset);
    return SvcWriteFile64Ex(file, &at, count, data);
  }
  uint32_t Flush(SVC_HANDLE file) override { return SvcFlushFile(file); }
  // A directory opened for reading and flushed: its entries reach the disk.
  uint32_t FlushDirectory(const std::string& path) override {
    SVC_HANDLE directory = 0;
    uint32_t status = SvcOpenFile(PATH_MAP_NONE, path.c_str(), SVC_OPEN_READ, &directory);
    if (status != SVC_OK) return status;
    status = SvcFlushFile(directory);
    // The handle is closed even when the flush failed, and the flush's status then outranks the
    // close's.
    const uint32_t closed = SvcCloseFile(directory);
    return status != SVC_OK ? status : closed;
  }
  uint32_t Length(SVC_HANDLE file, uint64_t* length) override {
    SVC_QWORD q{};
    const uint32_t status = SvcGetFileLength64(file, &q);
    // The high half is widened before the shift, since a 32-bit value cannot be shifted by 32. A
    // failure leaves *length alone.
    if (status == SVC_OK) *length = uint64_t{q.high} << 32 | q.low;
    return status;
  }
  uint32_t Extend(SVC_HANDLE file, uint64_t length) override {
    const SVC_QWORD q = Qword(length);
    return SvcSetEndOfFile64(file, &q);
  }
  uint32_t Rename(const std::string& from, const std::string& to) override {
    return SvcRenameEntry(PATH_MAP_NONE, from.c_str(), to.c_str());
  }
  uint32_t Remove(const std::string& path, bool secure) override {
    return secure ? SvcSecureDeleteFile(PATH_MAP_NONE, path.c_str(), kSecurePasses)
                  : SvcDeleteFile(PATH_MAP_NONE, path.c_str());
  }
  bool Exists(const std::string& path) override {
    uint32_t attributes = 0;
    return SvcGetEntryAttributes(PATH_MAP_NONE, path.c_str(), &attributes) == SVC_OK;
  }
  uint32_t MakeDirectory(const std::string& path) override {
    return SvcCreateDirectory(PATH_MAP_NONE, path.c_str(), 1);
  }
  uint32_t RemoveDirectory(const std::string& path) override {
    return SvcDeleteDirectory(PATH_MAP_NONE, path.c_str(), 0);
  }
  uint32_t FreeSpace(const std::string& path, uint32_t* megabytes) override {
    return SvcGetDiskFreeSpace(PATH_MAP_NONE, path.c_str(), megabytes);
  }
  uint32_t List(const std::string& directory, std::vector<std::string>* names) override {
    names->clear();
    SVC_FIND find{};
    uint32_t status = SvcFindFirst(PATH_MAP_NONE, directory.c_str(), "", &find);
    while (status == SVC_OK) {
      if ((find.attributes & SVC_ATTRIBUTE_DIRECTORY) == 0) names->emplace_back(find.name);
      status = SvcFindNext(&find);
    }
    SUP_IGNORE_STATUS(SvcFindClose(&find));
    // Running out of entries is the normal end of the loop, so SVC_NOT_FOUND becomes SVC_OK. After
    // any other status the list holds what was gathered until then.
    return status == SVC_NOT_FOUND ? SVC_OK : status;
  }
  uint32_t Canonical(const std::string& path, std::string* canonical) override {
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(path, error);
    // The error_code overload reports a failed lookup without throwing; each such failure becomes
    // SVC_NO_MORE and leaves *canonical as it was.
    if (error) return SVC_NO_MORE;
    *canonical = resolved.string();
    return SVC_OK;
  }
};

}  // namespace

std::unique_ptr<VldFiles> VldNewSystemFiles() {
  return std::make_unique<SystemFiles>();
}

uint32_t VldReadAll(VldFiles& files, SVC_HANDLE file, uint64_t offset, uint32_t count,
                    void* buffer) {
  // The count goes in as the bytes wanted and comes back as the bytes moved: 4096 asked and 512
  // moved with SVC_OK gives kShortRead.
  uint32_t got = count;
  const uint32_t status = files.Read(file, offset, &got, buffer);
  if (status != SVC_OK) return status;
  return got == count ? SVC_OK : kShortRead;
}

uint32_t VldWriteAll(VldFiles& files, SVC_HANDLE file, uint64_t offset, uint32_t count,
                     const void* data) {
  uint32_t put = count;
  const uint32_t status = files.Write(file, offset, &put, data);
  if (status != SVC_OK) return status;
  return put == count ? SVC_OK : SVC_SHORT_WRITE;
}

std::string VldJoin(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  return directory.back() == '/' ? directory + name : directory + "/" + name;
}

std::string VldParent(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/a" the slash is at 0 and substr would give an empty text, so the root is returned;
  // "/a/b" gives "/a".
  return slash == 0 ? "/" : path.substr(0, slash);
}
