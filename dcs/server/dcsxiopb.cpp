// The I/O parameter block codec: set-up and the transfer fields of reads and writes, put and
// read at their offsets so that drivers and the base class agree on the bytes.
#include <cstdint>
#include <cstring>

#include "dcs/iopb.h"
#include "sup/status.h"

namespace {

// The cast through uintptr_t widens the address to the field's 64 bits on a platform of any
// pointer width. PointerAt reverses it, so the value means something only in the address space
// that stored it.
uint64_t AddressOf(const uint8_t* data) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data));
}

uint8_t* PointerAt(const DCS_IOPB* iopb, uint32_t offset) {
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(bytes::GetU64(iopb->bytes + offset)));
}

// DcsClsGetIopbTransfer and DcsClsPutIopbTransfer refuse any other code, so the bytes of another
// command are never read or overwritten as transfer fields.
bool IsTransfer(uint32_t code) {
  return code == DCS_IOCMD_READ || code == DCS_IOCMD_WRITE || code == DCS_IOCMD_PHY_READ ||
         code == DCS_IOCMD_PHY_WRITE;
}

bool IsRead(uint32_t code) {
  return code == DCS_IOCMD_READ || code == DCS_IOCMD_PHY_READ;
}

}  // namespace

// Clears the whole block, so it must come before any field is put; a field the caller leaves alone
// then reads as 0.
uint32_t DcsClsSetupIopb(DCS_IOPB* iopb, uint32_t code) {
  if (iopb == nullptr) return SVC_BAD_ARGUMENT;
  std::memset(iopb->bytes, 0, sizeof iopb->bytes);
  DcsIopbPut32(iopb, DCS_IOPB_CODE, code);
  DcsIopbPut32(iopb, DCS_IOPB_TIMEOUT, DCS_IOPB_DEFAULT_TIMEOUT);
  return SVC_OK;
}

// The result is built in a local, so a refused call leaves *transfer untouched. For a write, space
// stays 0.
uint32_t DcsClsGetIopbTransfer(const DCS_IOPB* iopb, DCS_IOPB_TRANSFER* transfer) {
  if (iopb == nullptr || transfer == nullptr) return SVC_BAD_ARGUMENT;
  const uint32_t code = DcsIopbCode(iopb);
  if (!IsTransfer(code)) return SVC_BAD_ARGUMENT;
  DCS_IOPB_TRANSFER out{};
  out.options = DcsIopbGet32(iopb, DCS_IOPB_XFER_OPTIONS);
  out.blockPosition = DcsIopbGet32(iopb, DCS_IOPB_XFER_POSITION);
  out.blockSize = DcsIopbGet32(iopb, DCS_IOPB_XFER_BLOCK_SIZE);
  out.blocks = DcsIopbGet32(iopb, DCS_IOPB_XFER_BLOCKS);
  if (IsRead(code)) {
    out.space = DcsIopbGet32(iopb, DCS_IOPB_READ_SPACE);
    out.data = PointerAt(iopb, DCS_IOPB_READ_DATA);
  } else {
    out.data = PointerAt(iopb, DCS_IOPB_WRITE_DATA);
  }
  *transfer = out;
  return SVC_OK;
}

// The block must already hold its code from DcsClsSetupIopb, because the code decides where the
// data address goes. Only the address is stored, not the data, and a write drops transfer->space.
uint32_t DcsClsPutIopbTransfer(const DCS_IOPB_TRANSFER* transfer, DCS_IOPB* iopb) {
  if (iopb == nullptr || transfer == nullptr) return SVC_BAD_ARGUMENT;
  const uint32_t code = DcsIopbCode(iopb);
  if (!IsTransfer(code)) return SVC_BAD_ARGUMENT;
  DcsIopbPut32(iopb, DCS_IOPB_XFER_OPTIONS, transfer->options);
  DcsIopbPut32(iopb, DCS_IOPB_XFER_POSITION, transfer->blockPosition);
  DcsIopbPut32(iopb, DCS_IOPB_XFER_BLOCK_SIZE, transfer->blockSize);
  DcsIopbPut32(iopb, DCS_IOPB_XFER_BLOCKS, transfer->blocks);
  if (IsRead(code)) {
    DcsIopbPut32(iopb, DCS_IOPB_READ_SPACE, transfer->space);
    bytes::PutU64(iopb->bytes + DCS_IOPB_READ_DATA, AddressOf(transfer->data));
  } else {
    bytes::PutU64(iopb->bytes + DCS_IOPB_WRITE_DATA, AddressOf(transfer->data));
  }
  return SVC_OK;
}
