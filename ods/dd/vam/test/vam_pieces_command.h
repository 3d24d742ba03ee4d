// A pieces service command in memory for the pieces manager's tests and fuzz target: the
// 20-byte packet header and the request body, the reply written over them in the same packet.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kpiecesmanager.h"
#include "ods++/kvampieces.h"
#include "sup/bytes.h"
#include "sup/iobuf.h"

namespace vam_pieces_command {

class MemoryCommand : public vam::KPiecesCommand {
 public:
  explicit MemoryCommand(std::vector<uint8_t> const& body, uint32_t maxSize = SVC_PACKET_MAX_LENGTH)
      : m_packet(SVC_PACKET_HEADER_BYTES, 0), m_maxSize(maxSize) {
    m_packet.insert(m_packet.end(), body.begin(), body.end());
    SetLength(static_cast<uint32_t>(m_packet.size()));
  }
  uint8_t* Packet() override { return m_packet.data(); }
  uint32_t GetLength() const override { return bytes::GetU32(m_packet.data() + 12); }
  void SetLength(uint32_t length) override {
    if (m_packet.size() < length) m_packet.resize(length);
    bytes::PutU32(m_packet.data() + 12, length);
  }
  uint32_t MaxSize() const override { return m_maxSize; }
  // The reply's bytes behind the header.
  std::span<uint8_t const> Reply() const {
    return {m_packet.data() + SVC_PACKET_HEADER_BYTES, GetLength() - SVC_PACKET_HEADER_BYTES};
  }

 private:
  std::vector<uint8_t> m_packet;
  uint32_t m_maxSize;
};

}  // namespace vam_pieces_command
