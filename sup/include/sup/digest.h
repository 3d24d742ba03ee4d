// SHA-1 digest contexts and the keyed signatures built on them (pack archives sign with these).
#pragma once

#include "sup/base.h"
#include "sup/handle.h"

enum : uint32_t {
  SVC_SHA1_TEXT_BYTES = 41,  // 40 hex digits and the terminator
  SVC_SIGNATURE_BYTES = 41,  // a signature is the digest text, terminator included
};

SUP_STATUS SvcSha1Allocate(SVC_HANDLE* handle);
SUP_STATUS SvcSha1Release(SVC_HANDLE handle);
SUP_STATUS SvcSha1Reset(SVC_HANDLE handle);
SUP_STATUS SvcSha1Update(SVC_HANDLE handle, const void* data, uint32_t length);
// Writes the digest as lower-case hex into `text` (SVC_SHA1_TEXT_BYTES). The context is not
// reset: further updates continue from the padded message.
SUP_STATUS SvcSha1Finalize(SVC_HANDLE handle, char* text);

// A signature is the SHA-1 of the key bytes followed by the data; the verifier needs the same
// key. A context serves one signature: allocate, initialise, feed, finalise, release.
SUP_STATUS SvcSignAllocate(SVC_HANDLE* handle);
SUP_STATUS SvcSignRelease(SVC_HANDLE handle);
SUP_STATUS SvcSignInitializeForSigning(SVC_HANDLE handle, uint32_t keyLength, const void* key);
SUP_STATUS SvcSignInitializeForVerification(SVC_HANDLE handle, uint32_t keyLength, const void* key);
SUP_STATUS SvcSignDigest(SVC_HANDLE handle, uint32_t length, const void* data);
// `signature` holds SVC_SIGNATURE_BYTES; `length` is set to SVC_SIGNATURE_BYTES.
SUP_STATUS SvcSignFinalizeSigning(SVC_HANDLE handle, uint32_t* length, char* signature);
SUP_STATUS SvcSignFinalizeVerification(SVC_HANDLE handle, uint32_t length, const char* signature);
