// The writer record: filled from the writer's metadata (or, for a restore, its components from
// the backup's document), searched by component name and printed into the log.
#include "kwriter.h"

#include <utility>

#include "kvambuild.h"
#include "kvsstext.h"
#include "winapi.h"

namespace vam {

namespace {

constexpr char kSource[] = "ods/dd/vam/kwriter";
constexpr uint32_t kStatusNoComponent = 5124;

constexpr char const* kConditionNames[] = {"VSS_WRE_UNDEFINED", "VSS_WRE_NEVER",
                                           "VSS_WRE_IF_REPLACE_FAILS"};
// The older interface has no "restore at reboot if cannot replace": its custom method is 6.
constexpr char const* kMethodNames[] = {"Undefined",
                                        "Restore if not there",
                                        "Restore if can replace",
                                        "Stop restore start",
                                        "Restore to alternate location",
                                        "Restore at reboot",
#if KR_VAM_VSS != 51
                                        "Restore at reboot if cannot replace",
#endif
                                        "Custom"};
struct SchemaName {
  uint32_t bit;
  char const* name;
};
constexpr SchemaName kSchemaNames[] = {
    {0x1, "VSS_BS_DIFFERENTIAL"},
    {0x2, "VSS_BS_INCREMENTAL"},
    {0x4, "VSS_BS_EXCLUSIVE_INCREMENTAL_DIFFERENTIAL"},
    {0x8, "VSS_BS_LOG"},
    {0x10, "VSS_BS_COPY"},
    {0x20, "VSS_BS_TIMESTAMPED"},
    {0x40, "VSS_BS_LAST_MODIFY"},
    {0x80, "VSS_BS_LSN"},
    {0x100, "VSS_BS_WRITER_SUPPORTS_NEW_TARGET"},
    {0x200, "VSS_BS_WRITER_SUPPORTS_RESTORE_WITH_MOVE"},
    {0x400, "VSS_BS_INDEPENDENT_SYSTEM_STATE"},
    {0x1000, "VSS_BS_ROLLFORWARD_RESTORE"},
    {0x2000, "VSS_BS_RESTORE_RENAME"},
    {0x4000, "VSS_BS_AUTHORITATIVE_RESTORE"},
};

int Flag(bool flag) {
  return flag ? 1 : 0;
}

// A GUID in the log's form, in braces.
KB::KString Braced(KB::KWinUtil::KWinGuid const& guid) {
  return KB::KString("{") + guid.GetString() + "}";
}

}  // namespace

KB::KString RestoreConditionName(uint32_t condition) {
  return condition < std::size(kConditionNames) ? kConditionNames[condition] : "Unknown";
}

KB::KString RestoreMethodName(uint32_t method) {
  return method < std::size(kMethodNames) ? kMethodNames[method] : "Unknown";
}

KB::KString BackupSchemaNames(uint32_t schema) {
#if KR_VAM_VSS == 51
  // The older interface has no schema: the line ends at its label.
  static_cast<void>(schema);
  return KB::KString();
#else
  if (schema == 0) return "VSS_BS_UNDEFINED";
  KB::KString names;
  for (uint32_t bit = 1; bit != 0; bit <<= 1) {
    if ((schema & bit) == 0) continue;
    char const* name = "UNRECOGNIZED_SCHEMA_VALUE";
    for (SchemaName const& row : kSchemaNames) {
      if (row.bit == bit) name = row.name;
    }
    names += KB::KString(name) + " ";
  }
  return names;
#endif
}

KWriter::KWriter(KB::KWinUtil::KWinGuid const& writerId, KB::KWinUtil::KWinGuid const& instanceId,
                 KB::KString const& name, int32_t, int32_t, char const* objectName)
    : KBase(objectName, true), m_name(name), m_writerId(writerId), m_instanceId(instanceId) {}

KWriter::~KWriter() = default;

void KWriter::Initialize(KClientCtxBase*, IVssExamineWriterMetadata* metadata) {
  static constexpr char kMethod[] = "KWriter::Initialize";
  int32_t method = 0;
  int32_t condition = 0;
  bool reboot = false;
  UINT mappings = 0;
  BSTR service = nullptr;
  BSTR procedure = nullptr;
  CheckResult(
      metadata->GetRestoreMethod(&method, &service, &procedure, &condition, &reboot, &mappings),
      kMethod, __LINE__, kSource);
  m_restoreMethod = static_cast<uint32_t>(method);
  m_serviceName = TakeText(service);
  m_userProcedure = TakeText(procedure);
  m_restoreCondition = static_cast<uint32_t>(condition);
  m_reboot = reboot;
  m_mappings = mappings;
#if KR_VAM_VSS != 51
  IVssExamineWriterMetadataEx* extended = nullptr;
  if (metadata->QueryInterface(IID_IVssExamineWriterMetadataEx,
                               reinterpret_cast<void**>(&extended)) >= 0 &&
      extended != nullptr) {
    const Held<IVssExamineWriterMetadataEx> held{extended};
    GUID instance{};
    GUID writer{};
    BSTR name = nullptr;
    BSTR instanceName = nullptr;
    int32_t usage = 0;
    int32_t source = 0;
    CheckResult(extended->GetIdentityEx(&instance, &writer, &name, &instanceName, &usage, &source),
                kMethod, __LINE__, kSource);
    (void)TakeText(name);
    m_instanceName = TakeText(instanceName);
  }
  DWORD schema = 0;
  CheckResult(metadata->GetBackupSchema(&schema), kMethod, __LINE__, kSource);
  m_schema = schema;
#endif
}

void KWriter::InitializeComponentsForBackup(KClientCtxBase* context,
                                            IVssExamineWriterMetadata* metadata) {
  static constexpr char kMethod[] = "KWriter::InitializeComponentsForBackup";
  UINT includes = 0;
  UINT excludes = 0;
  UINT components = 0;
  CheckResult(metadata->GetFileCounts(&includes, &excludes, &components), kMethod, __LINE__,
              kSource);
  m_includes = includes;
  m_excludes = excludes;
  m_componentCount = components;
  if (context->GetKind() != kContextListing) {
    for (UINT i = 0; i < excludes; ++i) {
      IVssWMFiledesc* file = nullptr;
      CheckResult(metadata->GetExcludeFile(i, &file), kMethod, __LINE__, kSource);
      const Held<IVssWMFiledesc> held{file};
      context->CheckCancel();
      auto descriptor = std::make_unique<KFileDescriptor>();
      descriptor->Initialize(context, file, kDescriptorExclude);
      m_excludeFiles.push_back(std::move(descriptor));
    }
  }
  for (UINT i = 0; i < components; ++i) {
    IVssWMComponent* component = nullptr;
    CheckResult(metadata->GetComponent(i, &component), kMethod, __LINE__, kSource);
    const Held<IVssWMComponent> held{component};
    context->CheckCancel();
    // The reference held here releases a component that failed to build.
    const KComponentRef made(new KComponent());
    made->InitializeForBackup(this, context, component);
    m_components.push_back(made);
  }
}

void KWriter::InitializeComponentsForRestore(KClientCtxBase* context,
                                             IVssWriterComponentsExt* components) {
  static constexpr char kMethod[] = "KWriter::InitializeComponentsForRestore";
  const Held<IVssWriterComponentsExt> taken{components};
  m_components.clear();
  UINT count = 0;
  CheckResult(components->GetComponentCount(&count), kMethod, __LINE__, kSource);
  for (UINT i = 0; i < count; ++i) {
    IVssComponent* component = nullptr;
    CheckResult(components->GetComponent(i, &component), kMethod, __LINE__, kSource);
    const Held<IVssComponent> held{component};
    const KComponentRef made(new KComponent());
    made->InitializeForRestore(this, context, component);
    m_components.push_back(made);
  }
}

KComponentRef KWriter::FindComponentByName(KB::KString const& name) const {
  for (KComponentRef const& component : m_components) {
    if (component->GetName() == name) return component;
  }
  Raise(kTraceVamExc, kStatusNoComponent, __LINE__, kSource, "KWriter::FindComponentByName");
}

KB::KLogBase& operator<<(KB::KLogBase& log, KWriter const& writer) {
  log << writer.GetName() << "\n";
  log << "    Writer id: " << Braced(writer.GetWriterId()) << "\n";
  log << "    Instance id: " << Braced(writer.GetInstanceId()) << "\n";
  log << "    Service name: " << writer.GetServiceName() << "\n";
  log << "    Instance name: " << writer.GetInstanceName() << "\n";
  log << "    User restore procedure url: " << writer.GetUserProcedure() << "\n";
  log << "    Writer restore conditions: " << RestoreConditionName(writer.GetRestoreCondition())
      << "\n";
  log << "    Restore method: " << RestoreMethodName(writer.GetRestoreMethod()) << "\n";
  log << "    Alternate mapping count: " << writer.GetMappingCount();
  log << "    Count includes: " << writer.GetIncludeCount();
  log << "    Count excludes: " << writer.GetExcludeCount();
  log << "    Count components: " << writer.GetComponentCount() << "\n";
  log << "    Reboot required after restore: " << Flag(writer.IsRebootRequired()) << "\n";
  log << "    Backup schema mask: " << BackupSchemaNames(writer.GetBackupSchema()) << "\n";
  for (KComponentRef const& component : writer.GetComponents()) {
    log << "Component: " << *component;
  }
  return log;
}

}  // namespace vam
