// The stand-in's compression and sparse-file controls of an open file (file.h): the volumes are
// directories of this machine, which compresses nothing and gives every file holes.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "file_int.h"
#include "w32sim/disk.h"
#include "w32sim_int.h"

namespace w32sim {

namespace {

DWORD GetCompression(void* out, DWORD outSize, DWORD* returned) {
  if (out == nullptr || outSize < sizeof(WORD)) return ERROR_INSUFFICIENT_BUFFER;
  const WORD format = COMPRESSION_FORMAT_NONE;
  std::memcpy(out, &format, sizeof format);
  *returned = sizeof format;
  return ERROR_SUCCESS;
}

DWORD SetCompression(const OpenFileFacts& file, const void* in, DWORD inSize) {
  if (in == nullptr || inSize < sizeof(WORD)) return ERROR_INVALID_PARAMETER;
  if (!file.write) return ERROR_ACCESS_DENIED;
  WORD format = 0;
  std::memcpy(&format, in, sizeof format);
  return format == COMPRESSION_FORMAT_NONE ? ERROR_SUCCESS : ERROR_NOT_SUPPORTED;
}

// Clearing the flag allocates the holes, as Windows does: the data stay, the holes read as zeros
// and the file no longer shows the attribute.
DWORD SetSparse(const OpenFileFacts& file, const void* in, DWORD inSize) {
  if (in != nullptr && inSize < sizeof(FILE_SET_SPARSE_BUFFER)) return ERROR_INVALID_PARAMETER;
  struct stat status {};
  if (fstat(file.descriptor, &status) != 0) return ErrorFromErrno(errno);
  if (!S_ISREG(status.st_mode)) return ERROR_INVALID_PARAMETER;
  if (!file.write) return ERROR_ACCESS_DENIED;
  const bool set = in == nullptr || static_cast<const FILE_SET_SPARSE_BUFFER*>(in)->SetSparse != 0;
  if (set || status.st_size == 0) return ERROR_SUCCESS;
  return fallocate(file.descriptor, 0, 0, status.st_size) == 0 ? ERROR_SUCCESS
                                                               : ErrorFromErrno(errno);
}

}  // namespace

DWORD FileSystemControl(const OpenFileFacts& file, DWORD code, const void* in, DWORD inSize,
                        void* out, DWORD outSize, DWORD* returned) {
  switch (code) {
    case FSCTL_GET_COMPRESSION:
      return GetCompression(out, outSize, returned);
    case FSCTL_SET_COMPRESSION:
      return SetCompression(file, in, inSize);
    case FSCTL_SET_SPARSE:
      return SetSparse(file, in, inSize);
    default:
      return FileControl(file, code, out, outSize, returned);
  }
}

}  // namespace w32sim
