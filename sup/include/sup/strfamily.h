// The operations that every string family offers under its own prefix. The families share
// names, argument order and the meaning of lengths and limits; they differ only in the unit
// (U), the units of a character and its display width.
//
// Limits of ncpy, ncat and incmp count units; len, ncmp, index, del and scpy count
// characters. Character-value arguments use the low unit of c. cmp results are -1, 0 or 1;
// cspn gives an offset in units or -1. Letter classes and case are ASCII only. Copies made
// by dup are tagged heap blocks that any family's free releases.
#pragma once

#include "sup/base.h"

#define SUP_DECLARE_STRING_FAMILY(P, U)                                    \
  SUP_EXPORT U* P##next(const U* p);                                       \
  SUP_EXPORT uint32_t P##chrsize(const U* p);                              \
  SUP_EXPORT uint32_t P##chrlen(const U* p);                               \
  SUP_EXPORT uint32_t P##chrdsp(const U* p);                               \
  SUP_EXPORT uint32_t P##len(const U* s);                                  \
  SUP_EXPORT uint32_t P##dsplen(const U* s);                               \
  SUP_EXPORT uint32_t P##size(const U* s);                                 \
  SUP_EXPORT uint32_t P##bytes(const U* s);                                \
  SUP_EXPORT uint32_t P##bytesz(const U* s);                               \
  SUP_EXPORT U* P##cpy(U* dst, const U* src);                              \
  SUP_EXPORT U* P##ncpy(U* dst, const U* src, uint32_t n);                 \
  SUP_EXPORT U* P##scpy(U* dst, const U* src, uint32_t n);                 \
  SUP_EXPORT U* P##cat(U* dst, const U* src);                              \
  SUP_EXPORT U* P##ncat(U* dst, const U* src, uint32_t n);                 \
  SUP_EXPORT int32_t P##cmp(const U* a, const U* b);                       \
  SUP_EXPORT int32_t P##icmp(const U* a, const U* b);                      \
  SUP_EXPORT int32_t P##ncmp(const U* a, const U* b, uint32_t n);          \
  SUP_EXPORT int32_t P##incmp(const U* a, const U* b, uint32_t n);         \
  SUP_EXPORT U* P##chr(const U* s, uint32_t c);                            \
  SUP_EXPORT int32_t P##cspn(const U* s, const U* set);                    \
  SUP_EXPORT U* P##str(const U* s, const U* sub);                          \
  SUP_EXPORT U* P##istr(const U* s, const U* sub);                         \
  SUP_EXPORT uint32_t P##isalpha(uint32_t c);                              \
  SUP_EXPORT uint32_t P##islower(uint32_t c);                              \
  SUP_EXPORT uint32_t P##isupper(uint32_t c);                              \
  SUP_EXPORT uint32_t P##isdigit(uint32_t c);                              \
  SUP_EXPORT uint32_t P##isxdigit(uint32_t c);                             \
  SUP_EXPORT uint32_t P##toupper(uint32_t c);                              \
  SUP_EXPORT uint32_t P##tolower(uint32_t c);                              \
  SUP_EXPORT U* P##upr(U* s);                                              \
  SUP_EXPORT U* P##lwr(U* s);                                              \
  SUP_EXPORT U* Dbg_##P##dup(const char* file, uint32_t line, const U* s); \
  SUP_EXPORT U* Rel_##P##dup(const U* s);                                  \
  SUP_EXPORT uint32_t P##free(void* p);                                    \
  SUP_EXPORT U* P##index(const U* s, uint32_t n);                          \
  SUP_EXPORT U* P##ins(U* dst, const U* src);                              \
  SUP_EXPORT U* P##del(U* s, uint32_t n)
