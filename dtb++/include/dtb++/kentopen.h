// An object opened for change as one unit: locked against other writers, changed through the
// view the catalog opens on it, saved on request, then closed and unlocked.
#pragma once

#include "dtb++/kentcontext.h"
#include "sup++/kguid.h"

namespace DTB {

class KB_EXPORT KEntOpenObject : public KB::KBase {
 public:
  explicit KEntOpenObject(char const* name = "KEntOpenObject");
  KEntOpenObject(KEntView const& view, KB::KGuid const& id, char const* name);
  KEntOpenObject(KEntOpenObject const&) = delete;
  KEntOpenObject& operator=(KEntOpenObject const&) = delete;
  // Closes without saving; failures are traced under CRITICAL, never thrown.
  ~KEntOpenObject() override;

  // Closes an object opened before without saving it, then locks and opens this one; a failed
  // open unlocks it again.
  void Open(KEntView const& view, KB::KGuid const& id);
  // A failed save is thrown and leaves the object open and locked.
  void Close(bool save);
  KEntView GetObjectView() const;
  uint64_t GetObjectServerView() const;
  bool IsOpen() const { return !m_id.IsNull(); }

 private:
  KEntView m_parent;
  KB::KGuid m_id;
  KEntView m_objectView;
};

}  // namespace DTB
