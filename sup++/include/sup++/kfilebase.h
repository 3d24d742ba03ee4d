// A file of the file layer behind a kernel handle, with a current position for sequential
// transfers and a transfer buffer of its own, used when a read is given no destination and by
// Copy. Every failure of the file layer is raised as a KError with the layer's status.
//
// Paths are used as given (path map 0): they are the product's own. A path that came from
// outside is resolved beneath its path map with SvcGetCheckedPathName before it reaches here.
#pragma once

#include "sup++/kbase.h"
#include "sup++/kheapptr.h"
#include "sup++/kqword.h"
#include "sup++/kstring.h"
#include "sup/base.h"

namespace KB {

class KB_EXPORT KFileBase : public KBase {
 public:
  // Open flags of the convenience opens: read only, write only (the file must exist), and
  // read and write, created or truncated, with missing parent directories made.
  static constexpr unsigned int OPEN_FOR_READ = 0x5;
  static constexpr unsigned int OPEN_FOR_WRITE = 0x2;
  static constexpr unsigned int OPEN_CREATE = 0x863;

  explicit KFileBase(char const* name = "KFileBase");
  // The handle is not closed here: the class that opens it closes it.
  ~KFileBase() override;
  KFileBase(KFileBase const&) = delete;
  KFileBase& operator=(KFileBase const&) = delete;

  // Closes the handle when one is open and forgets it. A close that fails is raised (SUP_EXC)
  // after the handle is gone: the file layer has released it either way.
  virtual void Close();
  // Closes any open file first. With the create bit (0x20) a failed open is traced, the
  // missing parent directories are made and the open is tried once more; only the second
  // failure is raised. A failed open leaves the file closed. The position becomes 0.
  virtual void Open(KString const& path, unsigned int flags);
  virtual void OpenForRead(KString const& path);
  virtual void OpenForWrite(KString const& path);
  virtual void Create(KString const& path);

  // Exactly `length` bytes (a short read raises 18, a short write 19). A null destination
  // reads into the object's buffer, which then holds exactly those bytes; on failure it is
  // left as it was.
  virtual void Read(KQword const& offset, unsigned int length, void* destination) const;
  virtual void Write(KQword const& offset, unsigned int length, void const* source) const;
  // The same at the position, which then advances by the length; a failure leaves it.
  virtual void Read(unsigned int length, void* destination) const;
  virtual void Write(unsigned int length, void const* source);
  // One transfer of up to `length` bytes; the count moved (0 at the end of the file). A null
  // destination leaves the object's buffer exactly as long as the count read.
  virtual unsigned int ReadEx(KQword const& offset, unsigned int length, void* destination) const;
  virtual unsigned int WriteEx(KQword const& offset, unsigned int length, void const* source) const;
  // The same at the position, which then advances by the count.
  virtual unsigned int ReadEx(unsigned int length, void* destination) const;
  virtual unsigned int WriteEx(unsigned int length, void const* source);

  // CRITICAL with the file layer's status.
  virtual KQword Length() const;
  // The current position; SUP_EXC/36 on a closed file.
  virtual _tagQword Offset() const;
  // The file handle, 0 when closed.
  virtual operator unsigned long long() const;
  // Reads the range from the source into this object's buffer and writes it to this file at
  // the same offset.
  virtual void Copy(KFileBase const& source, KQword const& offset, unsigned int length);
  virtual KHeapPtr<unsigned char> const& GetBuffer() const;

  // True for an existing file or directory.
  static bool DoesFileExist(KString const& path);
  // The destination is replaced whole; a failed copy leaves it as it was.
  static void CopyFile(KString const& from, KString const& to);
  static void DeleteFile(KString const& path);

 protected:
  SVC_HANDLE m_file;
  // The position-based reads are const yet advance the position.
  mutable KQword m_position;
  mutable KHeapPtr<unsigned char> m_buffer;
};

}  // namespace KB
