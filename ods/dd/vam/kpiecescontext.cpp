// The pieces contexts: group numbering from the header manager, and the two hashes.
#include "kpiecescontext.h"

#include "kpiecesheadermanager.h"

namespace vam {

KPiecesGroupContext::KPiecesGroupContext(KPiecesHeaderManager& manager,
                                         std::optional<uint32_t> stream, char const* name)
    : KB::KBase(name, true), m_manager(manager), m_stream(stream) {}

KPiecesGroupContext::~KPiecesGroupContext() = default;

void KPiecesGroupContext::Reset() {
  m_groupHash.Reset();
  m_offset = KB::KQword(0ull);
  m_groupId = m_manager.NextGroupId();
  m_subGroupId = 0;
}

KB::KString KPiecesGroupContext::HashChunk(void const* data, uint32_t length) {
  m_groupHash.Update(data, length);
  m_offset += KB::KQword(static_cast<unsigned long long>(length));
  m_chunkHash.Update(data, length);
  return m_chunkHash.Finalize();
}

KB::KString KPiecesGroupContext::FinalizeGroupHash() {
  return m_groupHash.Finalize();
}

KPiecesFileContext::KPiecesFileContext(KPiecesHeaderManager& manager, uint32_t stream,
                                       char const* name)
    : KPiecesGroupContext(manager, stream, name) {}

KPiecesFileContext::~KPiecesFileContext() = default;

// What a file left behind, declined or failed halfway, must not reach the next one.
void KPiecesFileContext::Reset() {
  m_parser.Reset();
  m_raw.Resize(0);
  KPiecesGroupContext::Reset();
}

}  // namespace vam
