// Internal side of the request packet: the header codec and the buffer sizing rule. The
// connection record that carries a packet buffer and the request lock is in conn_int.h.
#pragma once

#include <atomic>
#include <cstdint>

#include "conn_int.h"
#include "sup/iobuf.h"

// The header in host order.
struct PRV_PACKET_HEADER {
  uint16_t kind;
  uint16_t flags;
  uint32_t serviceId;
  uint32_t commandId;
  uint32_t totalLength;
  uint32_t status;
};

// Writes exactly SVC_PACKET_HEADER_BYTES.
void PrvEncodePacketHeader(const PRV_PACKET_HEADER& header, uint8_t* bytes);
// Reads the header from `size` received bytes: 36 when fewer than 20 bytes are there, or the
// total length is below 20, above 5,242,900 or beyond `size`. The header is not written then.
[[nodiscard]] uint32_t PrvDecodePacketHeader(const uint8_t* bytes, uint32_t size,
                                             PRV_PACKET_HEADER* header);

// Where the packet starts in a buffer.
inline uint8_t* PrvIOBufferPacket(_tagSYSIO* buffer) {
  return reinterpret_cast<uint8_t*>(buffer + 1);
}

// Makes `*buffer` (null: none yet) hold at least `length` packet bytes under the sizing rule;
// on failure the buffer is unchanged.
[[nodiscard]] uint32_t PrvSizeIOBuffer(uint32_t length, _tagSYSIO** buffer);
