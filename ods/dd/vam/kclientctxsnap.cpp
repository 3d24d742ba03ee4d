// The snapshot set of a backup task: started while the service has none in progress, each
// selected volume added while the service has room, the writers prepared and the set taken,
// then where each snapped volume can be read; and the backup's completion.
//
// The retries wait in one-second steps of the kernel clock, checking cancellation at each.
#include <cstring>

#include "kclientctx.h"
#include "kglobal.h"
#include "kvsstext.h"
#include "sup++/kglobalapi.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "vam_int.h"

namespace vam {

namespace {

constexpr char kSource[] = "ods/dd/vam/kclientctx";
// Each retry loop: this many passes of a second, an attempt on every kAttemptEvery-th.
constexpr uint32_t kRetryPasses = 300;
// Of the 300 passes, 5 are attempts and 295 are waits, so a service that stays busy is given up
// after a little under five minutes. The last attempt is on pass 240, and the 59 waits after it
// only delay the failure.
constexpr uint32_t kAttemptEvery = 60;
constexpr uint32_t kPassMs = 1000;

// A GUID has no padding bytes, so comparing the raw memory is an exact equality test.
bool SameId(GUID const& a, GUID const& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The snapshot's properties, given back through the context however the walk ends.
struct HeldProperties {
  explicit HeldProperties(KClientCtx const& context) : owner(context) {}
  ~HeldProperties() { Free(); }
  // Two copies with the flag set would free the same property strings twice.
  HeldProperties(HeldProperties const&) = delete;
  HeldProperties& operator=(HeldProperties const&) = delete;
  void Free() {
    // Only a filled entry is given back: before a successful fetch the structure holds nothing but
    // its zeroed start. Clearing the flag afterwards makes a second Free, such as the
    // destructor's, do nothing.
    if (filled) owner.FreeProperties(&prop.Obj.Snap);
    filled = false;
  }
  KClientCtx const& owner;
  VSS_OBJECT_PROP prop{};
  bool filled = false;
};

// The result is raised as a COM error, so that a handler can tell an HRESULT from a status of the
// system with the same number.
[[noreturn]] void RaiseResult(uint32_t traceClass, HRESULT result, unsigned line,
                              char const* method) {
  RaiseOfType(traceClass, static_cast<uint32_t>(result), KB::KErrorBase::COM_ERROR, line, kSource,
              method);
}

}  // namespace

// A backup runs all the steps of the set, a restore needs no snapshot and returns at once, and any
// other kind, a listing included, is refused as a bad argument.
void KClientCtx::CreateSnapshot() {
  static constexpr char kMethod[] = "KClientCtx::CreateSnapshot";
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  switch (m_kind) {
    case kContextBackup:
      CreateBackupSnapset();
      return;
    case kContextRestore:
      return;
    default:
      Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kSource, kMethod);
  }
}

void KClientCtx::CreateBackupSnapset() {
  // CreateSnapshot already holds this lock when it calls here, which works because the lock is
  // recursive. It stays held through the retries' waits.
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  struct Step {
    void (KClientCtx::*run)();
    char const* failure;
  };
  // The order matters: volumes can only be added to a started set, the writers must be prepared
  // before the set is taken, and the devices can be queried only once it exists. The first step
  // that fails stops the rest.
  static constexpr Step kSteps[] = {
      {&KClientCtx::StartSnapshotSet, "Failed ot start snapshot set"},
      {&KClientCtx::AddVolumesToSnapSet, "Failed to add volumes to snap set"},
      {&KClientCtx::PrepareForBackup, "Failed to prepare for backup"},
      {&KClientCtx::DoSnapshotSet, "Failed to do snap set"},
      {&KClientCtx::SaveSnapInformation, "Failed to do save snap info"},
  };
  try {
    for (Step const& step : kSteps) {
      try {
        (this->*step.run)();
      } catch (KB::KError const&) {
        // The inner handler names the step and the outer one adds the error's summary. Both
        // rethrow the same error, so the caller still sees its original type and code.
        Msg(kTraceCritical, "KClientCtx %s", step.failure);
        throw;
      }
    }
    Msg(kTraceVamSnap, "KClientCtx Successfully created backup snapset ");
  } catch (KB::KError const& error) {
    Msg(kTraceCritical, "KClientCtx Failed to create backup snapset %s",
        static_cast<char const*>(error.GetSummary()));
    throw;
  }
}

// The attempt runs on passes 0, 60, 120, 180 and 240; between them a second passes at a time,
// cancellation checked each. An answer other than `busy` ends the loop: success returns, a
// failure is raised; after the last pass `busy` is.
template <typename Attempt>
void KClientCtx::RetryWhileBusy(HRESULT busy, uint32_t traceClass, char const* method,
                                char const* waiting, Attempt attempt) {
  for (uint32_t pass = 0; pass < kRetryPasses; ++pass) {
    if (pass % kAttemptEvery != 0) {
      // Checked before each one-second delay, so a cancelled task leaves the loop by exception
      // within about a second instead of waiting for the next attempt.
      CheckCancel();
      SUP_IGNORE_STATUS(SvcDelay(kPassMs));
      continue;
    }
    const HRESULT result = attempt();
    // Any non-negative HRESULT counts as success, not just S_OK.
    if (result >= 0) return;
    if (result != busy) RaiseResult(traceClass, result, __LINE__, method);
    Msg(kTraceVamSnap, "KClientCtx %s", waiting);
  }
  // Reached only when all five attempts were answered with the busy result.
  RaiseResult(traceClass, busy, __LINE__, method);
}

void KClientCtx::StartSnapshotSet() {
  static constexpr char kMethod[] = "KClientCtx::StartSnapshotSet";
  IVssBackupComponents* const components = Components(kMethod);
  RetryWhileBusy(VSS_E_SNAPSHOT_SET_IN_PROGRESS, kTraceCritical, kMethod,
                 "A snapshot set is in progress, trying again", [&] {
                   GUID set{};
                   const HRESULT result = components->StartSnapshotSet(&set);
                   // The id is kept only from a successful start. SaveSnapInformation later uses
                   // it to tell this set's snapshots from others, so it must be stored before that
                   // step.
                   if (result >= 0) m_snapshotSetId = set;
                   return result;
                 });
}

void KClientCtx::AddVolumesToSnapSet() {
  // The walk goes over a copy, so a change to the member during the long retries cannot invalidate
  // the iteration. An empty selection adds nothing and is no failure here.
  const std::vector<KB::KVolume> volumes = m_selectedVolumes;
  for (KB::KVolume const& volume : volumes) AddVolumeToSnapSet(volume);
}

void KClientCtx::AddVolumeToSnapSet(KB::KVolume const& volume) {
  static constexpr char kMethod[] = "KClientCtx::AddVolumeToSnapSet";
  IVssBackupComponents* const components = Components(kMethod);
  // The service wants the volume's GUID path with its closing backslash. The string is built once
  // outside the lambda, so its buffer stays valid for every attempt, and it is not const because
  // the interface takes a writable pointer.
  std::u16string path = WideOf(AppendSep(volume.GetGuidPath()));
  RetryWhileBusy(VSS_E_MAXIMUM_NUMBER_OF_SNAPSHOTS_REACHED, kTraceVamExc, kMethod,
                 "The maximum number of snapshots is reached, trying again", [&] {
                   // The zero GUID passed as provider leaves the choice of provider to the
                   // service. The new snapshot's id is dropped, since the snapshots are found
                   // again by their set id.
                   GUID snapshot{};
                   return components->AddToSnapshotSet(reinterpret_cast<VSS_PWSZ>(path.data()),
                                                       GUID{}, &snapshot);
                 });
}

void KClientCtx::PrepareForBackup() {
  static constexpr char kMethod[] = "KClientCtx::PrepareForBackup";
  IVssBackupComponents* const components = Components(kMethod);
  RunAsync("PrepareForBackup", kMethod,
           [components](IVssAsync** async) { return components->PrepareForBackup(async); });
  // As in the restore steps, the number is the mask of writer states that count as failed after
  // this step. The asynchronous call can succeed while a single writer has failed, so the states
  // are checked separately.
  CheckWriterStatus(kMethod, 0x80);
}

void KClientCtx::DoSnapshotSet() {
  static constexpr char kMethod[] = "KClientCtx::DoSnapshotSet";
  try {
    IVssBackupComponents* const components = Components(kMethod);
    RunAsync("DoSnapshotSet", kMethod,
             [components](IVssAsync** async) { return components->DoSnapshotSet(async); });
    // This mask covers four state bits, 0x100 to 0x800, where the preparation checks a single one.
    CheckWriterStatus(kMethod, 0xF00);
  } catch (KB::KError const& error) {
    Msg(kTraceCritical, "KClientCtx Failed to perform snapshot %s",
        static_cast<char const*>(error.GetSummary()));
    throw;
  }
}

void KClientCtx::SaveSnapInformation() {
  static constexpr char kMethod[] = "KClientCtx::SaveSnapInformation";
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  IVssEnumObject* found = nullptr;
  const HRESULT queried =
      Components(kMethod)->Query(GUID{}, VSS_OBJECT_NONE, VSS_OBJECT_SNAPSHOT, &found);
  const Held<IVssEnumObject> held{found};
  if (queried < 0) RaiseResult(kTraceCritical, queried, __LINE__, kMethod);
  KB::KGlobal* const global = SvcGetGlobal();
  for (;;) {
    // A new holder for each pass, so the strings of the previous snapshot are freed before the
    // next fetch, also when the pass ends by continue, return or exception.
    HeldProperties entry(*this);
    ULONG fetched = 0;
    const HRESULT next = found->Next(1, &entry.prop, &fetched);
    if (next < 0) RaiseResult(kTraceCritical, next, __LINE__, kMethod);
    // The end of the list is a success code with nothing fetched, so the count decides and not the
    // result. The holder is still unfilled and frees nothing.
    if (fetched == 0) return;
    entry.filled = true;
    VSS_SNAPSHOT_PROP const& snap = entry.prop.Obj.Snap;
    if (!SameId(snap.m_SnapshotSetId, m_snapshotSetId)) continue;
    const KB::KString device(
        reinterpret_cast<unsigned short const*>(snap.m_pwszSnapshotDeviceObject));
    const KB::KVolume volume(
        KB::KString(reinterpret_cast<unsigned short const*>(snap.m_pwszOriginalVolumeName)));
    // BackupComplete looks at this collection's count to decide whether the service has to be told
    // at all.
    m_snapshots.Add(volume, device);
    KB::KString label = volume.GetLabel();
    if (label.IsEmpty()) label = "NO LABEL";
    Msg(kTraceVamSnap, "KClientCtx Snapped volume %s %s", static_cast<char const*>(label),
        static_cast<char const*>(volume.GetGuidPath()));
    Msg(kTraceVamSnap, "KClientCtx  Mounted at:");
    // The mount paths are loaded before their count is read for the log.
    volume.LoadMountPaths();
    for (unsigned long i = 0; i < volume.GetMountPathCount(); ++i) {
      Msg(kTraceVamSnap, "KClientCtx    %s",
          static_cast<char const*>(volume.GetMountPath(i).first));
    }
    Msg(kTraceVamSnap, "KClientCtx  Snapped path: %s", static_cast<char const*>(device));
    // Without the global object only this registration is skipped; the snapshot is already
    // recorded in the context.
    if (global != nullptr) global->RegisterVolumeSnapshot(this, device, volume);
  }
}

void KClientCtx::BackupComplete() {
  static constexpr char kMethod[] = "KClientCtx::BackupComplete";
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  // With no snapshot recorded, for instance when the set failed before its last step, there is no
  // backup to complete and the service is not called.
  if (m_snapshots.GetCount() == 0) return;
  IVssBackupComponents* const components = Components(kMethod);
  RunAsync("BackupComplete", kMethod,
           [components](IVssAsync** async) { return components->BackupComplete(async); });
}

}  // namespace vam
