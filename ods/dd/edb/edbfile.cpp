// The EDB layer's default writer of a restored file and its error texts (edb.h).
#include <algorithm>
#include <string>

#include "edb_int.h"
#include "sup/errtext.h"
#include "utl.h"
#include "utlhandle.h"
#include "w32sim/file.h"
#include "w32sim/win32.h"

namespace {

// Puts one restored file on disk and turns error codes into text. EdbWriteTargetFile makes the
// target's folders, probes whether the target is held open, then CopyIn pulls the bytes from the
// object through GetData into a temporary, which is flushed, closed and moved onto the target. It
// needs the buffer and offset that a running EdbRun keeps in the context, so it belongs inside a
// run. The error half builds a message from a module, the system or the support library and sends
// it to the trace.
constexpr char16_t kTemporarySuffix[] = u".edbrst";

using utl::FileHandle;

uint32_t LastError(uint32_t fallback) {
  return UtlMapOsError(GetLastError(), fallback);
}

// The target's directory and its parents (a drive root is taken as there).
DWORD CreatePath(const std::u16string& target) {
  const size_t slash = target.find_last_of(u"\\/");
  if (slash == std::u16string::npos) return 0;
  const std::u16string folder = target.substr(0, slash);
  // The loop goes one past the end so that the whole folder counts as a prefix too. For
  // C:\data\db\a.edb the folder is C:\data\db: the prefix C: is skipped, then C:\data and
  // C:\data\db are created in that order, parents first.
  for (size_t at = 0; at <= folder.size(); ++at) {
    if (at != folder.size() && folder[at] != u'\\' && folder[at] != u'/') continue;
    const std::u16string prefix = folder.substr(0, at);
    if (prefix.size() <= 2 || prefix.back() == u':') continue;
    if (CreateDirectoryW(prefix.c_str(), nullptr) != FALSE) continue;
    const DWORD error = GetLastError();
    // A folder that is already there is the normal case and the walk goes on. A failure that left
    // no error code is reported as a missing path, because 0 would tell the caller that all went
    // well.
    if (error != ERROR_ALREADY_EXISTS) return error == 0 ? DWORD{ERROR_PATH_NOT_FOUND} : error;
  }
  return 0;
}

uint32_t OpenFailure(const std::u16string& target, DWORD error) {
  EdbTraceFailure("Edb: Unable to open %s (%ld)", EdbTraceText(target).c_str(),
                  static_cast<long>(error));
  // A sharing violation means that another process holds the file, so the trace adds a hint about
  // the service.
  if (error == ERROR_SHARING_VIOLATION) {
    EdbTraceFailure("Edb: Make sure the Store service has been");
    EdbTraceFailure("Edb: stopped before restoring.");
  }
  return UtlMapOsError(error, EDB_STATUS_WRITE);
}

uint32_t WriteBlock(HANDLE file, const uint8_t* bytes, uint32_t count) {
  DWORD written = 0;
  if (WriteFile(file, bytes, count, &written, nullptr) == FALSE) {
    // The code is saved before tracing, since a later system call may overwrite the thread's last
    // error.
    const DWORD error = GetLastError();
    EdbTraceFailure("Edb: Unable to write file (%ld)", static_cast<long>(error));
    return UtlMapOsError(error, EDB_STATUS_WRITE);
  }
  // WriteFile can succeed with fewer bytes than asked for, for which there is no system error, so
  // a short write is failed with 3132 here.
  if (written != count) {
    EdbTraceFailure(
        "Edb: Requested %ld bytes to be writen, and %ld bytes were written instead:  (%ld)",
        static_cast<long>(count), static_cast<long>(written), static_cast<long>(EDB_STATUS_WRITE));
    return EDB_STATUS_WRITE;
  }
  return EDB_STATUS_OK;
}

// Moves the data in steps no larger than the transfer buffer: 10,000 bytes with a 4,096 byte
// buffer go as 4,096, 4,096 and 1,808. A size of 0 skips the loop and leaves an empty file.
// GetData works on ctx->offset, the same position the run's headers are read from, so the steps
// must stay in sequence.
uint32_t CopyIn(_tagODSOBJECT* object, EDB_CONTEXT* ctx, HANDLE file, uint64_t* remaining) {
  const uint32_t transfer = ctx->parameters->transferSize;
  while (*remaining > 0) {
    const uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(*remaining, transfer));
    const uint32_t status = ctx->api->GetData(object, step, ctx->buffer, &ctx->offset);
    if (status != EDB_STATUS_OK) {
      EdbTraceFailure("Edb: Unable to read file (%ld)", static_cast<long>(status));
      return status;
    }
    *remaining -= step;
    const uint32_t written = WriteBlock(file, ctx->buffer, step);
    if (written != EDB_STATUS_OK) return written;
  }
  // Flushing before the move makes a late disk error show up while the previous file is still in
  // place.
  if (FlushFileBuffers(file) == FALSE) {
    const DWORD error = GetLastError();
    EdbTraceFailure("Edb: Unable to write file (%ld)", static_cast<long>(error));
    return UtlMapOsError(error, EDB_STATUS_WRITE);
  }
  return EDB_STATUS_OK;
}

}  // namespace

uint32_t EdbWriteTargetFile(_tagODSOBJECT* object, EDB_CONTEXT* ctx, const char16_t* target,
                            uint64_t* remaining) {
  // ctx->buffer is null outside a run, so a call made there ends with 3022 instead of reading into
  // nothing.
  if (ctx == nullptr || target == nullptr || remaining == nullptr || ctx->buffer == nullptr ||
      ctx->api == nullptr || ctx->api->GetData == nullptr)
    return EDB_STATUS_API;
  const std::u16string path(target);
  EdbTrace("Edb: Creating path");
  const DWORD made = CreatePath(path);
  // A path that can't be made is traced but doesn't end the call; the opens below decide, and
  // their error is the one returned.
  if (made != 0)
    EdbTraceFailure("Edb: Create path failed (%ld) %s", static_cast<long>(made),
                    EdbTraceText(path).c_str());
  // A target held open by its service fails before its bytes are taken from the object.
  {
    // OPEN_EXISTING keeps the probe from creating a missing target, and errors other than a
    // sharing violation are passed over. The inner scope closes the probe before the move, which
    // its zero share mode would block.
    FileHandle held(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!held.Valid() && GetLastError() == ERROR_SHARING_VIOLATION)
      return OpenFailure(path, ERROR_SHARING_VIOLATION);
  }
  EdbTrace("Edb: Creating file");
  const std::u16string temporary = path + kTemporarySuffix;
  // CREATE_ALWAYS overwrites a temporary left behind by an interrupted restore.
  FileHandle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file.Valid()) return OpenFailure(path, GetLastError());
  uint32_t status = CopyIn(object, ctx, file.get(), remaining);
  // The handle shares nothing, so it has to be closed before the file can be renamed. Close runs
  // in either case, but its failure counts just when the copy succeeded, which keeps the first
  // error.
  if (!file.Close() && status == EDB_STATUS_OK) {
    EdbTraceFailure("Edb: Unable to write file (%ld)", static_cast<long>(GetLastError()));
    status = LastError(EDB_STATUS_WRITE);
  }
  // Both names are in one folder, so the move is a rename and the target changes from the old file
  // to the full new one.
  if (status == EDB_STATUS_OK &&
      MoveFileExW(temporary.c_str(), path.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == FALSE)
    status = OpenFailure(path, GetLastError());
  if (status != EDB_STATUS_OK) (void)DeleteFileW(temporary.c_str());
  return status;
}

std::string EdbErrorText(int32_t code, uint32_t kind, const char* module) {
  std::string text;
  if (kind == EDB_ERROR_KIND_SUPPORT) {
    const char* message = SvcGetErrorMessage(static_cast<uint32_t>(code));
    if (message != nullptr) text = message;
  } else {
    HMODULE library = module != nullptr && module[0] != '\0'
                          ? LoadLibraryExA(module, nullptr, LOAD_LIBRARY_AS_DATAFILE)
                          : nullptr;
    LPWSTR message = nullptr;
    // With both sources set, Windows searches the module's table first and then the system's.
    // Inserts such as %1 stay in the text, as no arguments are passed for them.
    const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                        FORMAT_MESSAGE_FROM_SYSTEM |
                        (library != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : 0);
    // With ALLOCATE_BUFFER the argument is the address of a pointer, hence the cast; the system
    // allocates the text and LocalFree releases it below.
    const DWORD length =
        FormatMessageW(flags, library, static_cast<DWORD>(code), GetUserDefaultLangID(),
                       reinterpret_cast<LPWSTR>(&message), 0, nullptr);
    if (length != 0 && message != nullptr) {
      std::u16string wide(reinterpret_cast<const char16_t*>(message), length);
      while (!wide.empty() && (wide.back() == u'\n' || wide.back() == u'\r')) wide.pop_back();
      text = EdbTraceText(wide);
    }
    if (message != nullptr) (void)LocalFree(message);
    if (library != nullptr) (void)FreeLibrary(library);
  }
  if (text.empty()) text = "Edb: Unknown Database error";
  return text;
}

void EdbLogError(int32_t code, uint32_t kind, const char* module) {
  EdbTraceFailure("Edb: Error %ld: %s", static_cast<long>(code),
                  EdbErrorText(code, kind, module).c_str());
}

uint32_t EdbMapResult(int32_t code, uint32_t status, const EDB_CONTEXT* ctx) {
  if (code == 0) return EDB_STATUS_OK;
  if (code < 0)
    EdbLogError(
        code, EDB_ERROR_KIND_SYSTEM,
        ctx != nullptr && ctx->parameters != nullptr ? ctx->parameters->messageModule : nullptr);
  return status;
}
