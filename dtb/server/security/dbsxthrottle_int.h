// The cost of a guess at a password falls on the guesser, not on the catalog: password digests
// run a bounded number at a time, and repeated failures from one address or for one user wait
// longer and longer before they are answered. Failures never lock an account.
#pragma once

#include <cstdint>

#include "sup/base.h"

enum : uint32_t {
  DTB_LOGIN_FREE_FAILURES = 5,  // failures answered at once, per address and per user
  DTB_LOGIN_FIRST_WAIT_MS = 1000,
  DTB_LOGIN_LAST_WAIT_MS = 30000,
  // A key without a failure for this long starts again from none.
  DTB_LOGIN_FAILURE_MEMORY_MS = 15 * 60 * 1000,
  // The longest a digest waits for a slot before its login is answered 52.
  DTB_DIGEST_SLOT_WAIT_MS = 30000,
};

// The wait of the failure that brings a key's count to `failures`: none for the first five,
// then 1 s doubling to 30 s.
uint32_t PrvLoginFailureWaitMs(uint32_t failures);

// The keys a login's failures count against: the peer's address as the socket reports it
// (none for an in-process connection) and the user's name, case folded.
struct DTB_LOGIN_KEYS {
  bool hasAddress;
  uint8_t address[32];
  uint8_t user[32];
};
void PrvGetLoginKeys(SVC_HANDLE connection, const char* name, DTB_LOGIN_KEYS* keys);
// Counts a failed login against both keys and gives the wait before it is answered: that of
// the larger count.
uint32_t PrvNoteLoginFailure(const DTB_LOGIN_KEYS& keys);
// A login that stood forgets the failures of both keys.
void PrvNoteLoginSuccess(const DTB_LOGIN_KEYS& keys);

// One of the catalog's digest slots, held for a scope; waits at most DTB_DIGEST_SLOT_WAIT_MS
// for a free one. status() is 0 or why no slot was had (52 when none came free in time).
class PrvDigestSlot {
 public:
  PrvDigestSlot();
  ~PrvDigestSlot();
  PrvDigestSlot(const PrvDigestSlot&) = delete;
  PrvDigestSlot& operator=(const PrvDigestSlot&) = delete;
  uint32_t status() const { return status_; }

 private:
  uint32_t status_;
};
