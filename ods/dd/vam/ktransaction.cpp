// The object context's kernel transaction.
#include "ktransaction.h"

#include <string>

#include "sup++/kerror.h"
#include "sup/status.h"
#include "vam_int.h"
#include "w32sim/file.h"
#include "w32sim/ktm.h"

namespace vam {

namespace {

constexpr char kSource[] = "ods/dd/vam/ktransaction";
constexpr char kHandleMethod[] = "KTransaction::operator void *const ";

#if KR_VAM_VSS == 51
// The line the refusal names, as the older build has always reported it.
constexpr unsigned kNoTransactionLine = 64;
#else
// The failed call's last error, of the system's kind; a failure that left none is 122.
[[noreturn]] void RaiseLastError(DWORD error, unsigned line, char const* method) {
  if (error == ERROR_SUCCESS) Raise(kTraceCritical, kStatusOtherFailure, line, kSource, method);
  RaiseOfType(kTraceCritical, error, KB::KErrorBase::WIN32_ERROR, line, kSource, method);
}
#endif

}  // namespace

#if KR_VAM_VSS == 51

KTransaction::operator HANDLE() {
  if (Exists() || IsWinpe()) return m_handle;
  Raise(kTraceCritical, SVC_NOT_SUPPORTED, kNoTransactionLine, kSource, kHandleMethod);
}

void KTransaction::Commit() {}

#else

KTransaction::~KTransaction() {
  if (Exists()) CloseHandle(m_handle);
}

KTransaction::operator HANDLE() {
  if (Exists() || IsWinpe()) return m_handle;
  std::u16string description(kDescription);
#if KR_VAM_VSS == 52
  auto* const create =
      m_imports.Get<decltype(CreateTransaction)>(0, __LINE__, kSource, kHandleMethod);
#else
  auto* const create = &CreateTransaction;
#endif
  const HANDLE made = create(nullptr, nullptr, 0, 0, 0, 0, description.data());
  if (made == INVALID_HANDLE_VALUE) RaiseLastError(GetLastError(), __LINE__, kHandleMethod);
  m_handle = made;
  return m_handle;
}

void KTransaction::Commit() {
  constexpr char kMethod[] = "KTransaction::Commit";
  if (!Exists()) return;
#if KR_VAM_VSS == 52
  auto* const commit = m_imports.Get<decltype(CommitTransaction)>(1, __LINE__, kSource, kMethod);
#else
  auto* const commit = &CommitTransaction;
#endif
  if (commit(m_handle)) return;
  const DWORD error = GetLastError();
  if (error != ERROR_TRANSACTION_ALREADY_COMMITTED) RaiseLastError(error, __LINE__, kMethod);
  // A second commit: traced as any failure, then dropped.
  try {
    RaiseLastError(error, __LINE__, kMethod);
  } catch (KB::KError const&) {
  }
}

#endif

}  // namespace vam
