// MD5 digests, as 32 lower-case hex digits.
#pragma once

#include "sup++/kdigest.h"

namespace KB {

class KB_EXPORT KMd5 : public KDigest {
 public:
  explicit KMd5(char const* name = "KMd5");

 private:
  static Calls const CALLS;
};

}  // namespace KB
