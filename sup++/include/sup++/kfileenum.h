// A depth-first walk over a directory and, on request, its subdirectories, yielding the
// entries whose names match a wildcard pattern: a directory (when directories are reported)
// before its contents, a subdirectory's contents before the next entry of its parent, and
// the entries of one directory in the order the system lists them. "." and ".." and symbolic
// links never appear. Directories are descended whether or not their names match.
#pragma once

#include <memory>

#include "sup++/kbase.h"
#include "sup++/kqword.h"
#include "sup++/kstring.h"
#include "sup/file.h"

namespace KB {

class KB_EXPORT KFileEnum : public KBase {
 public:
  // One directory being listed: its search record and its path, ending in a separator. The
  // search is closed when the entry goes, on whatever path it goes.
  struct _tagFIND_STACK {
    _tagFIND_STACK();
    ~_tagFIND_STACK();
    _tagFIND_STACK(_tagFIND_STACK const&) = delete;
    _tagFIND_STACK& operator=(_tagFIND_STACK const&) = delete;

    SVC_FIND find;
    KString path;
  };
  class KFileEnumPrv;

  // The entry EnumFile returned last: its full path (directory, separator, name), a copy of
  // its search record, its size and whether it is a directory.
  KString m_currentPath;
  SVC_FIND m_currentFind;
  KQword m_currentSize;
  bool m_currentIsDirectory;

  explicit KFileEnum(char const* name = "KFileEnum");
  // The directory is the path up to its last separator, the pattern what follows it.
  KFileEnum(KString const& pathWithPattern, bool recurse, bool reportDirectories,
            char const* name = "KFileEnum");
  KFileEnum(KString const& directory, KString const& pattern, bool recurse, bool reportDirectories,
            char const* name = "KFileEnum");
  ~KFileEnum() override;
  KFileEnum(KFileEnum const&) = delete;
  KFileEnum& operator=(KFileEnum const&) = delete;

  // Ends any walk in progress and starts one at the directory; CRITICAL/36 for an empty
  // directory text. The pattern is a ";"-separated list of wildcard patterns compared
  // without ASCII case: "*" any run of characters (dots included), "?" one character,
  // bracket classes "[a-z]" (negated by "^" or "!"), "/" quoting a ";". An empty pattern
  // takes every name.
  virtual void BeginFileEnum(KString const& directory, KString const& pattern, bool recurse,
                             bool reportDirectories);
  // Ends every search of the walk.
  virtual void EndFileEnum();
  // True with the current entry set, false when the walk is complete (or was never begun).
  // A directory that cannot be searched raises CRITICAL with the search's status; the walk
  // has then dropped that directory, and a further call goes on with the rest.
  virtual bool EnumFile();

 protected:
  void CreateFindStack(KString const& directory);
  // Starts or continues the directory's search, by the walk's state.
  void FindFile(_tagFIND_STACK& entry);
  // Quiet for 2 and 64 (nothing found, no more entries); raises any other status.
  void HandleError(unsigned int status) const;

 private:
  std::unique_ptr<KFileEnumPrv> m_private;
};

}  // namespace KB
