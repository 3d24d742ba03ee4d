// The pieces format's combined digest is the stream bundles' one: MD5 and SHA-1 over the same
// bytes, "md5-sha1" in lower-case hex (73 characters), both started again by Finalize.
#pragma once

#include "sup++/kquorhash.h"

namespace KB {

using KZelHash = KQuorHash;

}  // namespace KB
