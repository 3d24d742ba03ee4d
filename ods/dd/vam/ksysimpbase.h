// The common base of every node of the manager's tree, container or object: the manager that
// made it, the container above it and its display name, and the catalog's view of the node
// (class id, record fields, path) and its profile section.
//
// A node's catalog path is the host object, then the container names from the first level
// below the root down to the node; the root container is never part of a path.
#pragma once

#include <cstdint>

#include "dtb++/kentpath.h"
#include "sup++/kbase.h"
#include "sup++/klogbase.h"
#include "sup++/kstring.h"

struct _tagDTBCOMP;
struct _tagDTBOBJECT;

namespace DTB {
class KEntView;
}

namespace vam {

class KManager;
class KClientCtx;
class KSysCntImp;

class KSysImpBase : public KB::KBase {
 public:
  // Catalog records of a node: its path components and its name in the object record carry
  // name space 5; the record's word at 84 is 32.
  static constexpr uint16_t kNameSpace = 5;
  static constexpr uint32_t kRecordWord84 = 32;

  // Only derived constructors call it; `traceName` is the most derived class's name.
  KSysImpBase(KManager* manager, KSysCntImp* parent, KB::KString const& name,
              char const* traceName);
  ~KSysImpBase() override;
  KSysImpBase(KSysImpBase const&) = delete;
  KSysImpBase& operator=(KSysImpBase const&) = delete;

  // The host object, then the relative path.
  virtual DTB::KEntPath GetEntPath(DTB::KEntView const& view) const;
  // From the first container below the root down to this node.
  virtual DTB::KEntPath GetRelativePath() const;
  virtual uint32_t GetSequence() const = 0;
  // The option bits an object hands to the data stream when it is opened.
  virtual uint32_t GetObjectOptions(KClientCtx* client) const = 0;
  virtual uint32_t GetClassId() const = 0;
  virtual uint32_t GetCatalogOptions() const = 0;
  virtual uint32_t GetBundleType() const;
  virtual uint32_t GetCatalogAttributes() const;
  // Fills the class id, bundle type, attributes, word 84, options, name space and name; object
  // and instance ids are the caller's.
  virtual void PopulateObject(_tagDTBOBJECT* record);
  virtual void FillPathComponent(_tagDTBCOMP* component) const;
  virtual uint32_t GetOpenFlags() const;
  // Whether PopulateObject fills a scratch record without a KError.
  virtual bool IsRecordAvailable();
  virtual KSysCntImp* GetParent() const;
  virtual KB::KString GetName() const;
  // The manager instance's logical name, ".", and the node's name.
  virtual KB::KString GetProfileSection() const;

  KManager* GetManager() const { return m_manager; }

 private:
  KManager* m_manager;
  KSysCntImp* m_parent;
  KB::KString m_name;
};

// The node's relative catalog path, as the subsystem's log lines name nodes.
KB::KLogBase& operator<<(KB::KLogBase& log, KSysImpBase const& node);

}  // namespace vam
