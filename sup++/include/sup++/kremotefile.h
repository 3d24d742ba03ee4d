// A file on another node, opened, read, written and closed through the support service's
// remote-file requests under a catalog ticket. The remote node ties the open file to the
// connection it came over; this object borrows that connection and never releases it.
#pragma once

#include "sup++/kfile.h"
#include "sup++/kqword.h"
#include "sup++/kstring.h"
#include "sup/base.h"

struct _tagDTBTKT;

namespace KB {

class KB_EXPORT KRemoteFile : public KFile {
 public:
  explicit KRemoteFile(char const* name = "KRemoteFile");
  // A failed open leaves the constructor.
  KRemoteFile(unsigned long long connection, _tagDTBTKT const& ticket, unsigned int pathMap,
              unsigned int flags, KString const& path, char const* name = "KRemoteFile");
  ~KRemoteFile() override;

  // Opens `path` beneath the remote node's path map with the file layer's open flags; the
  // remote node checks the ticket's rights. A file this object still holds is closed first.
  void Open(unsigned long long connection, _tagDTBTKT const& ticket, unsigned int pathMap,
            unsigned int flags, KString const& path);
  // The remote close's status is not raised: the remote node drops the file with the
  // connection in any case.
  void Close() override;

  // One request each, moving at most what one request carries. Without a destination the
  // object's buffer holds exactly the bytes read. The forms without an offset (inherited) act
  // at the position and advance it.
  unsigned int ReadEx(KQword const& offset, unsigned int count, void* buffer) const override;
  unsigned int WriteEx(KQword const& offset, unsigned int count, void const* data) const override;
  using KFile::ReadEx;
  using KFile::WriteEx;
  // The exact-length forms go to the remote node too: a short read raises 18, a short write
  // 19, and a failed read leaves the object's buffer as it was.
  void Read(KQword const& offset, unsigned int length, void* destination) const override;
  void Write(KQword const& offset, unsigned int length, void const* source) const override;
  using KFile::Read;
  using KFile::Write;

 private:
  unsigned int ReadRemote(KQword const& offset, unsigned int count, void* buffer,
                          char const* operation) const;

  // The local opens of a file make no sense on a remote one.
  using KFile::Open;

  unsigned long long m_connection;
};

}  // namespace KB
