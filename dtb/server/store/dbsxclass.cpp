// The frame of the server class handlers: the descriptor's member for each slot, the call a
// handler ends in that hands it to its class's base, and the default a class gives an absent
// property (dbsxclass_int.h).
#include <cstring>

#include "dbsxclass_int.h"
#include "sup/status.h"

namespace {

using namespace dtb_slot;

constexpr DTB_CLASS_OPERATION _tagDTBCLS::*kSlotMembers[SLOT_COUNT] = {
    &_tagDTBCLS::GetContextInfo,    &_tagDTBCLS::GetPages,        &_tagDTBCLS::GetProperty,
    &_tagDTBCLS::PutProperty,       &_tagDTBCLS::DeleteProperty,  &_tagDTBCLS::AddObject,
    &_tagDTBCLS::GetObject,         &_tagDTBCLS::UpdateObject,    &_tagDTBCLS::RenameObject,
    &_tagDTBCLS::DeleteObject,      &_tagDTBCLS::DeleteLink,      &_tagDTBCLS::ControlObject,
    &_tagDTBCLS::MoveObject,        &_tagDTBCLS::CopyObject,      &_tagDTBCLS::LoadObject,
    &_tagDTBCLS::LockUnlockObject,  &_tagDTBCLS::RegisterObject,  &_tagDTBCLS::DeregisterObject,
    &_tagDTBCLS::BeginRegistration, &_tagDTBCLS::EndRegistration,
};

}  // namespace

DTB_CLASS_OPERATION _tagDTBCLS::*PrvClassSlot(DtbClassSlot slot) {
  return kSlotMembers[slot];
}

uint32_t PrvCallBaseClass(uint32_t classId, DtbClassSlot slot, void* call) {
  _tagDTBCLS* descriptor = nullptr;
  const uint32_t status = EntGetClass(classId, &descriptor);
  if (status != SVC_OK) return status;
  if (descriptor->baseClass == nullptr) return SVC_NOT_HANDLED;
  const DTB_CLASS_OPERATION base = descriptor->baseClass->*kSlotMembers[slot];
  return base != nullptr ? base(call) : SVC_NOT_HANDLED;
}

uint32_t PrvGetPropertyOrDefault(uint32_t classId, DTB_PROPERTY_CALL* call,
                                 void (*fill)(DTB_PROPERTY_CALL* call)) {
  const uint32_t status = PrvCallBaseClass(classId, GET_PROPERTY, call);
  if (status != SVC_NOT_FOUND) return status;
  if (call->length != 0) std::memset(call->buffer, 0, call->length);
  fill(call);
  call->defaulted = 1;
  return SVC_OK;
}
