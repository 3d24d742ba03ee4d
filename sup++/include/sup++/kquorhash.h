// The MD5 and SHA-1 digests of one stream at once, given as one text: the MD5 digest's 32
// lower-case hex digits, "-", the SHA-1 digest's 40. Stream bundles fingerprint what they write
// with it. It moves but never copies, so each digest context is released once.
#pragma once

#include "sup++/kbase.h"
#include "sup++/kmd5.h"
#include "sup++/kqword.h"
#include "sup++/ksha1.h"
#include "sup++/kstring.h"

namespace KB {

class KB_EXPORT KQuorHash : public KBase {
 public:
  explicit KQuorHash(char const* name = "KQuorHash");
  KQuorHash(KQuorHash const&) = delete;
  KQuorHash& operator=(KQuorHash const&) = delete;
  KQuorHash(KQuorHash&& other) = default;
  ~KQuorHash() override;

  void Update(void const* data, unsigned int length);
  // The digest text of everything fed since the last reset; both digests are then reset.
  KString Finalize();
  void Reset();
  // The bytes fed since the last reset.
  KQword GetOffset() const;

 private:
  KMd5 m_md5;
  KSha1 m_sha1;
};

}  // namespace KB
