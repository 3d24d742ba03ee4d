// Remote files: the file base's transfers carried out by the support service of another node.
#include "sup++/kremotefile.h"

#include "sup++/kerror.h"
#include "sup++/kheapptr.h"
#include "sup/rfile.h"
#include "sup/status.h"

namespace KB {

namespace {

constexpr char kBufferTag[] = "Sup++: Remote file buffer";

}  // namespace

KRemoteFile::KRemoteFile(char const* name) : KFile(name), m_connection(0) {}

KRemoteFile::KRemoteFile(unsigned long long connection, _tagDTBTKT const& ticket,
                         unsigned int pathMap, unsigned int flags, KString const& path,
                         char const* name)
    : KRemoteFile(name) {
  Open(connection, ticket, pathMap, flags, path);
}

KRemoteFile::~KRemoteFile() {
  Close();
}

void KRemoteFile::Open(unsigned long long connection, _tagDTBTKT const& ticket,
                       unsigned int pathMap, unsigned int flags, KString const& path) {
  Close();
  SVC_HANDLE file = 0;
  uint32_t status = PrvRfiOpenFileEx(connection, &ticket, pathMap, path, flags, &file);
  if (status != SVC_OK) KB_RAISE(TRACE_SUP_EXC, status, "Open");
  m_file = file;
  m_connection = connection;
  m_position = KQword();
}

void KRemoteFile::Close() {
  if (m_file != 0) SUP_IGNORE_STATUS(PrvRfiCloseFile(m_connection, m_file));
  m_file = 0;
  m_connection = 0;
}

unsigned int KRemoteFile::ReadRemote(KQword const& offset, unsigned int count, void* buffer,
                                     char const* operation) const {
  uint32_t read = count;
  uint32_t status = PrvRfiReadFile64(m_connection, m_file, &offset, &read, buffer);
  if (status != SVC_OK) KB_RAISE(TRACE_SUP_EXC, status, operation);
  return read;
}

unsigned int KRemoteFile::ReadEx(KQword const& offset, unsigned int count, void* buffer) const {
  if (buffer != nullptr) return ReadRemote(offset, count, buffer, "ReadEx");
  KHeapPtr<unsigned char> fresh(count, kBufferTag);
  unsigned int read = ReadRemote(offset, count, fresh.GetVoidPtr(), "ReadEx");
  fresh.Resize(read);
  m_buffer.Swap(fresh);
  return read;
}

unsigned int KRemoteFile::WriteEx(KQword const& offset, unsigned int count,
                                  void const* data) const {
  uint32_t written = count;
  uint32_t status = PrvRfiWriteFile64(m_connection, m_file, &offset, &written, data);
  if (status != SVC_OK) KB_RAISE(TRACE_SUP_EXC, status, "WriteEx");
  return written;
}

void KRemoteFile::Read(KQword const& offset, unsigned int length, void* destination) const {
  KHeapPtr<unsigned char> fresh(destination != nullptr ? 0 : length, kBufferTag);
  void* into = destination != nullptr ? destination : fresh.GetVoidPtr();
  if (ReadRemote(offset, length, into, "Read") != length) {
    KB_RAISE(TRACE_SUP_EXC, SVC_SHORT_READ, "Read");
  }
  if (destination == nullptr) m_buffer.Swap(fresh);
}

void KRemoteFile::Write(KQword const& offset, unsigned int length, void const* source) const {
  if (WriteEx(offset, length, source) != length) KB_RAISE(TRACE_SUP_EXC, SVC_SHORT_WRITE, "Write");
}

}  // namespace KB
