// A pack archive behind a kernel handle: written file by file and signed with a key, or read,
// checked against the key and extracted. Every failure is raised as a KError (CRITICAL) with
// the pack layer's status. Paths are used as given (path map 0); the names stored inside an
// archive are refused on extraction when they are absolute or climb with "..".
#pragma once

#include "sup++/kbase.h"
#include "sup++/kstring.h"
#include "sup/base.h"

namespace KB {

class KB_EXPORT KPack : public KBase {
 public:
  explicit KPack(char const* name = "KPack");
  KPack(KString const& path, bool create, unsigned int keyLength, void const* key,
        char const* name = "KPack");
  // Closes the archive; a close that fails is traced, since it cannot be raised here.
  ~KPack() override;
  KPack(KPack const&) = delete;
  KPack& operator=(KPack const&) = delete;

  // Closes any open archive first. `create` makes a new archive to write and sign with the
  // key; otherwise an existing one is opened to be read and verified with it.
  void Open(KString const& path, bool create, unsigned int keyLength, void const* key);
  // Stored under its own path.
  void AddFile(KString const& path, bool compress);
  void AddFile(KString const& path, KString const& name, bool compress);
  // Checks the whole archive and its signature before anything is written below the
  // destination.
  void Extract(KString const& destination);
  // Writes the end record with the signature. An archive written and closed without it is
  // deleted.
  void Finalize();
  // Closes the handle when one is open and forgets it. A close that fails (an unfinished
  // archive that could not be deleted among others) is raised after the handle is gone.
  void Close();

 private:
  SVC_HANDLE m_pack;
};

}  // namespace KB
