// The one seam through which the virtual library and its drives reach files: the support
// library's file layer in the product, a fault-injecting stand-in in tests. Paths are native
// (path map 0); offsets are 64-bit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sup/base.h"

class VldFiles {
 public:
  virtual ~VldFiles() = default;
  // kSequential: the file is written from start to end, and its writes may go on to the disk
  // before it is flushed. kCreateNew: made here, or 3012 when an entry of the name is there.
  enum : uint32_t {
    kRead = 1,
    kReadWrite = 2,
    kCreate = 4,
    kTruncate = 8,
    kSequential = 16,
    kCreateNew = 32
  };
  [[nodiscard]] virtual uint32_t Open(const std::string& path, uint32_t mode, SVC_HANDLE* file) = 0;
  virtual uint32_t Close(SVC_HANDLE file) = 0;
  // Whole transfers: a short one is 19 (write) or 4436 (read) after *count bytes moved.
  [[nodiscard]] virtual uint32_t Read(SVC_HANDLE file, uint64_t offset, uint32_t* count,
                                      void* buffer) = 0;
  [[nodiscard]] virtual uint32_t Write(SVC_HANDLE file, uint64_t offset, uint32_t* count,
                                       const void* data) = 0;
  [[nodiscard]] virtual uint32_t Flush(SVC_HANDLE file) = 0;
  // Makes the names the directory holds last a crash: a new file's data flushed is lost
  // with it unless its name is too.
  [[nodiscard]] virtual uint32_t FlushDirectory(const std::string& path) = 0;
  [[nodiscard]] virtual uint32_t Length(SVC_HANDLE file, uint64_t* length) = 0;
  [[nodiscard]] virtual uint32_t Extend(SVC_HANDLE file, uint64_t length) = 0;
  [[nodiscard]] virtual uint32_t Rename(const std::string& from, const std::string& to) = 0;
  [[nodiscard]] virtual uint32_t Remove(const std::string& path, bool secure) = 0;
  virtual bool Exists(const std::string& path) = 0;
  [[nodiscard]] virtual uint32_t MakeDirectory(const std::string& path) = 0;
  [[nodiscard]] virtual uint32_t RemoveDirectory(const std::string& path) = 0;
  [[nodiscard]] virtual uint32_t FreeSpace(const std::string& path, uint32_t* megabytes) = 0;
  // The names of the directory's files (no directories, no links).
  [[nodiscard]] virtual uint32_t List(const std::string& directory,
                                      std::vector<std::string>* names) = 0;
  // The path with every link resolved; 2 when it does not exist.
  [[nodiscard]] virtual uint32_t Canonical(const std::string& path, std::string* canonical) = 0;
};

// The file layer's form, one per owner.
std::unique_ptr<VldFiles> VldNewSystemFiles();

// Reads or writes all `count` bytes at the offset: 4436 for a short read, 19 for a short write.
[[nodiscard]] uint32_t VldReadAll(VldFiles& files, SVC_HANDLE file, uint64_t offset, uint32_t count,
                                  void* buffer);
[[nodiscard]] uint32_t VldWriteAll(VldFiles& files, SVC_HANDLE file, uint64_t offset,
                                   uint32_t count, const void* data);

// Joins a directory and a name with one "/".
std::string VldJoin(const std::string& directory, const std::string& name);

// The directory of a path: what stands before its last "/", "." when there is none.
std::string VldParent(const std::string& path);
