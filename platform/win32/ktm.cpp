// The stand-in's kernel transactions: a record per handle in the world, committed at most once.
#include "w32sim/ktm.h"

#include "w32sim/world.h"
#include "w32sim_int.h"

namespace {

using namespace w32sim;

// A fault armed to fail without an error leaves the last error 0.
void SetFailure(DWORD error) {
  SetLastError(error == W32SIM_FAIL_WITHOUT_ERROR ? ERROR_SUCCESS : error);
}

// Creation reports failure as INVALID_HANDLE_VALUE, not null, so it needs its own helper beside
// Fail.
HANDLE FailCreate(DWORD error) {
  SetFailure(error);
  return INVALID_HANDLE_VALUE;
}

BOOL Fail(DWORD error) {
  SetFailure(error);
  return FALSE;
}

}  // namespace

HANDLE CreateTransaction(SECURITY_ATTRIBUTES*, GUID* unitOfWork, DWORD options, DWORD, DWORD, DWORD,
                         LPWSTR description) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  // A nonzero result from EnterCall ends the call before the arguments are checked or a record is
  // made.
  if (const DWORD error = EnterCall("CreateTransaction")) return FailCreate(error);
  if (unitOfWork != nullptr || options != 0) return FailCreate(ERROR_INVALID_PARAMETER);
  // The handle is the address of a one-byte allocation. The record owns that byte, so no other
  // live transaction can have the same handle.
  auto handle = std::make_unique<char>();
  const void* made = handle.get();
  World::Transaction& transaction = world.transactions[made];
  // Moving the pointer leaves the byte where it is, so the key taken above still matches.
  transaction.handle = std::move(handle);
  if (description != nullptr) transaction.description = description;
  SetLastError(ERROR_SUCCESS);
  return const_cast<void*>(made);
}

BOOL CommitTransaction(HANDLE transaction) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (const DWORD error = EnterCall("CommitTransaction")) return Fail(error);
  // The handle is only looked up as a key and never dereferenced, so a null or stale value ends in
  // ERROR_INVALID_HANDLE.
  const auto found = world.transactions.find(transaction);
  if (found == world.transactions.end()) return Fail(ERROR_INVALID_HANDLE);
  if (found->second.committed) return Fail(ERROR_TRANSACTION_ALREADY_COMMITTED);
  // The record stays after a commit, which is how a second commit is told from an unknown handle.
  found->second.committed = true;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Counts committed transactions too, since only CloseTransaction removes a record.
uint32_t W32SimOpenTransactionCount(void) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  return static_cast<uint32_t>(CurrentWorld().transactions.size());
}

namespace w32sim {

// Erasing the record also frees the byte behind the handle. Returns false when the handle is no
// transaction's. It takes the world lock itself, so a caller must not already hold it.
bool CloseTransaction(HANDLE handle) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  return CurrentWorld().transactions.erase(handle) != 0;
}

}  // namespace w32sim
