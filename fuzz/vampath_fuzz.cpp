// Fuzzes the shadow-copy manager's class factory with catalog path records from the input:
// the container the path leads to and the object made for it. Whatever the record, the answer
// is a container of the tree or 64, and an object made from a row of that container with the
// row's name or, from a catch-all row, the last component's name; a refusal is 36, 64 or the
// path reader's status, and nothing is made then.
//
// Input: the path record as it travels (u32 length, u32 count, the components), its length
// bounded by the record's room.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "dtb/path.h"
#include "sup++/kerror.h"
#include "vam_fuzz_node.h"
#include "win_sanitizer.h"

namespace {

using ods_fuzz_node::Require;

vam_fuzz_node::Node g_node;
std::unique_ptr<vam::KClassFactory> g_factory;
int g_made = 0;

class MadeObject : public vam::KSysObjImp {
 public:
  MadeObject() : KSysObjImp("MadeObject", true) {}
  void GetCatalogPath(SVC_HANDLE, _tagDTBPATH*, uint32_t) const override {}
  KB::KString GetName() const override { return KB::KString(); }
  void Open(vam::KSysObjCtx*, _tagODSOBJECT*) override {}
  void Close(vam::KSysObjCtx*, _tagODSOBJECT*) override {}
  void BackupData(vam::KSysObjCtx*, _tagODSOBJECT*) override {}
  void RestoreData(vam::KSysObjCtx*, _tagODSOBJECT*) override {}
  void Bind(vam::KClientCtx*, _tagODSTSK*) override {}
  void BackupEnd(vam::KSysObjCtx*) override {}
  void VerifyEnd(vam::KSysObjCtx*) override {}
  void BackupPrepare(vam::KSysObjCtx*) override {}
  void AfterSnapshot(vam::KSysObjCtx*) override {}
  void RestoreBegin(vam::KSysObjCtx*) override {}
  void VerifyBegin(vam::KSysObjCtx*) override {}
  void BeginFiltering(vam::KSysObjCtx*) override {}
  void SubmitFileDescriptors(vam::KSysObjCtx*) override {}
  void EndFiltering(vam::KSysObjCtx*) override {}
};

std::unique_ptr<vam::KSysObjImp> Make(vam::KManager*, vam::KSysCntImp*, vam::ObjectEntry const&,
                                      KB::KString const&) {
  ++g_made;
  return std::make_unique<MadeObject>();
}

// Whether the container entry lies in the tree below `from`.
bool InTree(vam::ContainerEntry const& from, vam::ContainerEntry const* entry) {
  if (&from == entry) return true;
  for (auto const& child : from.children) {
    if (InTree(child, entry)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_node = vam_fuzz_node::Start("vampath_fuzz");
  vam_fuzz_node::Manager(g_node.v60);
  g_factory = std::make_unique<vam::KClassFactory>(nullptr, Make);
  g_factory->InitializeTables();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  _tagDTBPATH path{};
  if (size < 8 || size > sizeof path) return 0;
  std::memcpy(&path, data, size);
  if (path.length > size - 8) return 0;
  vam::ContainerEntry const* container = nullptr;
  try {
    container = &g_factory->FindContainerForPath(&path);
  } catch (KB::KError const& error) {
    Require(error.GetCcode() == SVC_NOT_FOUND || error.GetCcode() == 1032);
  }
  if (container != nullptr) Require(InTree(g_factory->Root(), container));
  g_made = 0;
  std::unique_ptr<vam::KSysObjImp> object;
  uint32_t status = SVC_OK;
  vam::ObjectChoice choice{nullptr, KB::KString()};
  try {
    choice = g_factory->ChooseObject(&path);
    object = g_factory->InstantiateObject(&path);
  } catch (KB::KError const& error) {
    status = error.GetCcode();
  }
  if (status != SVC_OK) {
    Require(status == SVC_NOT_FOUND || status == SVC_BAD_ARGUMENT || status == 1032);
    Require(object == nullptr && g_made == 0);
    return 0;
  }
  Require(container != nullptr && object != nullptr && g_made == 1);
  const auto& rows = container->objects;
  Require(choice.entry >= rows.data() && choice.entry < rows.data() + rows.size());
  Require(choice.entry->name.IsEmpty() || choice.name == choice.entry->name);
  return 0;
}
