// One component of a writer as the metadata of a backup or the backup's document at a restore
// describes it, with its files; shared through counted references, so it outlives its writer
// while a holder keeps one.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kclientctxbase.h"
#include "kfiledescriptor.h"
#include "sup++/kbase.h"
#include "sup++/klogbase.h"
#include "sup++/kstring.h"
#include "sup++/win/kwinutil.h"
#include "w32sim/vss.h"

namespace vam {

class KWriter;

class KComponent : public KB::KBase {
 public:
  explicit KComponent(char const* name = "KComponent");
  ~KComponent() override;
  KComponent(KComponent const&) = delete;
  KComponent& operator=(KComponent const&) = delete;

  void InitializeForBackup(KWriter const* writer, KClientCtxBase* context,
                           IVssWMComponent* component);
  void InitializeForRestore(KWriter const* writer, KClientCtxBase* context,
                            IVssComponent* component);
  // Name, writer name, logical path, full path and writer id.
  bool operator==(KComponent const& other) const;

  // A new component has none; the last release deletes it.
  void AddRef();
  void Release();
  // The references held now.
  uint32_t GetReferenceCount() const;

  KB::KString const& GetName() const { return m_name; }
  KB::KString const& GetWriterName() const { return m_writerName; }
  KB::KString const& GetLogicalPath() const { return m_logicalPath; }
  KB::KString const& GetCaption() const { return m_caption; }
  KB::KString const& GetFullPath() const { return m_fullPath; }
  KB::KString const& GetBackupMetadata() const { return m_backupMetadata; }
  KB::KWinUtil::KWinGuid const& GetWriterId() const { return m_writerId; }
  uint32_t GetComponentType() const { return m_type; }
  bool HasRestoreMetadata() const { return m_restoreMetadata; }
  bool IsSelectableForBackup() const { return m_selectable; }
  bool IsSelectableForRestore() const { return m_selectableForRestore; }
  bool NotifyOnBackupComplete() const { return m_notify; }
  uint32_t GetComponentFlags() const { return m_flags; }
  std::vector<std::unique_ptr<KFileDescriptor>> const& GetFiles() const { return m_files; }
  // The writer's object adds descriptors of its own to the component's.
  std::vector<std::unique_ptr<KFileDescriptor>>& Files() { return m_files; }

 private:
  void SetFullPath();
  // One kind of the component's files, each skipped where access to it is denied.
  template <typename Get>
  void AddFiles(KClientCtxBase* context, unsigned count, int32_t type, Get get);

  KB::KString m_name;
  KB::KString m_writerName;
  KB::KString m_logicalPath;
  KB::KString m_caption;
  KB::KString m_fullPath;
  KB::KString m_backupMetadata;
  KB::KWinUtil::KWinGuid m_writerId;
  uint32_t m_type = 0;
  bool m_restoreMetadata = false;
  bool m_selectable = false;
  bool m_selectableForRestore = false;
  bool m_notify = false;
  uint32_t m_flags = 0;
  std::vector<std::unique_ptr<KFileDescriptor>> m_files;
  uint32_t m_references = 0;  // changed only by the kernel's atomic calls
};

// One counted reference to a component.
class KComponentRef {
 public:
  KComponentRef() = default;
  // Takes a reference of its own.
  explicit KComponentRef(KComponent* component);
  KComponentRef(KComponentRef const& other);
  KComponentRef(KComponentRef&& other) noexcept;
  KComponentRef& operator=(KComponentRef other) noexcept;
  ~KComponentRef();

  KComponent* operator->() const { return m_component; }
  KComponent& operator*() const { return *m_component; }
  KComponent* Get() const { return m_component; }
  explicit operator bool() const { return m_component != nullptr; }

 private:
  KComponent* m_component = nullptr;
};

// The caption as one line: no line breaks, and " - " for each backslash.
KB::KString CleanCaption(KB::KString const& caption);

KB::KLogBase& operator<<(KB::KLogBase& log, KComponent const& component);

}  // namespace vam
