// The Linux form of the global object: the common part does all the work.
#include "sup++/kglobalbase.h"

namespace KB {

KGlobal* CreateGlobal() {
  return new KGlobal();
}

KGlobal::KGlobal() : KGlobalBase("KGlobal") {}

KGlobal::~KGlobal() {
  ReleaseEventHandler();
}

void KGlobal::Initialize() {
  KGlobalBase::Initialize();
}

}  // namespace KB
