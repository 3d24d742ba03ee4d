// SHA-1 and MD5 digests as class-layer objects: one set of steps over the two kernel
// families, which differ only in their calls and the length of their text.
#include "sup++/kdigest.h"

#include <cstddef>

#include "kfile_int.h"
#include "sup++/kerror.h"
#include "sup++/kmd5.h"
#include "sup++/ksha1.h"
#include "sup/digest.h"
#include "sup/md5.h"
#include "sup/status.h"

namespace KB {

namespace {

// Room for the longer of the two texts.
constexpr std::size_t kTextBytes = SVC_SHA1_TEXT_BYTES;
static_assert(kTextBytes >= SVC_MD5_TEXT_BYTES);

void Check(uint32_t status, char const* function) {
  if (status != SVC_OK) KB_RAISE(TRACE_CRITICAL, status, function);
}

}  // namespace

KDigest::KDigest(Calls const& calls, char const* name)
    : KBase(name, true), m_calls(calls), m_digest(0) {
  Check(m_calls.allocate(&m_digest), m_calls.className);
}

KDigest::KDigest(KDigest&& other)
    : KBase(other), m_calls(other.m_calls), m_digest(other.m_digest), m_offset(other.m_offset) {
  other.m_digest = 0;
  other.m_offset = 0;
}

KDigest::~KDigest() {
  KB_RELEASE_TRACED(m_digest, m_calls.release, m_calls.className);
}

void KDigest::Reset() {
  Check(m_calls.reset(m_digest), "Reset");
  m_offset = 0;
}

void KDigest::Update(void const* data, unsigned int length) {
  Check(m_calls.update(m_digest, data, length), "Update");
  m_offset += length;
}

KString KDigest::Finalize() {
  char text[kTextBytes] = {};
  Check(m_calls.finalize(m_digest, text), "Finalize");
  Check(m_calls.reset(m_digest), "Finalize");
  m_offset = 0;
  return KString(text);
}

KQword KDigest::GetOffset() const {
  return m_offset;
}

KDigest::Calls const KSha1::CALLS = {"KSha1",      SvcSha1Allocate, SvcSha1Release,
                                     SvcSha1Reset, SvcSha1Update,   SvcSha1Finalize};

KSha1::KSha1(char const* name) : KDigest(CALLS, name) {}

KDigest::Calls const KMd5::CALLS = {"KMd5",      SvcMd5Allocate, SvcMd5Release,
                                    SvcMd5Reset, SvcMd5Update,   SvcMd5Finalize};

KMd5::KMd5(char const* name) : KDigest(CALLS, name) {}

}  // namespace KB
