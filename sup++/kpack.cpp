// Pack archives as class-layer objects.
#include "sup++/kpack.h"

#include "kfile_int.h"
#include "sup++/kerror.h"
#include "sup/pack.h"
#include "sup/status.h"

namespace KB {

namespace {

void Check(uint32_t status, char const* function) {
  if (status != SVC_OK) KB_RAISE(TRACE_CRITICAL, status, function);
}

}  // namespace

KPack::KPack(char const* name) : KBase(name, true), m_pack(0) {}

KPack::KPack(KString const& path, bool create, unsigned int keyLength, void const* key,
             char const* name)
    : KPack(name) {
  Open(path, create, keyLength, key);
}

KPack::~KPack() {
  KB_RELEASE_TRACED(m_pack, SvcPack2Close, "Close");
}

void KPack::Open(KString const& path, bool create, unsigned int keyLength, void const* key) {
  Close();
  SVC_HANDLE pack = 0;
  Check(SvcPack2Open(PATH_MAP_NONE, path, create ? 1 : 0, keyLength, key, &pack), "Open");
  m_pack = pack;
}

void KPack::AddFile(KString const& path, bool compress) {
  AddFile(path, path, compress);
}

void KPack::AddFile(KString const& path, KString const& name, bool compress) {
  Check(SvcPack2AddFileEx(m_pack, PATH_MAP_NONE, path, name, compress ? 1 : 0), "AddFile");
}

void KPack::Extract(KString const& destination) {
  Check(SvcPack2Extract(m_pack, PATH_MAP_NONE, destination), "Extract");
}

void KPack::Finalize() {
  Check(SvcPack2Finalize(m_pack), "Finalize");
}

void KPack::Close() {
  Check(ReleaseHandle(m_pack, SvcPack2Close), "Close");
}

}  // namespace KB
