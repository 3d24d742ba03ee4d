// A local file that is open from its constructor (or a later Open) until its destructor.
#pragma once

#include "sup++/kfilebase.h"

namespace KB {

class KB_EXPORT KFile : public KFileBase {
 public:
  explicit KFile(char const* name = "KFile");
  // A failed open propagates out of the constructor.
  KFile(KString const& path, unsigned int flags, char const* name = "KFile");
  // Closes the file; a close that fails is traced (CRITICAL), since it cannot be raised here.
  ~KFile() override;
};

}  // namespace KB
