// The file tape drive as a module of its own (libkrlindcsfile.so), for tests that start a
// kernel from an install tree: the load entry takes the media folder from KR_TEST_TAPE_FOLDER
// and registers the drive's descriptor; the kernel makes it findable. Never installed.
#include <cstdlib>

#include "memdrive.h"
#include "sup/module.h"
#include "sup/status.h"

SUP_EXPORT uint32_t _ModuleLoad(void) {
  const char* folder = std::getenv("KR_TEST_TAPE_FOLDER");
  if (folder == nullptr || *folder == '\0') return SVC_BAD_ARGUMENT;
  memdrive::SetFileFolder(folder);
  return SvcRegisterModule(memdrive::FileDriveModule());
}

SUP_EXPORT uint32_t _ModuleUnload(void) {
  const uint32_t status = SvcDeregisterModule(memdrive::FileDriveModule());
  memdrive::FreeFiles();
  return status;
}
