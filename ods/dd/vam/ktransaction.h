// One kernel transaction of an object context: made when a restore first asks for its handle,
// outside the recovery environment only, committed once the object's files are back, closed
// with the wrapper. The build for the older interface has no kernel transactions: its handle
// stays the invalid one, which only the recovery environment may take.
#pragma once

#include "kimports.h"
#include "kvambuild.h"
#include "sup++/kbase.h"
#include "w32sim/system.h"
#include "w32sim/win32.h"

namespace vam {

// Belongs to one object context and the thread restoring its object; not synchronised.
class KTransaction : public KB::KBase {
 public:
  static constexpr char16_t kDescription[] = u"Recovery transaction";

  KTransaction() : KBase("CTransaction", true) {}
#if KR_VAM_VSS == 51
  ~KTransaction() override = default;
#else
  ~KTransaction() override;
#endif
  KTransaction(KTransaction const&) = delete;
  KTransaction& operator=(KTransaction const&) = delete;

  // The transaction for transacted file calls, made on first use; INVALID_HANDLE_VALUE (no
  // transaction) in the recovery environment. A failed create throws the system's error; the
  // older build, which cannot make one, throws 105 outside the recovery environment.
  operator HANDLE();
  // Nothing without a transaction. A transaction already committed is not a failure; any other
  // failure throws, one that left no error as 122. Always nothing in the older build.
  void Commit();
  bool Exists() const {
    return m_handle != INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE m_handle = INVALID_HANDLE_VALUE;
#if KR_VAM_VSS == 52
  // A 5.2 system has no kernel transactions: they are bound by name, and missing (105) there.
  KImports m_imports{u"ktmw32.dll", { "CreateTransaction", "CommitTransaction" }};
#endif
};

}  // namespace vam
