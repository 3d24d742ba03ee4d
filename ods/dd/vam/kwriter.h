// One writer instance taking part in a task: its identity, restore method and schema, the
// counts of its files, its exclude files and its components.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kclientctxbase.h"
#include "kcomponent.h"
#include "kfiledescriptor.h"
#include "sup++/kbase.h"
#include "sup++/klogbase.h"
#include "sup++/kstring.h"
#include "sup++/win/kwinutil.h"
#include "w32sim/vss.h"

namespace vam {

class KWriter : public KB::KBase {
 public:
  // The identity's usage and source are not kept.
  KWriter(KB::KWinUtil::KWinGuid const& writerId, KB::KWinUtil::KWinGuid const& instanceId,
          KB::KString const& name, int32_t usage, int32_t source,
          char const* objectName = "KWriter");
  ~KWriter() override;
  KWriter(KWriter const&) = delete;
  KWriter& operator=(KWriter const&) = delete;

  // Restore method, instance name and schema; the metadata stays the caller's.
  void Initialize(KClientCtxBase* context, IVssExamineWriterMetadata* metadata);
  // The file counts, then (except in a listing) the exclude files, then the components.
  void InitializeComponentsForBackup(KClientCtxBase* context, IVssExamineWriterMetadata* metadata);
  // Rebuilds the components from the document's; takes over the reference to `components`.
  void InitializeComponentsForRestore(KClientCtxBase* context, IVssWriterComponentsExt* components);
  // The first component of that exact name; 5124 for none.
  KComponentRef FindComponentByName(KB::KString const& name) const;

  KB::KString const& GetName() const { return m_name; }
  KB::KString const& GetServiceName() const { return m_serviceName; }
  KB::KString const& GetUserProcedure() const { return m_userProcedure; }
  KB::KString const& GetInstanceName() const { return m_instanceName; }
  KB::KWinUtil::KWinGuid const& GetWriterId() const { return m_writerId; }
  KB::KWinUtil::KWinGuid const& GetInstanceId() const { return m_instanceId; }
  uint32_t GetIncludeCount() const { return m_includes; }
  uint32_t GetExcludeCount() const { return m_excludes; }
  uint32_t GetComponentCount() const { return m_componentCount; }
  std::vector<KComponentRef> const& GetComponents() const { return m_components; }
  std::vector<std::unique_ptr<KFileDescriptor>> const& GetExcludeFiles() const {
    return m_excludeFiles;
  }
  // The writer's object adds excluded paths of its own.
  std::vector<std::unique_ptr<KFileDescriptor>>& ExcludeFiles() { return m_excludeFiles; }
  uint32_t GetRestoreCondition() const { return m_restoreCondition; }
  uint32_t GetRestoreMethod() const { return m_restoreMethod; }
  uint32_t GetMappingCount() const { return m_mappings; }
  uint32_t GetBackupSchema() const { return m_schema; }
  bool IsRebootRequired() const { return m_reboot; }

 private:
  KB::KString m_name;
  KB::KString m_serviceName;
  KB::KString m_userProcedure;
  KB::KString m_instanceName;
  KB::KWinUtil::KWinGuid m_writerId;
  KB::KWinUtil::KWinGuid m_instanceId;
  uint32_t m_includes = 0;
  uint32_t m_excludes = 0;
  uint32_t m_componentCount = 0;
  std::vector<KComponentRef> m_components;
  std::vector<std::unique_ptr<KFileDescriptor>> m_excludeFiles;
  uint32_t m_restoreCondition = 0;
  uint32_t m_restoreMethod = 0;
  uint32_t m_mappings = 0;
  uint32_t m_schema = 0;
  bool m_reboot = false;
};

KB::KString RestoreConditionName(uint32_t condition);
KB::KString RestoreMethodName(uint32_t method);
// Each set bit's name followed by a blank; "VSS_BS_UNDEFINED" for none.
KB::KString BackupSchemaNames(uint32_t schema);

KB::KLogBase& operator<<(KB::KLogBase& log, KWriter const& writer);

}  // namespace vam
