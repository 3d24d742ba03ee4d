// The virtual loader's stand-in, linked in place of the device controller client's calls.
#include "vtc_standin.h"

#include <cstring>
#include <new>

#include "dcs/device.h"
#include "dcs/protocol.h"
#include "sup/bytes.h"
#include "sup/status.h"
#include "sup/taglist.h"

namespace {

constexpr SVC_HANDLE kLoader = 0x7A11;

struct State {
  std::vector<vtc_standin::Cartridge> cartridges;
  std::vector<vtc_standin::Call> calls;
  std::function<std::string()> witness;
  uint32_t failNext = 0;
  int32_t loaders = 0;
  int32_t lists = 0;
  uint32_t fills = 0;
};

State& Current() {
  static State* state = new State;
  return *state;
}

// A cartridge's record as the client files it: its fields after the item's own header.
uint32_t Fill(SVC_TAGGED_LIST* list) {
  ++Current().fills;
  for (const vtc_standin::Cartridge& c : Current().cartridges) {
    void* item = nullptr;
    const uint32_t status = SvcAddTaggedItemToList(list, &c.id, &item);
    if (status != SVC_OK) return status;
    auto* r = static_cast<uint8_t*>(item);
    std::memset(r + 44, 0, DCS_VTCINFO_BYTES - 44);
    std::memcpy(r + 44, c.name.data(), std::min<size_t>(c.name.size(), 256));
    for (uint32_t word = 0; word < 4; ++word) bytes::PutU32(r + 300 + 4 * word, c.id.data[word]);
    const uint32_t words[] = {c.extents, c.slot, c.exported, c.error, c.reason};
    for (uint32_t at = 0; at < 5; ++at) bytes::PutU32(r + 316 + 4 * at, words[at]);
    for (uint32_t folder = 0; folder < 4; ++folder) {
      bytes::PutU32(r + 336 + 12 * folder, c.folders[folder].amount);
      bytes::PutU32(r + 340 + 12 * folder, c.folders[folder].flag);
    }
  }
  return SVC_OK;
}

vtc_standin::Cartridge* Named(const SVC_GUID* id) {
  for (vtc_standin::Cartridge& c : Current().cartridges) {
    if (std::memcmp(&c.id, id, sizeof *id) == 0) return &c;
  }
  return nullptr;
}

uint32_t Act(const char* action, const SVC_GUID* id, uint32_t flag) {
  State& state = Current();
  state.calls.push_back({action, *id, flag, state.witness ? state.witness() : std::string()});
  if (state.failNext != 0) {
    const uint32_t status = state.failNext;
    state.failNext = 0;
    return status;
  }
  vtc_standin::Cartridge* c = Named(id);
  if (c == nullptr) return SVC_NOT_FOUND;
  if (std::strcmp(action, "import") == 0) c->exported = 0;
  if (std::strcmp(action, "export") == 0) c->exported = 1;
  if (std::strcmp(action, "repair") == 0) c->error = 0;
  if (std::strcmp(action, "delete") == 0)
    state.cartridges.erase(state.cartridges.begin() + (c - state.cartridges.data()));
  return SVC_OK;
}

}  // namespace

namespace vtc_standin {

void Serve(std::vector<Cartridge> cartridges) {
  Current().cartridges = std::move(cartridges);
}
void Witness(std::function<std::string()> witness) {
  Current().witness = std::move(witness);
}
void FailNext(uint32_t status) {
  Current().failNext = status;
}
const std::vector<Call>& Calls() {
  return Current().calls;
}
int32_t OpenLoaders() {
  return Current().loaders;
}
int32_t OpenLists() {
  return Current().lists;
}
uint32_t ListFills() {
  return Current().fills;
}
void Reset() {
  Current() = State{};
}

}  // namespace vtc_standin

extern "C" {
SUP_STATUS __wrap_EntDcsAllocateLoader(SVC_HANDLE, const SVC_GUID*, SVC_HANDLE,
                                       SVC_HANDLE* handle) {
  ++Current().loaders;
  *handle = kLoader;
  return SVC_OK;
}
SUP_STATUS __wrap_EntDcsReleaseLoader(SVC_HANDLE loader) {
  if (loader != kLoader) return SVC_INVALID_HANDLE;
  --Current().loaders;
  return SVC_OK;
}
SUP_STATUS __wrap_EntDcsVldAllocateVtcList(SVC_HANDLE device, SVC_TAGGED_LIST** list) {
  *list = nullptr;
  if (device != kLoader) return SVC_INVALID_HANDLE;
  auto* made = new (std::nothrow) SVC_TAGGED_LIST{};
  if (made == nullptr) return SVC_NO_MEMORY;
  uint32_t status = SvcInitializeTaggedList(0, DCS_VTCINFO_BYTES, made);
  if (status == SVC_OK) status = Fill(made);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseTaggedList(made));
    SUP_IGNORE_STATUS(SvcDeinitializeTaggedList(made));
    delete made;
    return status;
  }
  ++Current().lists;
  *list = made;
  return SVC_OK;
}
SUP_STATUS __wrap_EntDcsVldRefreshVtcList(SVC_HANDLE device, SVC_TAGGED_LIST* list) {
  if (device != kLoader || list == nullptr) return SVC_INVALID_HANDLE;
  SUP_IGNORE_STATUS(SvcReleaseTaggedList(list));
  return Fill(list);
}
SUP_STATUS __wrap_EntDcsVldReleaseVtcList(SVC_TAGGED_LIST** list) {
  if (list == nullptr || *list == nullptr) return SVC_OK;
  SUP_IGNORE_STATUS(SvcReleaseTaggedList(*list));
  SUP_IGNORE_STATUS(SvcDeinitializeTaggedList(*list));
  delete *list;
  *list = nullptr;
  --Current().lists;
  return SVC_OK;
}
SUP_STATUS __wrap_EntDcsVldImportVtc(SVC_HANDLE, const SVC_GUID* cartridge) {
  return Act("import", cartridge, 0);
}
SUP_STATUS __wrap_EntDcsVldExportVtc(SVC_HANDLE, const SVC_GUID* cartridge) {
  return Act("export", cartridge, 0);
}
SUP_STATUS __wrap_EntDcsVldRepairVtc(SVC_HANDLE, const SVC_GUID* cartridge) {
  return Act("repair", cartridge, 0);
}
SUP_STATUS __wrap_EntDcsVldDeleteVtc(SVC_HANDLE, uint32_t flags, const SVC_GUID* cartridge) {
  return Act("delete", cartridge, flags);
}
}
