// Single-key DES on 8-byte blocks, one block at a time, and a padded multi-block form.
#pragma once

#include "sup/base.h"

enum : uint32_t { SVC_DES_BLOCK_BYTES = 8 };

// The 16 round keys of one DES key, 48 bits each in the low bits of a word.
struct SVC_DES_KEY_SCHEDULE {
  uint64_t roundKey[16];
};

SUP_EXPORT void _des_expand_key(const uint8_t* key, SVC_DES_KEY_SCHEDULE* schedule);
// One block; `encrypt` 1 enciphers, 0 deciphers. `input` and `output` may be the same block.
SUP_EXPORT void _des_crypt(const uint8_t* input, uint8_t* output,
                           const SVC_DES_KEY_SCHEDULE* schedule, uint32_t encrypt);

// One block with the 8-byte `key`; the key schedule is built for the call and wiped after it.
SUP_EXPORT void SvcEncryptDes(const uint8_t* key, const uint8_t* input, uint8_t* output);
SUP_EXPORT void SvcDecryptDes(const uint8_t* key, const uint8_t* input, uint8_t* output);

// Pads `length` bytes of `source` with `padByte` to the next multiple of 8 (always 1 to 8 pad
// bytes) and enciphers each block into a new buffer (tag "Sup: Encrypted DES buffer") that the
// caller frees with SvcReleaseMemory. On failure `*buffer` is null and `*outLength` 0.
SUP_STATUS SvcEncryptDesEx(const uint8_t* key, uint32_t length, const void* source, uint8_t padByte,
                           uint32_t* outLength, void** buffer);
