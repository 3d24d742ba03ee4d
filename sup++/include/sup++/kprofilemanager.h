// Shares one profile context per file path among all users in the process, and writes a
// context back to its file when its last user closes it (when this process may write it).
//
// Locks: the manager's lock guards the map and is always taken before a context's lock
// (Close -> commit, open -> reference); context operations never take the manager's lock.
#pragma once

#include <memory>

#include "sup++/kbase.h"
#include "sup++/kcriticalsection.h"
#include "sup++/kprofilecontext.h"
#include "sup++/kstring.h"

namespace KB {

class KB_EXPORT KProfileManager : public KBase {
 public:
  // Raised by the kernel once its start as primary or secondary process has completed.
  static constexpr unsigned int EVENT_START_COMPLETE = 0x1001B;

  explicit KProfileManager(char const* name);
  // Writes back (where allowed) and frees every context, whatever its reference count.
  ~KProfileManager() override;
  KProfileManager(KProfileManager const&) = delete;
  KProfileManager& operator=(KProfileManager const&) = delete;

  // The path's context with one more reference, or a new one read from the file (KError
  // SUP_EXC/32 when it cannot be read).
  KProfileContext* Open(KString const& path);
  // A new, empty context; KError SUP_EXC/36 when the path has one already.
  KProfileContext* Create(KString const& path);
  // The context of a relative path beneath a map's directory with one more reference, or a new
  // one read beneath it (KProfileContext's beneath form; a missing file is empty with create).
  // Such contexts are apart from those opened by path, and are shared only with the same
  // directory and path.
  KProfileContext* OpenBeneath(KString const& directory, KString const& path, bool create);
  // Gives back one reference and sets *context to null. The last one writes the context back
  // and frees it; changes that do not reach the file (the write failed, or this process may
  // not write the file) are reported with KError CRITICAL/33 once the context is freed.
  void Close(KProfileContext** context);
  KProfileContext* FindContext(KString const& path);

  bool EventHandler(unsigned int event, _tagVariant const* args) override;

  class PrivateData;

 private:
  KProfileContext* CreateOrOpen(KString const& path, bool create);
  // Adds the new context under the key with its first reference.
  KProfileContext* Keep(KString const& key, std::unique_ptr<KProfileContext> context);
  // Returns the status of the first failed write-back.
  uint32_t CleanupContexts(bool force);
  bool IsAllowedToCommit(KProfileContext* context) const;

  std::unique_ptr<PrivateData> m_private;
  KCriticalSection m_lock;
};

}  // namespace KB

// The process's profile manager; null while profiles are not started.
extern KB_EXPORT KB::KProfileManager* SupProfileManager;
