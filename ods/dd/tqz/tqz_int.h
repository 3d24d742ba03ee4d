// The continuous-protection filter plug-in "Tqz" (krwintqz.dll): it answers the file-system
// agent, per file, whether the machine's continuous-protection policies already keep it, by
// asking an outside filter library loaded from the program directory. It registers class 1866
// only to be reachable by class commands; it owns no catalog objects.
//
// The filter library and its core library are loaded by fixed file names from the program
// directory (kFilterLibrary, kCoreLibrary); without either, or without the policies function,
// no backup gets a context and every file counts as not protected.
//
// A backup task with job option 0x4000000 gets a context at its begin: the library and its
// policies handle. The task's class-data slot of class 1866 holds the context's address, which
// the agent copies into each question. Contexts are shared: the registry holds one reference
// per task, and a question in flight holds another, so the end of a backup (or the release of
// a task that never ended its backup) clears the slot and drops the registry's reference while
// a question may still run; the last holder releases the policies and unloads the library.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "klibrary.h"
#include "sup++/kcriticalsection.h"
#include "sup++/kdriver.h"
#include "sup++/kinstance.h"
#include "sup/base.h"
#include "sup/variant.h"

struct _tagODSTSK;

namespace tqz {

enum : uint32_t {
  kClassId = 1866,
  kMessageGroup = 121,
  kModuleKind = 0x501,
  kIoIsProtected = 0x6000034,
  kIoBeginBackup = 0x602000B,
  kIoEndBackup = 0x600000C,
  kEventTaskReleased = 0x70002,
  kEventGroupTask = 0x00070000,
  kJobOptionsBytes = 31,
  kJobOptionsWordAt = 24,
  kJobExcludeProtected = 0x4000000,
  // Trace classes.
  kTraceTqz = 253,
  kTraceIncluded = 254,
  kTraceExcluded = 255,
  kTraceCritical = 1952,
  kTraceSupExc = 26,
  // Statuses.
  kStatusNotSupported = 105,
  kStatusBadArgument = 36,
  // The longest path handed to the library, in UTF-8 bytes; a longer one is not asked about.
  kPathBytesMax = 32767 * 3,
};

constexpr char kFilterLibrary[] = "tvfilter.dll";
constexpr char kCoreLibrary[] = "tvcore.dll";

// The library's three functions, as the library exports them.
using PoliciesInitFn = void* (*)();
using IsProtectedFn = int32_t (*)(const char16_t* path, void* policies);
using PoliciesReleaseFn = void (*)(void* policies);

// The filter library: its functions looked up by name, each null when missing.
class KTvFilterLib : public KB::KLibrary {
 public:
  explicit KTvFilterLib(const char16_t* path);

  void* PoliciesInit() const;
  int32_t IsProtected(const char16_t* path, void* policies) const;
  void PoliciesRelease(void* policies) const;

 private:
  IsProtectedFn m_isProtected = nullptr;
  PoliciesInitFn m_policiesInit = nullptr;
  PoliciesReleaseFn m_policiesRelease = nullptr;
};

// One backup task's library and policies; both null when the library is unusable.
class KTqzBackupContext : public KB::KBase {
 public:
  KTqzBackupContext();
  ~KTqzBackupContext() override;
  KTqzBackupContext(KTqzBackupContext const&) = delete;
  KTqzBackupContext& operator=(KTqzBackupContext const&) = delete;

  bool Usable() const { return m_library != nullptr && m_policies != nullptr; }
  // The library's code for the file (UTF-16, terminated).
  int32_t Ask(const char16_t* path) const;

 private:
  std::unique_ptr<KTvFilterLib> m_library;
  void* m_policies = nullptr;
};

// The contexts of the running backups by their address, with the task each belongs to.
class KTqzContexts : public KB::KBase {
 public:
  KTqzContexts();
  ~KTqzContexts() override;

  // Takes the task's context, dropping one it had before.
  void Add(uint64_t task, std::shared_ptr<KTqzBackupContext> context);
  // The context at that address, held for the caller; null when none is registered.
  std::shared_ptr<KTqzBackupContext> Find(uint64_t address) const;
  // The task's context, no longer registered; null when it had none.
  std::shared_ptr<KTqzBackupContext> Remove(uint64_t task);
  size_t Count() const;

  // Event 0x70002: the released task's context goes (its backup never ended).
  bool EventHandler(unsigned int event, _tagVariant const* args) override;
  void Listen();
  void StopListening();

 private:
  struct Entry {
    uint64_t task;
    std::shared_ptr<KTqzBackupContext> context;
  };
  KB::KCriticalSection m_lock{"KTqzContexts"};
  std::map<uint64_t, Entry> m_entries;  // under m_lock, by context address
};

class KTqzInstance : public KB::KInstance {
 public:
  KTqzInstance();
};

class KTqzDriver : public KB::KDriver {
 public:
  KTqzDriver();
  ~KTqzDriver() override;

  void Start(KB::KInstance* instance) const override;
  void Stop(KB::KInstance* instance) const override;
  void IoHandler(KB::KInstance* instance, unsigned int command,
                 _tagVariant* arguments) const override;
  KB::KInstance* AllocateInstance() const override;

  // The contexts of the running backups (for tests: what is left behind).
  size_t ContextCount() const { return m_contexts->Count(); }

 private:
  void BeginBackup(_tagODSTSK* task) const;
  void EndBackup(_tagODSTSK* task) const;
  // The answer, 1 protected or 0, for the UTF-8 path and the slot's copy.
  uint32_t IsProtected(const char* path, uint64_t slot) const;

  std::unique_ptr<KTqzContexts> m_contexts;
};

// The module's driver while it is loaded; null otherwise.
KTqzDriver* Driver();
// The bodies of the module's load and unload entries (tqzload.cpp): the driver made and its
// descriptor registered, or every instance stopped and the driver gone.
[[nodiscard]] uint32_t LoadDriver();
uint32_t UnloadDriver();

}  // namespace tqz
