// Fuzzes the shadow-copy manager's class factory with catalog path records from the input:
// the container the path leads to and the object made for it. Whatever the record, the answer
// is a container of the tree or 64, and an object made from a row of that container with the
// row's name or, from a catch-all row, the last component's name; a refusal is 36, 64 or the
// path reader's status, and nothing is made then. The manager's own walk of a stream object's
// path over a small tree answers one of the tree's containers and only the object that the path
// names, or the path reader's status.
//
// Input: the path record as it travels (u32 length, u32 count, the components), its length
// bounded by the record's room.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "dtb/path.h"
#include "sup++/kerror.h"
#include "vam_fuzz_node.h"
#include "vam_objects.h"
#include "win_sanitizer.h"

namespace {

using ods_fuzz_node::Require;

vam_fuzz_node::Node g_node;
std::unique_ptr<vam::KClassFactory> g_factory;
int g_made = 0;

std::unique_ptr<vam::KSysObjImp> Make(vam::KManager*, vam::KSysCntImp*, vam::ObjectEntry const&,
                                      KB::KString const&) {
  ++g_made;
  return std::make_unique<vam_test::NamedObject>(KB::KString());
}

// The manager's tree: the root, "System State" below it with the object "Registry" and the
// container "Inner".
std::unique_ptr<vam::KManager> g_tree;
std::vector<vam::KSysCntImp const*> g_containers;
vam::KSysObjImp const* g_registry = nullptr;

std::unique_ptr<vam::KSysCntImp> MakeRoot(vam::KManager*, vam::KSysCntImp* owner,
                                          vam::ContainerEntry const&) {
  if (owner != nullptr) return nullptr;
  auto root = std::make_unique<vam_test::NamedContainer>("Root");
  vam_test::NamedContainer& state = root->AddChild("System State");
  g_registry = &state.AddObject("Registry");
  g_containers = {root.get(), &state, &state.AddChild("Inner")};
  return root;
}

bool IsPathStatus(uint32_t status) {
  return status == SVC_NOT_FOUND || status == SVC_BAD_ARGUMENT || status == 1032;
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
  g_tree = std::make_unique<vam::KManager>(nullptr, MakeRoot);
  g_tree->Initialize();
  Require(g_containers.size() == 3);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  _tagDTBPATH path{};
  if (size < 8 || size > sizeof path) return 0;
  std::memcpy(&path, data, size);
  if (path.length > size - 8) return 0;
  try {
    vam::KSysCntImp const* found = &g_tree->FindContainerForPath(&path);
    Require(std::find(g_containers.begin(), g_containers.end(), found) != g_containers.end());
  } catch (KB::KError const& error) {
    Require(IsPathStatus(error.GetCcode()));
  }
  try {
    Require(g_tree->FindSysObject(&path, nullptr) == g_registry);
  } catch (KB::KError const& error) {
    Require(IsPathStatus(error.GetCcode()));
  }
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
    Require(IsPathStatus(status));
    Require(object == nullptr && g_made == 0);
    return 0;
  }
  Require(container != nullptr && object != nullptr && g_made == 1);
  const auto& rows = container->objects;
  Require(choice.entry >= rows.data() && choice.entry < rows.data() + rows.size());
  Require(choice.entry->name.IsEmpty() || choice.name == choice.entry->name);
  return 0;
}
