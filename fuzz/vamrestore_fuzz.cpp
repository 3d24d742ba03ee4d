// Fuzzes the start of a restore from a stored backup components document: the input is the
// document a container read back from the medium, handed to a restore context's second stage
// over the stand-in's service with two writers (one restoring with a move, one never restored
// through the service). Whatever the text, the stage either reads a known backup type and the
// service takes the document, or it fails with 5128 (no root, no known type, nested too deep)
// or with the service's refusal of a document that is not its own; a failed stage rebuilds no
// writer. A stage that succeeds has rebuilt only components of their own writers, and every
// one of them is then selected (or refused by the service as not of the document, where the
// document names another instance of the writer), the pre-restore and the post-restore run
// without an error, and the post-restore follows the pre-restore once.
//
// Input: the document's bytes, up to the first zero byte (a text of the medium's record).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kclientctx.h"
#include "kvsstext.h"
#include "sup++/kerror.h"
#include "vam_fuzz_node.h"
#include "vam_objects.h"
#include "win_sanitizer.h"

namespace {

using ods_fuzz_node::Require;

constexpr uint32_t kStatusUnknownBackupType = 5128;
constexpr uint32_t kServiceRefusedDocument = 0x80042311;
constexpr uint32_t kServiceObjectNotFound = 0x80042308;
constexpr size_t kLargestDocument = 1 << 16;

constexpr char kWriters[] =
    "[writer]\ninstance={11111111-0000-0000-0000-000000000001}\n"
    "id={AAAAAAAA-0000-0000-0000-000000000001}\nname=Alpha Writer\nusage=1\nsource=1\n"
    "restoreMethod=1\nschema=0x200\n"
    "[component]\ntype=1\nname=Db\n"
    "[component]\ntype=2\nlogicalPath=Logs\nname=Files\n"
    "[writer]\ninstance={11111111-0000-0000-0000-000000000002}\n"
    "id={AAAAAAAA-0000-0000-0000-000000000002}\nname=Never Writer\nusage=1\nsource=1\n"
    "restoreMethod=1\nrestoreCondition=1\n"
    "[component]\ntype=2\nname=Cfg\n";

vam_fuzz_node::Node g_node;
vam::KManager* g_manager = nullptr;
std::vector<std::unique_ptr<vam_test::NamedObject>> g_objects;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_node = vam_fuzz_node::Start("vamrestore_fuzz", {{"vss", kWriters}});
  g_manager = vam_fuzz_node::Manager(g_node.v60);
  for (char const* id :
       {"{AAAAAAAA-0000-0000-0000-000000000001}", "{AAAAAAAA-0000-0000-0000-000000000002}"}) {
    g_objects.push_back(std::make_unique<vam_test::NamedObject>(
        KB::KString("Writer"), KB::KWinUtil::KWinGuid(KB::KString(id))));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kLargestDocument) return 0;
  const KB::KString document(std::string(reinterpret_cast<char const*>(data), size).c_str());
  vam::KClientCtx context(g_manager, 0);
  context.InitializeForRestore_Stage1({g_objects[0].get(), g_objects[1].get()});
  uint32_t status = SVC_OK;
  try {
    context.InitializeForRestore_Stage2(document);
  } catch (KB::KError const& error) {
    status = error.GetOriginalCcode();
  }
  Require(context.GetKind() == vam::kContextRestore);
  Require(context.GetSnapMode() <= vam::kSnapCopy);
  if (status != SVC_OK) {
    Require(status == kStatusUnknownBackupType || status == kServiceRefusedDocument);
    if (status == kStatusUnknownBackupType) Require(context.GetSnapMode() == vam::kSnapCopy);
    for (auto const& writer : context.GetWriters()) Require(writer->GetComponents().empty());
    return 0;
  }
  for (auto const& writer : context.GetWriters()) {
    for (vam::KComponentRef const& component : writer->GetComponents()) {
      Require(vam::SameGuid(component->GetWriterId(), writer->GetWriterId()));
      // The selection names the machine's writer instance, which the document may not hold.
      try {
        context.AddComponent(writer.get(), component);
      } catch (KB::KError const& error) {
        Require(error.GetOriginalCcode() == kServiceObjectNotFound);
      }
    }
  }
  try {
    context.PreRestore();
    Require(context.IsPreRestoreDone());
    context.PostRestore();
  } catch (KB::KError const&) {
    Require(false);
  }
  Require(!context.IsPreRestoreDone());
  return 0;
}
