// Fuzzes the request packet as a server receives it: the header decoder must refuse or decode
// any bytes without overrun, and an accepted header must re-encode to the bytes read. An
// accepted request is then served in-process through the registry and a request table, whose
// handlers read and overwrite every byte they are told they were given.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "driver_int.h"
#include "iobuf_int.h"
#include "kernel_int.h"
#include "service_int.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/service.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kSumStatus = 0x5000;
constexpr uint32_t kSlots = 3;

void Require(bool condition) {
  if (!condition) std::abort();
}

uint32_t Sum(_tagSYSINS*, SVC_HANDLE, uint32_t length, uint8_t* packet) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < length; ++i) sum += packet[i];
  return kSumStatus | (sum & 0xFF);
}

uint32_t Overwrite(_tagSYSINS*, SVC_HANDLE, uint32_t length, uint8_t* packet) {
  std::memset(packet + SVC_PACKET_HEADER_BYTES, 0xA5, length - SVC_PACKET_HEADER_BYTES);
  return SVC_OK;
}

const SVC_REQUEST_HANDLER kTable[kSlots] = {Sum, Overwrite, nullptr};

uint32_t Entry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  if (command != SVC_IOCMD_SERVICE_REQUEST) return SVC_NOT_HANDLED;
  return SvcDispatchService(instance, kSlots, kTable, arguments);
}

_tagSYSCON* g_connection = nullptr;

bool StartKernel() {
  if (OsdInitSemaphoreManager() != SVC_OK || OsdInitMemoryManager() != SVC_OK ||
      PrvInitMutexManager() != SVC_OK || PrvInitMemoryManager() != SVC_OK ||
      PrvInitHandleManager() != SVC_OK || PrvInitSemaphoreManager() != SVC_OK) {
    return false;
  }
  SVC_HANDLE handle = 0;
  void* object = nullptr;
  if (SvcAllocateHandle(HANDLE_TYPE_INSTANCE, sizeof(_tagSYSINS), "Fuzz: Instance", &handle,
                        &object) != SVC_OK) {
    return false;
  }
  auto* instance = new (object) _tagSYSINS{};
  instance->handle = handle;
  instance->ioEntry = Entry;
  instance->stateWord = INSTANCE_FLAG_ENABLED | INSTANCE_RUNNING;
  if (SvcSetHandleReady(HANDLE_TYPE_INSTANCE, handle) != SVC_OK) return false;
  if (SvcRegisterService(instance, "Fuzz", SVC_SERVICE_SUPPORT, 0) != SVC_OK) return false;
  SVC_HANDLE connection = 0;
  if (PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, &connection) != SVC_OK) return false;
  // Pinned for the fuzzer's life, as a server thread pins its connection.
  if (SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_CONNECTION, connection, &object) != SVC_OK) {
    return false;
  }
  g_connection = static_cast<_tagSYSCON*>(object);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Require(StartKernel());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read beyond the given length is caught.
  std::vector<uint8_t> bytes(data, data + size);
  const uint32_t received = size > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<uint32_t>(size);
  PRV_PACKET_HEADER header{};
  const uint32_t status = PrvDecodePacketHeader(bytes.data(), received, &header);
  if (status != SVC_OK) {
    Require(status == SVC_BAD_ARGUMENT);
    return 0;
  }
  Require(header.totalLength >= SVC_PACKET_MIN_LENGTH);
  Require(header.totalLength <= SVC_PACKET_MAX_LENGTH && header.totalLength <= received);
  uint8_t again[SVC_PACKET_HEADER_BYTES];
  PrvEncodePacketHeader(header, again);
  Require(std::memcmp(again, bytes.data(), SVC_PACKET_HEADER_BYTES) == 0);

  // Received as the server does: the buffer sized for the packet, the packet copied in.
  Require(PrvSizeIOBuffer(header.totalLength, &g_connection->ioBuffer) == SVC_OK);
  std::memcpy(PrvIOBufferPacket(g_connection->ioBuffer), bytes.data(), header.totalLength);
  const uint32_t served = PrvServiceCommand(g_connection);
  const uint32_t slot = header.commandId & 0xFFFF;
  if (header.serviceId != SVC_SERVICE_SUPPORT) {
    Require(served == SVC_NO_SERVICE);
  } else if (slot >= kSlots) {
    Require(served == SVC_BAD_ARGUMENT);
  } else if (kTable[slot] == nullptr) {
    Require(served == SVC_NOT_HANDLED);
  } else {
    Require(slot == 1 ? served == SVC_OK : (served & ~0xFFu) == kSumStatus);
  }
  return 0;
}
