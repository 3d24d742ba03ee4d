// The portable link calls: each hands over to the OS layer's call of the same name.
#include "sup/link.h"

#include "sup/osd.h"

uint32_t SvcCreateDesktopLink(const char* program, const char* iconDirectory, const char* name,
                              const char* comment, uint32_t flags) {
  return OsdCreateDesktopLink(program, iconDirectory, name, comment, flags);
}

uint32_t SvcDeleteDesktopLink(const char* name, uint32_t flags) {
  return OsdDeleteDesktopLink(name, flags);
}

uint32_t SvcCreateStartupLink(const char* program, const char* iconDirectory, const char* name,
                              const char* comment, uint32_t flag) {
  return OsdCreateStartupLink(program, iconDirectory, name, comment, flag);
}

uint32_t SvcDeleteStartupLink(const char* program, const char* name, uint32_t flag) {
  return OsdDeleteStartupLink(program, name, flag);
}

uint32_t SvcDoesStartupLinkExist(const char* program, const char* name, uint32_t flag) {
  return OsdDoesStartupLinkExist(program, name, flag);
}

uint32_t SvcCreateProgramGroup(const char* group, uint32_t common) {
  return OsdCreateProgramGroup(group, common);
}

uint32_t SvcDeleteProgramGroup(const char* group, uint32_t common, uint32_t flags) {
  return OsdDeleteProgramGroup(group, common, flags);
}

uint32_t SvcCreateProgramGroupItem(const char* group, const char* target, const char* item,
                                   const char* workingDirectory, uint32_t common) {
  return OsdCreateProgramGroupItem(group, target, item, workingDirectory, common);
}

uint32_t SvcDeleteProgramGroupItem(const char* group, const char* item, uint32_t common) {
  return OsdDeleteProgramGroupItem(group, item, common);
}
