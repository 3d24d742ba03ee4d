// The descriptor a class-based module registers with the kernel.
#include "sup++/kmodule.h"

namespace KB {

KModule::KModule(KDriverBase* driver, unsigned int driverType, KString const& shortName,
                 unsigned int, KString const& description, KString const& notice1,
                 KString const& notice2, SVC_INSTANCE_ALLOCATOR allocateData,
                 SVC_INSTANCE_RELEASER releaseData)
    : m_shortName(shortName),
      m_description(description),
      m_notice1(notice1),
      m_notice2(notice2),
      m_descriptor{} {
  m_descriptor.driverType = driverType;
  m_descriptor.shortName = m_shortName;
  m_descriptor.description = m_description;
  m_descriptor.notice1 = m_notice1;
  m_descriptor.notice2 = m_notice2;
  m_descriptor.allocateInstance = allocateData;
  m_descriptor.releaseInstance = releaseData;
  m_descriptor.driverObject = driver;
}

KModule::~KModule() = default;

KModule::operator _tagSYSMOD const*() const {
  return &m_descriptor;
}

KModule::operator _tagSYSMOD*() {
  return &m_descriptor;
}

void KModule::SetIoHandler(SVC_IO_ENTRY entry) {
  m_descriptor.ioEntry = entry;
}

}  // namespace KB
