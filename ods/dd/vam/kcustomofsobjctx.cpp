// The custom connector's context: its task's macros.
#include "kcustomofsobjctx.h"

#include <string>

#include "dtb/records.h"
#include "ods/classdrv.h"
#include "sup/status.h"
#include "vam_int.h"

namespace vam {

namespace {

constexpr char kSource[] = "ods/dd/vam/kcustomofsobjctx";
constexpr char kMethod[] = "KCustomOfsObjCtx::KCustomOfsObjCtx";

}  // namespace

KCustomOfsObjCtx::KCustomOfsObjCtx(KClientCtx* client, KSysObjImp* object, _tagODSTSK const* task,
                                   char const* name)
    : KSysObjCtx(client, object, task, name),
      m_macros(std::make_unique<KB::KMacroManager>(nullptr, "KMacroManager")) {
  if (task == nullptr) return;
  char taskName[DTB_OBJECT_NAME_BYTES + 1] = {};
  uint32_t status = OdsClsGetTaskName(task, sizeof taskName, taskName);
  if (status != SVC_OK) Raise(kTraceCritical, status, __LINE__, kSource, kMethod);
  uint32_t taskClass = 0;
  SVC_HANDLE view = 0;
  status = OdsClsGetTaskJob(task, &taskClass, &view);
  if (status != SVC_OK) Raise(kTraceCritical, status, __LINE__, kSource, kMethod);
  m_macros->DefineMacro(KB::KString("taskName"), KB::KString(taskName));
  m_macros->DefineMacro(KB::KString("taskClassId"), KB::KString(std::to_string(taskClass)));
}

KCustomOfsObjCtx::~KCustomOfsObjCtx() = default;

}  // namespace vam
