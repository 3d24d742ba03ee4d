// Fuzzes a writers' container's restore from its stream: the input is everything the data stream
// hands the container for its record (the end of the object after the input's last byte), read
// into a restore context of two selected objects over the stand-in's service with one writer.
// A record the container refuses (another magic, a byte count of 0 or above 64 MiB, more bytes
// counted than the stream holds, no zero byte inside the count, the end before the record's
// header) fails with its status and leaves the restore untouched: no object context made, no
// restore begun, no document given to the restore. A record it takes either starts the restore
// of both objects, in order, each with its context, or fails in the restore's own check of the
// document before any context is made.
//
// Input: the container's stream bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kclientctx.h"
#include "ksysobjctx.h"
#include "kvamio.h"
#include "kvsscntimp.h"
#include "sup++/kerror.h"
#include "sup/bytes.h"
#include "vam_fuzz_node.h"
#include "vam_objects.h"
#include "win_sanitizer.h"

namespace {

using ods_fuzz_node::Require;

constexpr uint32_t kStatusUnknownBackupType = 5128;
constexpr uint32_t kServiceRefusedDocument = 0x80042311;
constexpr size_t kLargestInput = 1 << 17;

constexpr char kWriterId[] = "{AAAAAAAA-0000-0000-0000-000000000001}";
constexpr char kWriters[] =
    "[writer]\ninstance={11111111-0000-0000-0000-000000000001}\n"
    "id={AAAAAAAA-0000-0000-0000-000000000001}\nname=Alpha Writer\nusage=1\nsource=1\n"
    "restoreMethod=1\n"
    "[component]\ntype=1\nname=Db\n";

// The input as the object's stream: read in order, the end of the object past its last byte.
class InputIo : public vam::KVamIo {
 public:
  InputIo(uint8_t const* data, size_t size) : m_data(data), m_left(size) {}

 protected:
  void ReadObject(uint32_t size, void* buffer) override {
    if (size > m_left) {
      m_left = 0;
      vam::Raise(vam::kTraceVamExc, vam::KVssCntImp::kStatusEndOfObject, __LINE__, "fuzz",
                 "InputIo::ReadObject");
    }
    std::memcpy(buffer, m_data, size);
    m_data += size;
    m_left -= size;
  }
  void WriteObject(uint32_t, void const*) override { Require(false); }

 private:
  uint8_t const* m_data;
  size_t m_left;
};

class Container : public vam::KVssCntImp {
 public:
  explicit Container(vam::KManager* manager) : KVssCntImp(manager, nullptr, Entry()) {}
  std::unique_ptr<vam::KVamIo> MakeDataIo(_tagODSOBJECT* object) override {
    auto io = std::make_unique<InputIo>(data, size);
    io->Init(object, 0);
    return io;
  }
  uint8_t const* data = nullptr;
  size_t size = 0;

 private:
  static vam::ContainerEntry Entry() {
    vam::ContainerEntry entry;
    entry.name = "Writers";
    entry.className = "KVssCntImp";
    return entry;
  }
};

// An object whose restore begin is counted, with the context it was given.
class Object : public vam_test::QuietObject<vam::KVssObjImp> {
 public:
  Object(vam::KManager* manager, vam::KSysCntImp* parent, char const* name)
      : QuietObject(manager, parent, KB::KString(name),
                    KB::KWinUtil::KWinGuid(KB::KString(kWriterId)), "FuzzObject") {}
  void RestoreBegin(vam::KSysObjCtx* context) override { begun.push_back(context); }
  std::vector<vam::KSysObjCtx*> begun;
};

vam_fuzz_node::Node g_node;
vam::KManager* g_manager = nullptr;
Container* g_container = nullptr;
Object* g_objects[2] = {};

// Whether the container must refuse the record, read apart from it.
bool Refused(uint8_t const* data, size_t size) {
  if (size < 8 || bytes::GetU32(data) != vam::KVssCntImp::kDocumentMagic) return true;
  const uint32_t count = bytes::GetU32(data + 4);
  if (count == 0 || count > vam::KVssCntImp::kLargestDocument || count > size - 8) return true;
  return std::find(data + 8, data + 8 + count, 0) == data + 8 + count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_node = vam_fuzz_node::Start("vamputdata_fuzz", {{"vss", kWriters}});
  g_manager = vam_fuzz_node::Manager(g_node.v60);
  g_container = new Container(g_manager);
  for (int i = 0; i < 2; ++i) {
    g_objects[i] = new Object(g_manager, g_container, i == 0 ? "First" : "Second");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kLargestInput) return 0;
  for (Object* object : g_objects) object->begun.clear();
  g_container->data = data;
  g_container->size = size;
  vam::KClientCtx context(g_manager, 0);
  context.InitializeForRestore_Stage1({g_objects[0], g_objects[1]});
  _tagODSOBJECT record{};
  uint32_t status = SVC_OK;
  try {
    g_container->ObjectPutData(&record, &context);
  } catch (KB::KError const& error) {
    status = error.GetOriginalCcode();
  }
  const bool refused = Refused(data, size);
  if (refused || status != SVC_OK) {
    if (refused) {
      Require(status == vam::kStatusCorruptRecord || status == vam::KVssCntImp::kStatusNoData ||
              status == vam::KVssCntImp::kStatusEndOfObject);
      Require(context.GetBackupComponentsDocument().IsEmpty());
    } else {
      Require(status == kStatusUnknownBackupType || status == kServiceRefusedDocument);
    }
    for (Object* object : g_objects) {
      Require(object->begun.empty());
      Require(context.IsObjectReported(object));  // no context of its own
      try {
        context.GetSysObjectCtx(object);
        Require(false);
      } catch (KB::KError const&) {
      }
    }
    Require(!context.IsPreRestoreDone());
    return 0;
  }
  for (Object* object : g_objects) {
    Require(object->begun.size() == 1);
    Require(object->begun[0] == context.GetSysObjectCtx(object));
  }
  Require(context.IsPreRestoreDone());
  context.PostRestore();
  return 0;
}
