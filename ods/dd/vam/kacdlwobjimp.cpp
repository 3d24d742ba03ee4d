// The lightweight directory's object: the components it hands to the client context, and its
// restore with the instance's service stopped.
#include "kacdlwobjimp.h"

#include "kacdobjimp.h"
#include "kclientctx.h"
#include "kvssobjctx.h"
#include "kwriter.h"
#include "sup/status.h"
#include "sup/svcctl.h"
#include "vam_int.h"

namespace vam {

namespace {

constexpr char kSource[] = "ods/dd/vam/kacdlwobjimp";
constexpr char kRestoreFiles[] = "KAcdLwObjImp::RestoreFiles";
// The service runs on this machine.
constexpr char kLocalMachine[] = "";

}  // namespace

KAcdLwObjImp::KAcdLwObjImp(KManager* manager, KSysCntImp* parent, KB::KString const& name,
                           KB::KWinUtil::KWinGuid const& writerId, char const* traceName)
    : KVssObjImp(manager, parent, name, writerId, traceName) {}

KAcdLwObjImp::KAcdLwObjImp(KManager* manager, KSysCntImp* parent, ObjectEntry const& entry,
                           KB::KString const& name)
    : KVssObjImp(manager, parent, entry, name, "KAcdLwObjImp") {}

KAcdLwObjImp::~KAcdLwObjImp() = default;

void KAcdLwObjImp::AddComponent(KSysObjCtx* context, KComponentRef const& component) {
  KWriter const* writer = WriterOf(context, "KAcdLwObjImp::AddComponent");
  KClientCtx* client = context->GetClientCtx();
  // Checked before either the client or the context is given anything, so outside a backup both
  // stay as they were.
  if (client->GetKind() != kContextBackup) return;
  client->AddComponent(writer, component);
  // One call per file, not per volume: three files on one volume pass that volume three times, and
  // a component without files passes none.
  for (auto const& descriptor : component->GetFiles()) {
    context->AddSelectedVolume(descriptor->GetVolume());
  }
}

void KAcdLwObjImp::RestoreFiles(KSysObjCtx* context, uint32_t alternate, uint32_t openMode) {
  KWriter const* writer = VssContext(context, kRestoreFiles)->GetWriter();
  // This branch hands on the caller's alternate and openMode unchanged, and returns before the
  // service name is read.
  if (writer == nullptr || IsWinpe()) {
    KSysObjImp::RestoreFiles(context, alternate, openMode);
    return;
  }
  char const* service = static_cast<char const*>(writer->GetServiceName());
  const uint32_t stopped = SvcStopService(kLocalMachine, service);
  // Raise throws, so no file is written while the service may still hold the old ones open.
  if (stopped != SVC_OK) Raise(kTraceCritical, stopped, __LINE__, kSource, kRestoreFiles);
  // The caller's two values are dropped here: alternate 2 with openMode 0 still restores with 0
  // and 1, constants shared with the domain directory's object.
  KSysObjImp::RestoreFiles(context, kDirectoryRestoreInPlace, kDirectoryRestoreOpenMode);
  // Commit has to precede the start, or the service could open its files before the restored
  // contents take effect.
  context->GetTransaction().Commit();
  const uint32_t started = SvcStartService(kLocalMachine, service);
  // The files are already committed by now, so this error reports a service that is down and
  // undoes nothing of the restore.
  if (started != SVC_OK) Raise(kTraceCritical, started, __LINE__, kSource, kRestoreFiles);
}

}  // namespace vam
