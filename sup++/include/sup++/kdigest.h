// The part that SHA-1 and MD5 digests share: a kernel digest context that lives as long as
// the object, bytes fed in any pieces, and the digest as lower-case hex digits. Failures raise
// CRITICAL with the kernel's status.
#pragma once

#include <cstdint>

#include "sup++/kbase.h"
#include "sup++/kqword.h"
#include "sup++/kstring.h"
#include "sup/base.h"

namespace KB {

class KB_EXPORT KDigest : public KBase {
 public:
  KDigest(KDigest const&) = delete;
  KDigest& operator=(KDigest const&) = delete;
  // A move hands the context over, so it is released once; the source holds none afterwards
  // and refuses every call.
  KDigest(KDigest&& other);

  // Starts a new digest; the offset becomes 0.
  void Reset();
  // The offset grows by the length.
  void Update(void const* data, unsigned int length);
  // The digest of everything fed since the last reset; the object is then reset.
  KString Finalize();
  // The bytes fed since the last reset.
  KQword GetOffset() const;

 protected:
  // The kernel family of one digest.
  struct Calls {
    char const* className;  // operation name of a failed allocation
    uint32_t (*allocate)(SVC_HANDLE* handle);
    uint32_t (*release)(SVC_HANDLE handle);
    uint32_t (*reset)(SVC_HANDLE handle);
    uint32_t (*update)(SVC_HANDLE handle, void const* data, uint32_t length);
    uint32_t (*finalize)(SVC_HANDLE handle, char* text);
  };

  // Allocates the context; a failure raises from the constructor.
  KDigest(Calls const& calls, char const* name);
  // Releases the context; a failure is traced, since it cannot be raised here.
  ~KDigest() override;

 private:
  Calls const& m_calls;
  SVC_HANDLE m_digest;
  KQword m_offset;
};

}  // namespace KB
