// Which object context each object implementation class makes for a task: one table, so that
// every object's context creation names its class and gets the context of its family.
#pragma once

#include <memory>

#include "ksysobjctx.h"
#include "sup++/kstring.h"
#include "sup++/win/kwinutil.h"

namespace vam {

// A new context of the class's family for the object (trace name the context's class name),
// not yet stored: the caller hands it to the client context. The instance id binds the writer
// families' contexts and is not used by the others. A class the table does not know:
// CRITICAL/36; a failing construction passes its error on.
std::unique_ptr<KSysObjCtx> MakeObjectCtx(KB::KString const& objectClass, KClientCtx* client,
                                          KSysObjImp* object,
                                          KB::KWinUtil::KWinGuid const& instanceId,
                                          _tagODSTSK const* task);

}  // namespace vam
