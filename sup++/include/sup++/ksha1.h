// SHA-1 digests, as 40 lower-case hex digits.
#pragma once

#include "sup++/kdigest.h"

namespace KB {

class KB_EXPORT KSha1 : public KDigest {
 public:
  explicit KSha1(char const* name = "KSha1");

 private:
  static Calls const CALLS;
};

}  // namespace KB
