// Internal side of system control and configuration: the support-service handlers, the
// control codes' actions, the variant wire codec and the caller check they share.
#pragma once

#include <cstdint>

#include "sup/sysctl.h"

struct _tagSYSINS;

// Support service commands 6 and 7.
uint32_t PrvRpl_SYS_CONTROL(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                            uint8_t* packet);
uint32_t PrvRpl_SYS_CONFIG(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                           uint8_t* packet);

// Performs one control code over its 20 variants; 3 for an unknown code.
[[nodiscard]] uint32_t PrvSystemControl(uint32_t code, SVC_VARIANT* variants);

// One variant on the wire (SVC_WIRE_VARIANT_BYTES): numbers little-endian at the value's start,
// the rest of the value zero. 36 for a pointer kind, which never travels; the bytes are zero
// then.
[[nodiscard]] uint32_t PrvEncodeWireVariant(const SVC_VARIANT& variant, uint8_t* bytes);
// 36 for a pointer kind; the variant is empty then.
[[nodiscard]] uint32_t PrvDecodeWireVariant(const uint8_t* bytes, SVC_VARIANT* variant);

// The serving-side connection's caller may change the node: these requests carry no ticket,
// so only a caller in this process or on a connection a ticket check has authenticated is
// trusted. 99 for any other, or the pin's status.
[[nodiscard]] uint32_t PrvCheckTrustedCaller(SVC_HANDLE connection);

// Decodes a configuration request into the driver's variants after checking every length
// against the `length` bytes received: 36 when it does not hold together. The text and record
// variants point into the packet.
[[nodiscard]] uint32_t PrvDecodeConfigRequest(uint8_t* packet, uint32_t length,
                                              SVC_HANDLE* instance, SVC_VARIANT* variants);
