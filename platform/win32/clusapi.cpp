// The stand-in's cluster client over the world's "cluster" file.
#include "w32sim/clusapi.h"

#include <cstring>
#include <memory>
#include <vector>

#include "w32sim/service.h"
#include "w32sim_int.h"

// An open cluster is a copy of its node names, taken by OpenCluster under the world lock. Later
// changes to the world do not reach a handle that is already open.
struct W32Cluster {
  std::vector<std::u16string> nodes;
};
struct W32ClusterEnum {
  std::vector<std::u16string> nodes;
};

namespace {

using namespace w32sim;

constexpr std::string_view kClusterFile = "cluster";
constexpr char kLibrary[] = "clusapi.dll";
constexpr const char* kExports[] = {"OpenCluster", "CloseCluster", "ClusterOpenEnum", "ClusterEnum",
                                    "ClusterCloseEnum"};

// Clusters and enumerations handed out.
HandleSet gHandles;

// A key may occur many times in a section, as "node" and "server" do; all its values are returned
// in file order.
std::vector<std::string> Values(const Section& section, std::string_view key) {
  std::vector<std::string> values;
  for (const Entry& entry : section.entries) {
    if (entry.key == key) values.push_back(entry.value);
  }
  return values;
}

// Splits a list of NUL-terminated names that an empty name ends: "N1", NUL, "N2", NUL, NUL gives
// N1 and N2. The step of size + 1 passes over each terminator. Null gives no names.
std::vector<std::u16string> Names(LPCWSTR list) {
  std::vector<std::u16string> names;
  while (list != nullptr && *list != u'\0') {
    names.emplace_back(list);
    list += names.back().size() + 1;
  }
  return names;
}

}  // namespace

HCLUSTER OpenCluster(LPCWSTR name) {
  std::vector<std::u16string> nodes;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    World& world = CurrentWorld();
    if (const DWORD error = EnterCall("OpenCluster")) {
      SetLastError(error);
      return nullptr;
    }
    // A null name asks for the cluster this machine belongs to. It is matched further down by the
    // machine's name among the nodes, while a given name is matched against the cluster's name and
    // its servers.
    const std::string wanted = name == nullptr ? std::string() : FoldBytes(Wtf8FromUtf16(name));
    const std::string machine = FoldBytes(world.files["identity"].Value("machine", "name"));
    bool found = false;
    for (const Section& section : world.files[std::string(kClusterFile)].sections) {
      if (section.name != "cluster") continue;
      bool reaches = false;
      for (const std::string& key : {std::string("name"), std::string("server")}) {
        for (const std::string& value : Values(section, key)) {
          reaches = reaches || FoldBytes(value) == wanted;
        }
      }
      if (name == nullptr) {
        for (const std::string& node : Values(section, "node")) {
          reaches = reaches || FoldBytes(node) == machine;
        }
      }
      if (!reaches) continue;
      for (const std::string& node : Values(section, "node")) {
        std::u16string text;
        // A node whose text does not convert is left out, so the later nodes move up in the
        // enumeration.
        if (Utf16FromWtf8(node, &text)) nodes.push_back(text);
      }
      found = true;
      // The first cluster that matches is used, even if a later section would match too.
      break;
    }
    // Success is tracked apart from the node list, so a cluster without nodes still opens.
    if (!found) {
      SetLastError(RPC_S_SERVER_UNAVAILABLE);
      return nullptr;
    }
  }
  auto* cluster = new W32Cluster{std::move(nodes)};
  gHandles.Add(cluster);
  return cluster;
}

BOOL CloseCluster(HCLUSTER cluster) {
  // Removing the handle is both the check and the claim on it: a second close of the same handle
  // finds nothing and fails before the delete.
  if (!gHandles.Remove(cluster)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete cluster;
  return TRUE;
}

HCLUSENUM ClusterOpenEnum(HCLUSTER cluster, DWORD types) {
  if (!gHandles.Has(cluster)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("ClusterOpenEnum")) {
      SetLastError(error);
      return nullptr;
    }
  }
  auto* enumeration = new W32ClusterEnum;
  // The names are copied, so the enumeration stays usable after its cluster is closed. Without the
  // node bit it is empty, and the first ClusterEnum reports no more items.
  if ((types & CLUSTER_ENUM_NODE) != 0) enumeration->nodes = cluster->nodes;
  gHandles.Add(enumeration);
  return enumeration;
}

DWORD ClusterEnum(HCLUSENUM enumeration, DWORD index, DWORD* type, LPWSTR name, DWORD* units) {
  if (!gHandles.Has(enumeration)) return ERROR_INVALID_HANDLE;
  if (type == nullptr || units == nullptr) return ERROR_INVALID_PARAMETER;
  if (index >= enumeration->nodes.size()) return ERROR_NO_MORE_ITEMS;
  const std::u16string& node = enumeration->nodes[index];
  *type = CLUSTER_ENUM_NODE;
  // The buffer must hold the terminator too, so a count equal to the name's length is too small:
  // "NODE1" needs 6 units. The count returned is 5 both here and on success, and a caller sizing a
  // buffer must add one. A null buffer is answered the same way.
  if (name == nullptr || *units <= node.size()) {
    *units = static_cast<DWORD>(node.size());
    return ERROR_MORE_DATA;
  }
  std::memcpy(name, node.c_str(), (node.size() + 1) * sizeof(WCHAR));
  *units = static_cast<DWORD>(node.size());
  return ERROR_SUCCESS;
}

DWORD ClusterCloseEnum(HCLUSENUM enumeration) {
  if (!gHandles.Remove(enumeration)) return ERROR_INVALID_HANDLE;
  delete enumeration;
  return ERROR_SUCCESS;
}

DWORD W32SimAddCluster(LPCWSTR name, LPCWSTR nodes, LPCWSTR servers) {
  if (name == nullptr || *name == u'\0' || nodes == nullptr || *nodes == u'\0') {
    return ERROR_INVALID_PARAMETER;
  }
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  Section cluster{"cluster", {{"name", Wtf8FromUtf16(name)}}};
  for (const std::u16string& node : Names(nodes)) {
    cluster.entries.push_back({"node", Wtf8FromUtf16(node)});
  }
  for (const std::u16string& server : Names(servers)) {
    cluster.entries.push_back({"server", Wtf8FromUtf16(server)});
  }
  // The cluster goes at the end of the file, so an earlier one that answers to the same name is
  // still the one OpenCluster finds.
  world.files[std::string(kClusterFile)].sections.push_back(std::move(cluster));
  const std::string module = world.files["identity"].Value("machine", "systemRoot", "C:\\Windows") +
                             "\\System32\\" + kLibrary;
  std::vector<Section>& modules = world.files["modules"].sections;
  bool listed = false;
  // The module is listed once however many clusters are added; paths are compared folded.
  for (const Section& section : modules)
    listed = listed || FoldBytes(section.name) == FoldBytes(module);
  if (!listed) {
    Section section{module, {}};
    for (const char* function : kExports) section.entries.push_back({"export", function});
    modules.push_back(std::move(section));
  }
  if (const DWORD error = SaveWorldFile(world, std::string(kClusterFile))) return error;
  return SaveWorldFile(world, "modules");
}
