// The domain directory's object: a writer's object whose restore is possible only while Windows
// runs in directory-services restore mode. Outside that mode its restore begin asks the operator
// through a catalog alert, waits for an answer for at most half an hour, and refuses the restore
// whatever the answer, so nothing of the live directory is overwritten.
#pragma once

#include <cstdint>

#include "dtb/alert.h"
#include "kvssobjimp.h"
#include "sup/base.h"

namespace vam {

enum : uint32_t {
  // The restore of the domain directory needs directory-services restore mode.
  kStatusDirectoryRestoreRefused = 3128,
  // The catalog's answer while an alert has no reply yet.
  kStatusAlertNoReply = 1039,
  // The refusal's alert: an error that expects a reply, with a continue button.
  kDirectoryAlertFlags = DTB_ALERT_EXPECTS_REPLY | DTB_ALERT_ERROR | DTB_ALERT_CONTINUE,
  // The operator is asked this often, this far apart on the kernel's clock.
  kDirectoryAlertPolls = 1800,
  kDirectoryAlertPollMs = 1000,
  // The directory is restored before the objects of the default sequence.
  kDirectorySequence = 7500,
  // The directories' files go back to their own paths, opened in this mode.
  kDirectoryRestoreInPlace = 0,
  kDirectoryRestoreOpenMode = 1,
};

// Test point (sup/fault.h) probed before each wait between two polls, with the milliseconds left
// of it on the kernel's clock: a probe that answers 1 has moved the clock on itself, 0 leaves the
// wait to the clock and the client context's cancel.
constexpr char kDirectoryAlertWaitPoint[] = "vam directory alert wait";

// The catalog calls of the operator's alert; tests give their own.
struct DirectoryAlertCalls {
  uint32_t (*raise)(SVC_HANDLE view, _tagDTBALERT_RQU const* record, SVC_HANDLE* alert);
  uint32_t (*reply)(SVC_HANDLE view, SVC_HANDLE alert, DTBALERT_RPL* reply);
  uint32_t (*cancel)(SVC_HANDLE view, SVC_HANDLE alert);
};
// Null puts the catalog's back.
void SetDirectoryAlertCalls(DirectoryAlertCalls const* calls);

class KAcdObjImp : public KVssObjImp {
 public:
  KAcdObjImp(KManager* manager, KSysCntImp* parent, KB::KString const& name,
             KB::KWinUtil::KWinGuid const& writerId, char const* traceName = "KAcdObjImp");
  // Of its table entry, as the class factory makes it.
  KAcdObjImp(KManager* manager, KSysCntImp* parent, ObjectEntry const& entry,
             KB::KString const& name);
  ~KAcdObjImp() override;

  uint32_t GetSequence() const override;
  // In place with open mode 1, whatever the caller asked.
  void RestoreFiles(KSysObjCtx* context, uint32_t alternate, uint32_t openMode) override;
  // The base's checks first; then, outside directory-services restore mode with the writer
  // present, the operator is told and the restore refused (CRITICAL/3128); the edition that
  // asks nobody refuses at once (VAM_EXC/3128).
  void RestoreBegin(KSysObjCtx* context) override;

 protected:
  // The refusal alone: nothing in restore mode or without a bound writer.
  void CheckRestoreMode(KSysObjCtx* context);

 private:
  // Raises the alert, waits for its answer and withdraws it; always throws.
  [[noreturn]] void AskOperator(KSysObjCtx* context);
};

}  // namespace vam
