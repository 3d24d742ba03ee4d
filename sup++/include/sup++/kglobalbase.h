// The process-wide global object of the class layer: the process's logger, the user's
// settings, the shared lock, the report of class-library handles left at shut-down and the
// machine's physical memory.
// Exactly one exists, made and destroyed by the class layer's start and stop (kglobalapi.h).
#pragma once

#include <atomic>

#include "sup++/kbase.h"
#include "sup++/kcriticalsection.h"
#include "sup++/khandlemanager.h"
#include "sup++/klog.h"
#include "sup++/kqword.h"
#include "sup++/kusersettings.h"
#include "sup/identity.h"

namespace KB {

class KGlobal;

class KB_EXPORT KGlobalBase : public KBase {
 public:
  // Event of the message layer: a trace class that was off has been switched on.
  static constexpr unsigned int EVENT_TRACE_CLASS_ENABLED = 0x1001D;

  explicit KGlobalBase(char const* name);
  ~KGlobalBase() override;
  KGlobalBase(KGlobalBase const&) = delete;
  KGlobalBase& operator=(KGlobalBase const&) = delete;

  // Never claims an event, so other handlers still see it.
  bool EventHandler(unsigned int event, _tagVariant const* args) override;
  // Registers the object's kernel event handler for every event group; throws KError
  // CRITICAL/status when the kernel refuses it.
  virtual void Initialize();
  virtual bool IsNativeProcess() const;
  // Once per process, as soon as trace class MACHINE_INFO is on.
  virtual void ProcessMessageMacros();

  KLog& GetLogger() { return m_logger; }
  _tagSVCGLOBALDATA* GetGlobalData() const { return m_globalData; }
  KUserSettings& GetUserSettings() { return m_userSettings; }
  // Guards the UTF-16 copies of every KString.
  KCriticalSection& GetCriticalSection() { return m_lock; }
  KCriticalSection const& GetCriticalSection() const { return m_lock; }
  // 0 when the system cannot tell.
  KQword GetFreePhysicalMemory() const;
  // As read when the object was made.
  KQword GetTotalPhysicalMemory() const;

 private:
  KLog m_logger;
  _tagSVCGLOBALDATA* m_globalData;
  KUserSettings m_userSettings;
  KCriticalSection m_lock;
  KHandleManager m_handleManager;
  KQword m_totalMemory;
  // Events of several threads may ask at once; the first to set it runs the check.
  std::atomic<bool> m_machineInfoChecked;
};

// The build's own form of the global object, which the class layer's start makes. The Windows
// build's (sup++/win/kglobal.h) adds the process's Windows objects and takes the place of the
// Linux one there.
KGlobal* CreateGlobal();

#if !defined(KR_WIN_BUILD)
// The Linux form of the global object; its instance is the only one.
class KB_EXPORT KGlobal : public KGlobalBase {
 public:
  KGlobal();
  ~KGlobal() override;
  void Initialize() override;
};
#endif

}  // namespace KB
