// The combined digest: every byte goes to MD5, then to SHA-1; a failing kernel call raises
// from the digest that made it.
#include "sup++/kquorhash.h"

namespace KB {

KQuorHash::KQuorHash(char const* name) : KBase(name, true), m_md5("KMd5"), m_sha1("KSha1") {}

KQuorHash::~KQuorHash() = default;

void KQuorHash::Update(void const* data, unsigned int length) {
  m_md5.Update(data, length);
  m_sha1.Update(data, length);
}

KString KQuorHash::Finalize() {
  KString sha1 = m_sha1.Finalize();
  KString text = m_md5.Finalize();
  text += "-";
  text += sha1;
  return text;
}

void KQuorHash::Reset() {
  m_md5.Reset();
  m_sha1.Reset();
}

KQword KQuorHash::GetOffset() const {
  return m_md5.GetOffset();
}

}  // namespace KB
