// Fuzzes a shadow-copy object's restore loop with arbitrary bytes as the object's stream: the
// header reader, the restore entries and the restore streams write whatever the bytes describe
// onto the stand-in's C volume below a target folder of the run's own (alternate mode 0 or 1 by
// the first byte, the rest the stream). Whatever the bytes, the loop ends (at the end record, at
// the end of the data, or with the first error), every stream is stopped and every entry goes
// back to the pool, and nothing outside the target folder is created, changed or removed.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <system_error>

#include "kbundlestreammanager.h"
#include "kclientctx.h"
#include "kheadermanager.h"
#include "ksysobjctx.h"
#include "kvamio.h"
#include "vam_fuzz_node.h"
#include "win_sanitizer.h"

namespace {

namespace fs = std::filesystem;
using ods_fuzz_node::Require;

constexpr size_t kLargestStream = 1 << 16;
constexpr uint32_t kEndOfData = 0x70012;
constexpr char kTarget[] = "C:\\fz\\t";

// The object's stream over the input's bytes.
class InputIo : public vam::KVamIo {
 public:
  InputIo(uint8_t const* data, size_t size) : KVamIo("KVamIo"), m_data(data), m_size(size) {}

 protected:
  void WriteObject(uint32_t, void const*) override { std::abort(); }
  void ReadObject(uint32_t size, void* buffer) override {
    if (m_size - m_at < size) {
      vam::Raise(vam::kTraceVamExc, kEndOfData, __LINE__, "fuzz", "KVamIo::ReadObject");
    }
    std::memcpy(buffer, m_data + m_at, size);
    m_at += size;
  }
  uint32_t PutAttributes() override { return SVC_OK; }

 private:
  uint8_t const* m_data;
  size_t m_size;
  size_t m_at = 0;
};

fs::path g_volume;
vam::KClientCtx* g_client = nullptr;
vam::KSysObjCtx* g_object = nullptr;

// Every entry of the volume outside the target folder, with its size and contents' first bytes.
std::map<std::string, std::string> Outside() {
  std::map<std::string, std::string> entries;
  const fs::path target = g_volume / "fz" / "t";
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(g_volume, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    Require(!error);
    if (it->path() == target) {
      it.disable_recursion_pending();
      continue;
    }
    std::string state = it->is_directory() ? "dir" : "file";
    if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      state += std::string(std::istreambuf_iterator<char>(in), {});
    }
    entries[fs::relative(it->path(), g_volume).string()] = state;
  }
  return entries;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vam_fuzz_node::Start("vamrestorestream_fuzz",
                       {{"volumeset", "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"}});
  g_volume = fs::path(ods_fuzz_node::Folder()) / "world" / "c";
  // What a restore must leave alone: a file beside the target folder and one at the root.
  fs::create_directories(g_volume / "fz" / "t");
  std::ofstream(g_volume / "fz" / "beside.txt") << "beside";
  std::ofstream(g_volume / "keep.txt") << "keep";
  g_client = new vam::KClientCtx(nullptr, 0);
  g_client->InitializeForRestore_Stage1({});
  Require(g_client->GetKind() == vam::kContextRestore);
  g_object = new vam::KSysObjCtx(g_client, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size < 1 || size > kLargestStream) return 0;
  const uint32_t mode = data[0] & 1;
  const std::map<std::string, std::string> before = Outside();
  {
    vam::KBundleManager bundle;
    auto* reader = new vam::KHeaderManager(new InputIo(data + 1, size - 1), "KHeaderManager");
    const KB::KString target(kTarget);
    try {
      bundle.OpenStream(g_object, nullptr, 0, reader, false, false);
      for (;;) {
        (void)reader->ReadHeader();
        const uint32_t type = reader->GetCurrentType();
        if (type == ODS::VamFormat::FILE_DESCRIPTOR) {
          bundle.SubmitFileBegin(mode, 1, &target, vam::KBundleRestoreEntry::NoTransaction());
        } else if (type == ODS::VamFormat::FILE_DATA) {
          bundle.SubmitFileData();
        } else if (type == ODS::VamFormat::BUNDLE_END) {
          bundle.GetStreamManager().ReportStreamErrors();
          break;
        }
      }
    } catch (KB::KError const&) {
      // Refused or cut: the streams are stopped below.
    }
    vam::KBundleStreamManager& streams = bundle.GetStreamManager();
    Require(streams.GetStreamCount() <= vam::KHeaderManager::MAX_BUNDLE_STREAMS);
    try {
      bundle.Deinitialize();
    } catch (KB::KError const&) {
    }
    for (uint32_t id = 0; id < streams.GetStreamCount(); ++id) {
      Require(!streams.GetAnyStream(id)->IsActive());
    }
  }
  Require(Outside() == before);
  std::error_code ignored;
  fs::remove_all(g_volume / "fz" / "t", ignored);
  fs::create_directories(g_volume / "fz" / "t");
  return 0;
}
