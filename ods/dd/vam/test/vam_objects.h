// An object and a container of the manager's tree as the tests need them: a name, lookups of
// what they hold, the catalog's class ids, and operations that do nothing. Neither knows a
// manager or a parent.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kvamobjects.h"
#include "kvssobjimp.h"
#include "sup++/kerror.h"
#include "sup++/kstring.h"
#include "sup/status.h"
#include "vam_int.h"

namespace vam_test {

// The code of the KError a call raised; 0 when it returned.
template <typename Body>
uint32_t StatusOf(Body&& body) {
  try {
    body();
    return SVC_OK;
  } catch (KB::KError const& error) {
    return error.GetCcode();
  }
}

// A container-table entry of the rows and child entries given.
inline vam::ContainerEntry Entry(char const* name, char const* className,
                                 std::vector<vam::ObjectEntry> objects,
                                 std::vector<vam::ContainerEntry> children = {}) {
  vam::ContainerEntry entry;
  entry.name = name;
  entry.className = className;
  entry.objects = std::move(objects);
  entry.children = std::move(children);
  return entry;
}

// The tree's operations an object of a test does nothing in, over the object class given.
template <typename Base>
class QuietObject : public Base {
 public:
  using Base::Base;
  uint32_t GetSequence() const override { return 0; }
  uint32_t GetObjectOptions(vam::KClientCtx*) const override { return 0; }
  uint32_t GetClassId() const override { return vam::kClassObject; }
  uint32_t GetCatalogOptions() const override { return 0; }
  // The steps the tests' trees take part in without a manager: they do nothing.
  void GetCatalogPath(SVC_HANDLE, _tagDTBPATH*, uint32_t) const override {}
  void Open(vam::KSysObjCtx*, _tagODSOBJECT*) override {}
  void Close(vam::KSysObjCtx*, _tagODSOBJECT*) override {}
  void BackupObject(vam::KSysObjCtx*, _tagODSOBJECT*) override {}
  void RestoreObject(vam::KSysObjCtx*) override {}
  void RestoreBegin(vam::KSysObjCtx*) override {}
  void BeginFilter(vam::KSysObjCtx*, uint32_t, uint32_t) override {}
  void AddToFilter(vam::KSysObjCtx*) override {}
  void EndFilter(vam::KSysObjCtx*) override {}
  bool IsObjectSelected(_tagODSTSK*) override { return false; }
  uint64_t GetEstimatedSize() const override { return 0; }
};

// A writer's object of that name and writer id.
class NamedObject : public QuietObject<vam::KVssObjImp> {
 public:
  explicit NamedObject(KB::KString name, KB::KWinUtil::KWinGuid writerId = {},
                       vam::KManager* manager = nullptr)
      : QuietObject(manager, nullptr, name, writerId, "TestObject") {}
};

// A container of named child containers and objects; a root container too. It keeps them in
// maps of its own, apart from the container's lists: a lookup of a name it does not hold raises
// 64, it fills a record however empty, and the task passes do nothing.
class NamedContainer : public vam::KRootCntImp {
 public:
  explicit NamedContainer(std::string name)
      : KRootCntImp(nullptr, nullptr, Entry(name), "NamedContainer"), m_name(std::move(name)) {}
  char const* GetDerivedName() const override { return m_name.c_str(); }
  void PopulateObject(_tagDTBOBJECT* record) override { KSysImpBase::PopulateObject(record); }
  void ObjectGetData(_tagODSOBJECT*, vam::KClientCtx*) override {}
  vam::KSysObjImp* FindSysObject(KB::KString const& name) override {
    const auto found = m_objects.find(static_cast<char const*>(name));
    if (found == m_objects.end()) NotFound("NamedContainer::FindSysObject");
    return found->second.get();
  }
  vam::KSysCntImp* FindSysContainer(KB::KString const& name) override {
    const auto found = m_children.find(static_cast<char const*>(name));
    if (found == m_children.end()) NotFound("NamedContainer::FindSysContainer");
    return found->second.get();
  }
  void ObjectRestoreBegin(_tagODSTSK*) override {}
  void ObjectRestoreEnd(_tagODSTSK*) override {}
  void ObjectConfig(uint32_t, uint32_t, uint32_t, void*, char const*, uint32_t, uint32_t) override {
  }
  void AddRequiredObjects(_tagODSTSK*, std::vector<vam::KSysObjImp*>*, uint32_t, bool) override {}
  void AddSelectedObjects(_tagODSTSK*, std::vector<vam::KSysObjImp*>*, uint32_t, bool) override {}
  // Its own objects first, then its children's, each in name order.
  void GetAvailableObjects(std::vector<vam::KSysObjImp*>* list) override {
    for (auto& [name, object] : m_objects) list->push_back(object.get());
    for (auto& [name, child] : m_children) child->GetAvailableObjects(list);
  }

  // The child or object of that name, made when missing: of the class given, or of its own.
  template <typename Child = NamedContainer>
  Child& AddChild(std::string const& name) {
    auto& child = m_children[name];
    if (child == nullptr) child = std::make_unique<Child>(name);
    return static_cast<Child&>(*child);
  }
  template <typename Object = NamedObject>
  Object& AddObject(std::string const& name) {
    auto& object = m_objects[name];
    if (object == nullptr) object = std::make_unique<Object>(name.c_str());
    return static_cast<Object&>(*object);
  }

 private:
  static vam::ContainerEntry Entry(std::string const& name) {
    vam::ContainerEntry entry;
    entry.name = name.c_str();
    return entry;
  }
  [[noreturn]] static void NotFound(char const* method) {
    throw KB::KError(static_cast<KB::TRACE_MESSAGE>(TRACE_CRITICAL), SVC_NOT_FOUND,
                     KB::KErrorBase::KB_ERROR, __LINE__, __FILE__, method, nullptr);
  }

  std::string m_name;
  std::map<std::string, std::unique_ptr<NamedContainer>> m_children;
  std::map<std::string, std::unique_ptr<vam::KSysObjImp>> m_objects;
};

// The root a manager's class factory makes through MakeNamedRoot: a container "Root", kept here
// for the test to fill; null until made.
inline NamedContainer*& MadeRoot() {
  static NamedContainer* root = nullptr;
  return root;
}

inline std::unique_ptr<vam::KSysCntImp> MakeNamedRoot(vam::KManager*, vam::KSysCntImp* owner,
                                                      vam::ContainerEntry const&) {
  if (owner != nullptr) return nullptr;
  auto root = std::make_unique<NamedContainer>("Root");
  MadeRoot() = root.get();
  return root;
}

}  // namespace vam_test
