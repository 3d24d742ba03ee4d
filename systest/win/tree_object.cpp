// The bundle test agent's system object over the world's D:\Tree: the manager's steps of a
// system object's backup (descriptor, volume selected, snapshot, open, bundle, close) and of its
// restore (restart check, open, restore loop, renames, close), each on a client context of the
// data stream's task.
#include "tree_object.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kbundlestreamentry.h"
#include "kbundlestreammanager.h"
#include "kclientctx.h"
#include "ksysobjctx.h"
#include "ksysobjimp.h"
#include "ods/classdrv.h"
#include "sup++/kerror.h"
#include "sup/status.h"
#include "vam_int.h"
#include "winapi.h"

namespace tree_object {
namespace {

namespace fs = std::filesystem;

constexpr char kTree[] = "D:\\Tree";
constexpr char kOrders[] = "tree-restore.txt";
constexpr char kResult[] = "tree-result.txt";
constexpr char kBelow[] = "below ";
constexpr char kHold[] = "hold ";
// Any mode but in place and the file-name mode puts the alternate path in the volume's place.
constexpr uint32_t kAlternateModeVolume = 2;

// Beside the world's own files, which the world reads every one of as it opens.
fs::path Folder() {
  const char* world = std::getenv("KR_W32SIM_WORLD");
  return world != nullptr ? fs::path(world) / "tree" : fs::path();
}

// The system object as the manager holds it; with an alternate path its restore goes below it.
class TreeObject : public vam::KSysObjImp {
 public:
  TreeObject() : KSysObjImp(nullptr, nullptr, KB::KString(kName), "KSysObjImp") {}

  void RestoreObject(vam::KSysObjCtx* context) override {
    if (m_alternate.IsEmpty()) return KSysObjImp::RestoreObject(context);
    RestoreFiles(context, kAlternateModeVolume, kRestoreOpenMode);
    FinalizeRestore(context);
  }
  void OnFileHeader(vam::KSysObjCtx* context, vam::KVamHeader& header, uint32_t alternate,
                    uint32_t openMode) override {
    if (m_alternate.IsEmpty())
      return KSysObjImp::OnFileHeader(context, header, alternate, openMode);
    context->GetBundleManager().SubmitFileBegin(alternate, openMode, &m_alternate,
                                                vam::KBundleRestoreEntry::NoTransaction());
  }
  void SetAlternate(std::string const& path) { m_alternate = KB::KString(path.c_str()); }

 private:
  KB::KString m_alternate;
};

uint64_t TaskOf(_tagODSOBJECT const* object) {
  return OdsClsGetTaskHandle(object->task);
}

// Files held open for the restore's length, closed when it goes.
class HeldFiles {
 public:
  ~HeldFiles() {
    for (HANDLE file : m_files) CloseHandle(file);
  }
  // False when the file would not open.
  bool Hold(std::string const& path) {
    const std::u16string wide(path.begin(), path.end());
    HANDLE file = CreateFileW(reinterpret_cast<LPCWSTR>(wide.c_str()), GENERIC_READ,
                              FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    m_files.push_back(file);
    return true;
  }

 private:
  std::vector<HANDLE> m_files;
};

void Record(uint32_t status, uint32_t flags) {
  std::ofstream(Folder() / kResult, std::ios::trunc)
      << "status " << status << " flags " << flags << '\n';
}

uint32_t RestoreWith(_tagODSOBJECT* object, TreeObject& tree, HeldFiles& held) {
  std::ifstream orders(Folder() / kOrders);
  std::string line;
  if (!std::getline(orders, line)) return SVC_BAD_ARGUMENT;
  if (line.starts_with(kBelow)) {
    tree.SetAlternate(line.substr(sizeof kBelow - 1));
  } else if (line != "in place") {
    return SVC_BAD_ARGUMENT;
  }
  while (std::getline(orders, line)) {
    if (!line.starts_with(kHold) || !held.Hold(line.substr(sizeof kHold - 1))) {
      return SVC_BAD_ARGUMENT;
    }
  }
  vam::KClientCtx client(nullptr, TaskOf(object));
  client.InitializeForRestore_Stage1({});
  vam::KSysObjCtx context(&client, &tree);
  tree.RestoreBegin(&context);
  tree.Open(&context, object);
  try {
    tree.RestoreObject(&context);
  } catch (KB::KError const&) {
    tree.Close(&context, object);
    throw;
  }
  object->objectFlags |= vam::kObjectRestored;
  tree.Close(&context, object);
  return SVC_OK;
}

uint32_t StatusOf(KB::KError const& error) {
  return error.GetCcode() != 0 ? error.GetCcode() : uint32_t{SVC_BAD_ARGUMENT};
}

}  // namespace

uint32_t Backup(_tagODSOBJECT* object) {
  TreeObject tree;
  vam::KClientCtx client(nullptr, TaskOf(object));
  client.InitializeForBackup({});
  vam::KSysObjCtx context(&client, &tree);
  tree.AddFileToBackup(&context, KB::KString(kTree), KB::KString("*"), true);
  tree.BackupBegin(&context);
  client.CreateSnapshot();
  tree.Open(&context, object);
  try {
    tree.BackupObject(&context, object);
  } catch (KB::KError const&) {
    tree.Close(&context, object);
    throw;
  }
  object->objectFlags |= vam::kObjectBackedUp;
  tree.Close(&context, object);
  return SVC_OK;
}

uint32_t Restore(_tagODSOBJECT* object) {
  TreeObject tree;
  HeldFiles held;
  uint32_t status = SVC_OK;
  try {
    status = RestoreWith(object, tree, held);
  } catch (KB::KError const& error) {
    status = StatusOf(error);
  }
  Record(status, object->restoreEndFlags);
  return status;
}

}  // namespace tree_object
