// Test support of the virtual library: a kernel of the test's own, a file seam that passes to
// the real file layer but can fail the Nth write, flush, directory flush or rename, report chosen
// free space, make a second path name the same directory and log the flushes and closes of files,
// and helpers to read raw file bytes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel_tree.h"
#include "sup/kernel.h"
#include "sup/status.h"
#include "vldfiles.h"
#include "vldlib.h"

namespace vld_fixture {

namespace fs = std::filesystem;

struct Faults {
  uint32_t writes = 0;  // writes seen
  uint32_t flushes = 0;
  uint32_t renames = 0;
  uint32_t failWrite = 0;  // fail this write (1-based); 0 never
  // From this write on (1-based; 0 never) the file system is full: the first takes half of
  // its bytes, the later ones fail with `fullStatus`.
  uint32_t fullFrom = 0;
  uint32_t fullStatus = 3026;
  uint32_t failFlush = 0;
  uint32_t failRename = 0;
  uint32_t removes = 0;
  uint32_t failRemove = 0;
  uint32_t directoryFlushes = 0;
  uint32_t failDirectoryFlush = 0;
  bool freeSpaceFails = false;
  uint32_t freeSpace = 1u << 20;                // MiB every folder reports
  std::map<std::string, uint32_t> freeSpaceOf;  // by folder path
  std::string alias;                            // a path prefix that names...
  std::string target;                           // ...this directory
  std::vector<std::string> events;  // "flush <path>", "close <path>", "flushdir <path>" in order
};

class FaultFiles final : public VldFiles {
 public:
  explicit FaultFiles(Faults* faults) : faults_(faults), real_(VldNewSystemFiles()) {}
  uint32_t Open(const std::string& path, uint32_t mode, SVC_HANDLE* file) override {
    const uint32_t status = real_->Open(Map(path), mode, file);
    if (status == SVC_OK) paths_[*file] = path;
    return status;
  }
  uint32_t Close(SVC_HANDLE file) override {
    Log("close ", file);
    paths_.erase(file);
    return real_->Close(file);
  }
  uint32_t Read(SVC_HANDLE file, uint64_t offset, uint32_t* count, void* buffer) override {
    return real_->Read(file, offset, count, buffer);
  }
  uint32_t Write(SVC_HANDLE file, uint64_t offset, uint32_t* count, const void* data) override {
    if (++faults_->writes == faults_->failWrite) {
      // A torn write: half of it reaches the file.
      uint32_t half = *count / 2;
      SUP_IGNORE_STATUS(real_->Write(file, offset, &half, data));
      *count = half;
      return 122;
    }
    if (faults_->fullFrom != 0 && faults_->writes > faults_->fullFrom) {
      *count = 0;
      return faults_->fullStatus;
    }
    if (faults_->writes == faults_->fullFrom) *count /= 2;
    return real_->Write(file, offset, count, data);
  }
  uint32_t Flush(SVC_HANDLE file) override {
    Log("flush ", file);
    if (++faults_->flushes == faults_->failFlush) return 122;
    return real_->Flush(file);
  }
  uint32_t FlushDirectory(const std::string& path) override {
    faults_->events.push_back("flushdir " + path);
    if (++faults_->directoryFlushes == faults_->failDirectoryFlush) return 122;
    return real_->FlushDirectory(Map(path));
  }
  uint32_t Length(SVC_HANDLE file, uint64_t* length) override {
    return real_->Length(file, length);
  }
  uint32_t Extend(SVC_HANDLE file, uint64_t length) override { return real_->Extend(file, length); }
  uint32_t Rename(const std::string& from, const std::string& to) override {
    if (++faults_->renames == faults_->failRename) return 122;
    return real_->Rename(Map(from), Map(to));
  }
  uint32_t Remove(const std::string& path, bool secure) override {
    if (++faults_->removes == faults_->failRemove) return 122;
    return real_->Remove(Map(path), secure);
  }
  bool Exists(const std::string& path) override { return real_->Exists(Map(path)); }
  uint32_t MakeDirectory(const std::string& path) override {
    return real_->MakeDirectory(Map(path));
  }
  uint32_t RemoveDirectory(const std::string& path) override {
    return real_->RemoveDirectory(Map(path));
  }
  uint32_t FreeSpace(const std::string& path, uint32_t* megabytes) override {
    if (faults_->freeSpaceFails) return 122;
    auto found = faults_->freeSpaceOf.find(path);
    *megabytes = found != faults_->freeSpaceOf.end() ? found->second : faults_->freeSpace;
    return SVC_OK;
  }
  uint32_t List(const std::string& directory, std::vector<std::string>* names) override {
    return real_->List(Map(directory), names);
  }
  uint32_t Canonical(const std::string& path, std::string* canonical) override {
    // The alias stands for a second mount of the directory: canonical under its own name.
    if (!faults_->alias.empty() && path.starts_with(faults_->alias)) {
      if (!fs::exists(Map(path))) return SVC_NO_MORE;
      *canonical = path;
      return SVC_OK;
    }
    return real_->Canonical(path, canonical);
  }

 private:
  std::string Map(const std::string& path) const {
    if (faults_->alias.empty() || !path.starts_with(faults_->alias)) return path;
    return faults_->target + path.substr(faults_->alias.size());
  }
  void Log(const char* what, SVC_HANDLE file) {
    auto found = paths_.find(file);
    if (found != paths_.end()) faults_->events.push_back(what + found->second);
  }
  Faults* faults_;
  std::map<SVC_HANDLE, std::string> paths_;  // of the files open
  std::unique_ptr<VldFiles> real_;
};

inline std::vector<uint8_t> FileBytes(const fs::path& path, uint64_t offset = 0,
                                      size_t length = SIZE_MAX) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<uint8_t> bytes;
  char c;
  while (bytes.size() < length && in.get(c)) bytes.push_back(static_cast<uint8_t>(c));
  return bytes;
}

// The flushes of a seam's event log, in order.
inline std::vector<std::string> Flushes(const std::vector<std::string>& events) {
  std::vector<std::string> flushes;
  for (const std::string& event : events) {
    if (event.starts_with("flush ")) flushes.push_back(event);
  }
  return flushes;
}

// The flushes of files and of folders in a seam's event log, in order; the log is emptied.
inline std::vector<std::string> TakeFlushes(std::vector<std::string>* events) {
  std::vector<std::string> flushes;
  for (const std::string& event : *events) {
    if (event.starts_with("flush")) flushes.push_back(event);
  }
  events->clear();
  return flushes;
}

inline void WriteFileBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// A default configuration as the device controller's would give it, folder 0 named.
inline VLD_CONFIG Defaults(const std::string& folder0, uint32_t clusters0 = 100) {
  VLD_CONFIG c{};
  c.drives = 2;
  c.slots = 10;
  c.ports = 2;
  c.archiveDelay = 15;
  c.flags = 0x20;
  c.libraryId = VldDefaultLibraryId();
  c.clusters[0] = clusters0;
  c.minimumFree[0] = 2048;
  c.folders[0] = folder0;
  c.defaultMinimumFree = 2048;
  return c;
}

// A kernel, a library directory and a storage folder of the test's own.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tree_.Start(SVC_START_BASIC_SERVICES | SVC_START_SYSTEM, "[debug]\ndebugOutput=\n"),
              SVC_OK);
    root_ = fs::canonical(tree_.Root());
    libraryDir_ = (root_ / "vdev" / "lib1").string();
    storage_ = (root_ / "store0").string();
    fs::create_directories(storage_);
  }

  std::unique_ptr<VldLibrary> NewLibrary() {
    VLD_HOST host;
    host.nextInventoryId = [this](uint32_t* id) {
      ++inventoryCalls_;
      *id = ++inventoryId_;
      return uint32_t{SVC_OK};
    };
    host.truncated = [this](const VLD_MEDIA& media) {
      truncatedSerials_.push_back(media.serial);
      return uint32_t{SVC_OK};
    };
    host.reinitialise = [this] {
      ++reinitialisations_;
      return uint32_t{SVC_OK};
    };
    return std::make_unique<VldLibrary>(std::make_unique<FaultFiles>(&faults_), host);
  }

  // Opens (creating) a library with folder 0 of `clusters` clusters.
  std::unique_ptr<VldLibrary> OpenLibrary(uint32_t clusters = 100) {
    auto library = NewLibrary();
    EXPECT_EQ(library->Open(libraryDir_, Defaults(storage_, clusters)), SVC_OK);
    return library;
  }

  fs::path InventoryPath() const { return fs::path(libraryDir_) / VLD_INVENTORY_NAME; }

  kernel_tree::KernelTree tree_;
  fs::path root_;
  std::string libraryDir_;
  std::string storage_;
  Faults faults_;
  uint32_t inventoryId_ = 6;
  uint32_t inventoryCalls_ = 0;
  uint32_t reinitialisations_ = 0;
  std::vector<uint32_t> truncatedSerials_;
};

}  // namespace vld_fixture
