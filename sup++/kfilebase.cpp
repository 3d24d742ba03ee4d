// Files of the file layer as class-layer objects, and the trace-only errors that the file,
// pack and digest classes share.
#include "sup++/kfilebase.h"

#include "kfile_int.h"
#include "sup++/kerror.h"
#include "sup/copy.h"
#include "sup/file.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace KB {

namespace {

// Cut to the room of a memory tag.
constexpr char kBufferTag[] = "Sup++: General purpose KFile buffer";

void Check(uint32_t status, char const* function) {
  if (status != SVC_OK) KB_RAISE(TRACE_SUP_EXC, status, function);
}

}  // namespace

KError TraceError(TRACE_MESSAGE mask, unsigned int code, unsigned int line, char const* file,
                  char const* function) {
  KError error(mask, code, KErrorBase::KB_ERROR, line, file, function, nullptr);
  Msg(mask, "%s", static_cast<char const*>(error.GetSummary()));
  return error;
}

uint32_t ReleaseHandle(SVC_HANDLE& handle, KernelRelease release) noexcept {
  if (handle == 0) return SVC_OK;
  SVC_HANDLE held = handle;
  handle = 0;
  return release(held);
}

void ReleaseHandleTraced(SVC_HANDLE& handle, KernelRelease release, unsigned int line,
                         char const* file, char const* function) noexcept {
  uint32_t status = ReleaseHandle(handle, release);
  if (status == SVC_OK) return;
  try {
    TraceError(TRACE_CRITICAL, status, line, file, function);
  } catch (...) {
    // Nothing more can be said from a destructor when even the trace fails.
  }
}

KFileBase::KFileBase(char const* name) : KBase(name, true), m_file(0), m_buffer(kBufferTag) {}

KFileBase::~KFileBase() = default;

void KFileBase::Close() {
  Check(ReleaseHandle(m_file, SvcCloseFile), "Close");
}

void KFileBase::Open(KString const& path, unsigned int flags) {
  Close();
  SVC_HANDLE file = 0;
  uint32_t status = SvcOpenFile(PATH_MAP_NONE, path, flags, &file);
  if (status != SVC_OK && (flags & SVC_OPEN_CREATE) != 0) {
    KB_TRACE_ERROR(TRACE_SUP_EXC, status, "Open");
    // A directory that cannot be made shows in the status of the second open.
    SUP_IGNORE_STATUS(SvcCreateDirectory(PATH_MAP_NONE, path, 0));
    status = SvcOpenFile(PATH_MAP_NONE, path, flags, &file);
  }
  Check(status, "Open");
  m_file = file;
  m_position = 0;
}

void KFileBase::OpenForRead(KString const& path) {
  Open(path, OPEN_FOR_READ);
}

void KFileBase::OpenForWrite(KString const& path) {
  Open(path, OPEN_FOR_WRITE);
}

void KFileBase::Create(KString const& path) {
  Open(path, OPEN_CREATE);
}

void KFileBase::Read(KQword const& offset, unsigned int length, void* destination) const {
  if (destination != nullptr) {
    Check(SvcReadFile64(m_file, &offset, length, destination), "Read");
    return;
  }
  KHeapPtr<unsigned char> fresh(length, kBufferTag);
  Check(SvcReadFile64(m_file, &offset, length, fresh.GetVoidPtr()), "Read");
  m_buffer.Swap(fresh);
}

void KFileBase::Write(KQword const& offset, unsigned int length, void const* source) const {
  Check(SvcWriteFile64(m_file, &offset, length, source), "Write");
}

void KFileBase::Read(unsigned int length, void* destination) const {
  Read(m_position, length, destination);
  m_position += length;
}

void KFileBase::Write(unsigned int length, void const* source) {
  Write(m_position, length, source);
  m_position += length;
}

unsigned int KFileBase::ReadEx(KQword const& offset, unsigned int length, void* destination) const {
  uint32_t count = length;
  if (destination != nullptr) {
    Check(SvcReadFile64Ex(m_file, &offset, &count, destination), "ReadEx");
    return count;
  }
  KHeapPtr<unsigned char> fresh(length, kBufferTag);
  Check(SvcReadFile64Ex(m_file, &offset, &count, fresh.GetVoidPtr()), "ReadEx");
  fresh.Resize(count);
  m_buffer.Swap(fresh);
  return count;
}

unsigned int KFileBase::WriteEx(KQword const& offset, unsigned int length,
                                void const* source) const {
  uint32_t count = length;
  Check(SvcWriteFile64Ex(m_file, &offset, &count, source), "WriteEx");
  return count;
}

unsigned int KFileBase::ReadEx(unsigned int length, void* destination) const {
  unsigned int count = ReadEx(m_position, length, destination);
  m_position += count;
  return count;
}

unsigned int KFileBase::WriteEx(unsigned int length, void const* source) {
  unsigned int count = WriteEx(m_position, length, source);
  m_position += count;
  return count;
}

KQword KFileBase::Length() const {
  KQword length;
  uint32_t status = SvcGetFileLength64(m_file, &length);
  if (status != SVC_OK) KB_RAISE(TRACE_CRITICAL, status, "Length");
  return length;
}

_tagQword KFileBase::Offset() const {
  if (m_file == 0) KB_RAISE(TRACE_SUP_EXC, SVC_BAD_ARGUMENT, "Offset");
  return m_position;
}

KFileBase::operator unsigned long long() const {
  return m_file;
}

void KFileBase::Copy(KFileBase const& source, KQword const& offset, unsigned int length) {
  m_buffer.Resize(length);
  // Nothing to move; a null destination would make the source fill its own buffer.
  if (length == 0) return;
  source.Read(offset, length, m_buffer.GetVoidPtr());
  Write(offset, length, m_buffer.GetVoidPtr());
}

KHeapPtr<unsigned char> const& KFileBase::GetBuffer() const {
  return m_buffer;
}

bool KFileBase::DoesFileExist(KString const& path) {
  return SvcDoesFileExist(PATH_MAP_NONE, path) == SVC_OK;
}

void KFileBase::CopyFile(KString const& from, KString const& to) {
  Check(SvcCopyFile(PATH_MAP_NONE, from, PATH_MAP_NONE, to), "CopyFile");
}

void KFileBase::DeleteFile(KString const& path) {
  Check(SvcDeleteFile(PATH_MAP_NONE, path), "DeleteFile");
}

}  // namespace KB
