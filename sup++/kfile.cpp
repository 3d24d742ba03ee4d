// Local files opened by their constructor and closed by their destructor.
#include "sup++/kfile.h"

#include "kfile_int.h"
#include "sup/file.h"

namespace KB {

KFile::KFile(char const* name) : KFileBase(name) {}

KFile::KFile(KString const& path, unsigned int flags, char const* name) : KFileBase(name) {
  Open(path, flags);
}

KFile::~KFile() {
  KB_RELEASE_TRACED(m_file, SvcCloseFile, "Close");
}

}  // namespace KB
