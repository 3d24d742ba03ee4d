// Packet scrambling: the body of a request or reply on a connection whose handshake chose
// scrambling is transformed byte by byte under a working key that both sides derive from the
// handshake. The 20-byte header stays clear and carries flag 0x2; the length never changes.
// Peers of every version must speak these bytes, so the constants and steps are fixed.
//
// The functions work on a packet as a byte span (header first) plus the number of bytes the
// span holds, so they do not depend on the connection or buffer records.
#pragma once

#include <cstdint>

#include "sup/base.h"

// The working key: key words 1 and 2 of the client's handshake, the low 32 bits of the own
// connection handle and of the peer connection id, summed modulo 2^32. Each side's own handle
// is the other's peer id, so both compute the same key.
uint32_t PrvGetPacketKey(uint32_t keyWord1, uint32_t keyWord2, SVC_HANDLE ownHandle,
                         SVC_HANDLE peerId);

// The transform of body bytes; position 0 is the first byte after the header.
void PrvScrambleBody(uint8_t* body, uint32_t length, uint32_t key);
void PrvUnscrambleBody(uint8_t* body, uint32_t length, uint32_t key);

// For a connection with the scrambled flag, just before the packet leaves: traces "Ses:
// Encrypting packet for %h (%s)", then, when the packet has a body, sets header flag 0x2 and
// scrambles the body. `size` is the number of packet bytes in the span; a header that does not
// fit or a total length outside 20..size gives 36 and changes nothing.
[[nodiscard]] uint32_t PrvEncryptPacket(uint8_t* packet, uint32_t size, uint32_t key,
                                        SVC_HANDLE connection, const char* peerName);
// Right after the body arrived: a packet with header flag 0x2 is traced ("Ses: Decrypting
// packet for %h (%s)") and its body unscrambled, whatever the connection's own flag says; the
// flag stays set. A packet without the flag is left alone. Lengths are checked as above.
[[nodiscard]] uint32_t PrvDecryptPacket(uint8_t* packet, uint32_t size, uint32_t key,
                                        SVC_HANDLE connection, const char* peerName);
