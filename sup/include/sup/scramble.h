// Text scramblers: short texts such as passwords and passphrases turned into a scrambled form
// and back, in place for values kept in profiles, or as capital letters for values carried in
// catalog requests. The constants are part of the storage formats and the same in every
// process; the scrambling hides, it does not protect.
#pragma once

#include "sup/base.h"

// Scrambles the text in place up to its terminating 0. No byte of UTF-8 text scrambles to 0,
// so a scrambled UTF-8 text keeps its length. 36 for a null text.
SUP_STATUS SvcEncrypt(char* text);
// Undoes SvcEncrypt in place, up to the first 0 byte. 36 for a null text.
SUP_STATUS SvcDecrypt(char* text);

// Writes each scrambled byte of the text as two letters 'A' to 'P' (high half first) while
// more than 2 bytes of the output size remain, then the terminator: n bytes need 2n + 1.
// 36 for a null pointer or a size of 0.
SUP_STATUS SvcEncrypt2(char* output, const char* text, uint32_t size);
// Undoes SvcEncrypt2: pairs are read up to the end of the letters, a lone last letter, a
// letter outside 'A' to 'P' or until fewer than 2 bytes of the output size remain; the output
// is always terminated. 36 for a null pointer or a size of 0.
SUP_STATUS SvcDecrypt2(char* output, const char* letters, uint32_t size);
