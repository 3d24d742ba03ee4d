// Files the Exchange agent's restores write themselves (excfile.h).
#include "excfile.h"

#include <algorithm>
#include <vector>

#include "sup/trace.h"
#include "utlhandle.h"
#include "utlwide.h"
#include "w32sim/backup.h"
#include "w32sim/file.h"

namespace {

constexpr char16_t kTemporarySuffix[] = u".exrst";

using utl::FileHandle;

EXC_RESULT OpenFailure(const std::u16string& target, DWORD error) {
  Msg(EXC_TRACE_CRITICAL, "EX2: Unable to open %s (%ld)", ExcTraceText(target).c_str(),
      static_cast<long>(error));
  if (error == EXC_ERROR_SHARING_VIOLATION) {
    Msg(EXC_TRACE_CRITICAL, "EX2: Make sure the Store service has been");
    Msg(EXC_TRACE_CRITICAL, "EX2: stopped before restoring.");
  }
  return ExcStatus(error == 0 ? uint32_t{EXC_ERROR_SHARING_VIOLATION} : error);
}

EXC_RESULT WriteAll(ExcSource& source, HANDLE file, uint64_t size) {
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(size, EXC_TRANSFER_BYTES)));
  uint64_t remaining = size;
  while (remaining > 0) {
    const uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(remaining, EXC_TRANSFER_BYTES));
    const EXC_RESULT read = source.Read(buffer.data(), step);
    if (!read.Ok()) {
      Msg(EXC_TRACE_CRITICAL, "EX2: Unable to read file (%ld)", static_cast<long>(read.code));
      return read;
    }
    DWORD written = 0;
    if (WriteFile(file, buffer.data(), step, &written, nullptr) == FALSE) {
      const DWORD error = GetLastError();
      Msg(EXC_TRACE_CRITICAL, "EX2: Unable to write file (%ld)", static_cast<long>(error));
      return ExcStatus(error == 0 ? uint32_t{EXC_STATUS_SHORT_WRITE} : error);
    }
    if (written != step) {
      Msg(EXC_TRACE_CRITICAL, "EX2: Requested %d bytes written and only wrote %d bytes.",
          static_cast<int>(step), static_cast<int>(written));
      return ExcStatus(EXC_STATUS_SHORT_WRITE);
    }
    remaining -= step;
  }
  return {};
}

}  // namespace

std::string ExcTraceText(const std::u16string& text) {
  return utl::Narrow(text);
}

std::u16string ExcTemporaryOf(const std::u16string& target) {
  return target + kTemporarySuffix;
}

bool ExcNoLinkBeneath(const std::u16string& folder, const std::u16string& relative) {
  for (size_t at = 0; at <= relative.size(); ++at) {
    if (at == 0 || (at != relative.size() && relative[at] != u'\\')) continue;
    const DWORD attributes = GetFileAttributesW((folder + relative.substr(0, at)).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return true;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
  }
  return true;
}

uint32_t ExcCreateFolders(const std::u16string& folder) {
  std::u16string path = folder;
  while (!path.empty() && (path.back() == u'\\' || path.back() == u'/')) path.pop_back();
  // Each prefix that ends before a separator, past the drive ("C:").
  for (size_t at = 0; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != u'\\') continue;
    const std::u16string prefix = path.substr(0, at);
    if (prefix.size() <= 2 || prefix.back() == u':') continue;
    if (CreateDirectoryW(prefix.c_str(), nullptr) != FALSE) continue;
    const DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS) return error == 0 ? uint32_t{ERROR_PATH_NOT_FOUND} : error;
    const DWORD attributes = GetFileAttributesW(prefix.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      return ERROR_ALREADY_EXISTS;
  }
  return 0;
}

EXC_RESULT ExcRestoreFile(ExcSource& source, const std::u16string& target, uint64_t size) {
  // A target held open by its service fails before its bytes are taken from the stream.
  {
    FileHandle held(CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!held.Valid() && GetLastError() == ERROR_SHARING_VIOLATION)
      return OpenFailure(target, ERROR_SHARING_VIOLATION);
  }
  const std::u16string temporary = ExcTemporaryOf(target);
  FileHandle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file.Valid()) return OpenFailure(target, GetLastError());
  Msg(EXC_TRACE_EXCHANGE, "EX2: Total file size to restore [%d]", static_cast<int>(size));
  EXC_RESULT result = WriteAll(source, file.get(), size);
  if (result.Ok() && FlushFileBuffers(file.get()) == FALSE) {
    const DWORD error = GetLastError();
    Msg(EXC_TRACE_CRITICAL, "EX2: Unable to write file (%ld)", static_cast<long>(error));
    result = ExcStatus(error == 0 ? uint32_t{EXC_STATUS_SHORT_WRITE} : error);
  }
  if (!file.Close() && result.Ok()) {
    const DWORD error = GetLastError();
    Msg(EXC_TRACE_CRITICAL, "EX2: Unable to write file (%ld)", static_cast<long>(error));
    result = ExcStatus(error == 0 ? uint32_t{EXC_STATUS_SHORT_WRITE} : error);
  }
  if (result.Ok() && MoveFileExW(temporary.c_str(), target.c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == FALSE) {
    const DWORD error = GetLastError();
    result = OpenFailure(target, error);
  }
  if (!result.Ok()) (void)DeleteFileW(temporary.c_str());
  return result;
}
