// Test fixture of the catalog client against the catalog service itself: the service runs in
// the test's process (every connection is served in-process) behind a relay instance that
// counts what it serves and, when armed, drops the connection after serving one request, so
// the request is done but its reply is lost. Contexts log in as the catalog root. The relay
// answers FILTER itself unless a test asks for the service's, a read with the default filter
// of the server view's type and a write with the filter as sent; a test may have it
// answer GET_CONTEXT_INFO for objects of its choice, which the service does not serve yet.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "bytes_int.h"
#include "dbcxctx_int.h"
#include "dbcxfilter_int.h"
#include "dbsxlogin_int.h"
#include "dbsxoid_int.h"
#include "dbsxrights_int.h"
#include "dtb/object.h"
#include "dtb/view.h"
#include "socket_int.h"
#include "store_fixture.h"
#include "sup/connection.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/service.h"

namespace catalog_service {

constexpr char kUser[] = "admin";
constexpr uint32_t kRelayType = 0x7A02;
constexpr uint32_t kRequestSlots = 73;

// What the relay served, and the request id whose next serving drops the connection.
struct RelayState {
  std::atomic<uint32_t> served[kRequestSlots];
  std::atomic<uint32_t> dropAfter;
  std::atomic<bool> serviceFilters;  // FILTER goes to the service itself
  std::mutex mutex;
  std::map<uint64_t, uint32_t> viewTypes;               // of the server views made
  std::map<uint32_t, std::vector<uint8_t>> lastBodies;  // by request id
  std::map<uint32_t, _tagDTBCTX> contextInfo;           // by object record number
};

inline uint32_t AnswerContextInfo(RelayState* state, SVC_HANDLE connection, uint8_t* packet,
                                  uint32_t length) {
  if (length != SVC_PACKET_HEADER_BYTES + 24u) return SVC_BAD_ARGUMENT;
  const SVC_GUID id = DtbGetObjectId(packet + SVC_PACKET_HEADER_BYTES + 8);
  _tagDTBCTX info{};
  {
    std::lock_guard<std::mutex> hold(state->mutex);
    auto found = state->contextInfo.find(id.data[3]);
    if (found == state->contextInfo.end()) return SVC_NOT_FOUND;
    info = found->second;
  }
  uint8_t* reply = nullptr;
  uint32_t status = SvcResizeConnectionBuffer(
      connection, uint32_t{SVC_PACKET_HEADER_BYTES} + DTB_CTX_BYTES, &reply);
  if (status == SVC_OK) {
    status = DtbClsPut_DTBCTX(&info, DTB_CTX_BYTES, reply + SVC_PACKET_HEADER_BYTES);
  }
  if (status == SVC_OK)
    status = SvcSetCommandLength(reply, uint32_t{SVC_PACKET_HEADER_BYTES} + DTB_CTX_BYTES);
  return status;
}

inline uint32_t AnswerFilter(RelayState* state, uint8_t* packet, uint32_t length) {
  if (length != uint32_t{SVC_PACKET_HEADER_BYTES} + DTB_FILTER_BODY_BYTES) return SVC_BAD_ARGUMENT;
  uint8_t* body = packet + SVC_PACKET_HEADER_BYTES;
  if (bytes::GetU32(body) != DTB_FILTER_READ) return SVC_OK;
  uint32_t type = 0;
  {
    std::lock_guard<std::mutex> hold(state->mutex);
    auto found = state->viewTypes.find(bytes::GetU64(body + 4));
    if (found == state->viewTypes.end()) return SVC_BAD_ARGUMENT;
    type = found->second;
  }
  DTBFILTER filter{};
  EntSetDefaultFilter(type, &filter);
  PrvEncodeFilter(filter, body + 12);
  return SVC_OK;
}

inline RelayState*& Relayed() {
  static RelayState* state = nullptr;
  return state;
}

inline uint32_t FindUser(const char* name, SVC_GUID* user) {
  if (std::strcmp(name, kUser) != 0) return DTB_STATUS_WRONG_PASSWORD;
  *user = DtbWellKnownIds().root;
  return SVC_OK;
}
inline uint32_t NoRecord(const SVC_GUID&, uint8_t*) {
  return SVC_NOT_FOUND;
}
inline uint32_t NoWrite(const SVC_GUID&, const uint8_t*) {
  return SVC_NOT_FOUND;
}
inline uint32_t NoMachine(SVC_HANDLE, SVC_GUID*) {
  return SVC_NOT_FOUND;
}
// The root's login holds every right and has no home; these two are never asked for it.
inline uint32_t NoRights(const SVC_GUID&, DTB_RIGHTS_LIST** list) {
  return PrvAllocateRightsList(list);
}
inline uint32_t NoFolders(const SVC_GUID&, DTB_LOGIN*) {
  return SVC_OK;
}
inline constexpr DTB_USER_STORE kRootOnly = {FindUser,  NoRecord, NoWrite,
                                             NoMachine, NoRights, NoFolders};

inline uint32_t Relay(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  switch (command) {
    case IOCMD_AUTODETECT:
    case IOCMD_PRE_REGISTER:
      return SVC_OK;
    case IOCMD_START: {
      const uint32_t status =
          SvcRegisterService(instance, "Test: Catalog relay", SVC_SERVICE_CATALOG, 0);
      return status != SVC_OK ? status : SvcUpdateLoadState(instance, INSTANCE_RUNNING);
    }
    case IOCMD_STOP: {
      const uint32_t status = SvcDeregisterService(instance);
      SUP_IGNORE_STATUS(SvcUpdateLoadState(instance, INSTANCE_STOPPED));
      return status;
    }
    case SVC_IOCMD_SERVICE_REQUEST:
      break;
    default:
      return SVC_NOT_HANDLED;
  }
  const uint32_t id = arguments[SVC_REQUEST_ARG_COMMAND].value.u32;
  auto* packet = static_cast<uint8_t*>(arguments[SVC_REQUEST_ARG_PACKET].value.pointer);
  const uint32_t length = arguments[SVC_REQUEST_ARG_LENGTH].value.u32;
  RelayState* state = Relayed();
  if (length >= SVC_PACKET_HEADER_BYTES) {
    std::lock_guard<std::mutex> hold(state->mutex);
    state->lastBodies[id].assign(packet + SVC_PACKET_HEADER_BYTES, packet + length);
  }
  const uint32_t viewType =
      id == DTB_REQUEST_VIEW && length >= uint32_t{SVC_PACKET_HEADER_BYTES} + DTB_VIEW_BODY_BYTES
          ? bytes::GetU32(packet + SVC_PACKET_HEADER_BYTES + 12)
          : 0;
  const SVC_HANDLE client = arguments[SVC_REQUEST_ARG_CONNECTION].value.handle;
  uint32_t status = SVC_OK;
  if (id == DTB_REQUEST_FILTER && !state->serviceFilters.load()) {
    status = AnswerFilter(state, packet, length);
  } else if (id == DTB_REQUEST_GET_CONTEXT_INFO) {
    status = AnswerContextInfo(state, client, packet, length);
  } else {
    status = PrvDtbIoCommand(DtbGlobals().databaseInstance, command, arguments);
  }
  if (id == DTB_REQUEST_VIEW && status == SVC_OK && viewType != 0) {
    uint32_t capacity = 0;
    uint8_t* reply = nullptr;
    if (SvcGetConnectionBuffer(client, &capacity, &reply) == SVC_OK) {
      std::lock_guard<std::mutex> hold(state->mutex);
      state->viewTypes[bytes::GetU64(reply + SVC_PACKET_HEADER_BYTES)] = viewType;
    }
  }
  if (id >= kRequestSlots) return status;
  state->served[id].fetch_add(1);
  uint32_t armed = id;
  if (!state->dropAfter.compare_exchange_strong(armed, 0)) return status;
  SUP_IGNORE_STATUS(SvcMarkConnectionDead(arguments[SVC_REQUEST_ARG_CONNECTION].value.handle));
  return SVC_PEER_CLOSED;
}

class ServiceTest : public store_fixture::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    for (auto& count : state_.served) count.store(0);
    state_.dropAfter.store(0);
    state_.serviceFilters.store(false);
    Relayed() = &state_;
    DtbWellKnownIds().root = root_;
    PrvSetUserStore(&kRootOnly);
    PrvSetNetworkSupport(0);
    ASSERT_EQ(SvcDeregisterService(DtbGlobals().databaseInstance), SVC_OK);
    ASSERT_EQ(SvcAllocateVirtualInstance(0, "catalog relay", kRelayType, 0, Relay, &relay_),
              SVC_OK);
    ASSERT_EQ(SvcStartInstance(relay_, 0), SVC_OK);
  }

  void TearDown() override {
    ReleaseContextsAndRelay();
    PrvSetNetworkSupport(1);
    PrvSetUserStore(nullptr);
    DtbWellKnownIds().root = SVC_GUID{};
    Relayed() = nullptr;
    StoreTest::TearDown();
  }

  // Releases the contexts and the relay while the catalog still runs, and registers the
  // catalog's own service again; stopping the catalog then waits for its tasks.
  void ReleaseContextsAndRelay() {
    for (SVC_HANDLE context : contexts_) EXPECT_EQ(EntReleaseContext(context), SVC_OK);
    contexts_.clear();
    if (relay_ == 0) return;
    SUP_IGNORE_STATUS(SvcStopInstance(relay_));
    EXPECT_EQ(SvcReleaseInstance(relay_), SVC_OK);
    relay_ = 0;
    EXPECT_EQ(PrvRegisterDatabaseService(), SVC_OK);
  }

  // A context logged in as the root, and a view of type 7 on it.
  SVC_HANDLE View(uint32_t type = 7) {
    SVC_HANDLE context = 0;
    EXPECT_EQ(EntAllocateContext(&context), SVC_OK);
    contexts_.push_back(context);
    EXPECT_EQ(EntLogin(context, "", kUser, "any"), SVC_OK);
    SVC_HANDLE view = 0;
    EXPECT_EQ(EntAllocateView(context, nullptr, type, &view), SVC_OK);
    return view;
  }

  uint32_t Served(uint32_t request) const { return state_.served[request].load(); }
  void DropAfter(uint32_t request) { state_.dropAfter.store(request); }
  void ServiceFilters() { state_.serviceFilters.store(true); }
  void SetContextInfo(const SVC_GUID& id, const _tagDTBCTX& info) {
    std::lock_guard<std::mutex> hold(state_.mutex);
    state_.contextInfo[id.data[3]] = info;
  }
  std::vector<uint8_t> LastBody(uint32_t request) {
    std::lock_guard<std::mutex> hold(state_.mutex);
    return state_.lastBodies[request];
  }

  static _tagDTBOBJECT Named(uint32_t classId, const char* name) {
    _tagDTBOBJECT record{};
    record.classId = classId;
    std::strncpy(record.name, name, sizeof record.name - 1);
    return record;
  }

  RelayState state_;
  SVC_HANDLE relay_ = 0;
  std::vector<SVC_HANDLE> contexts_;
};

}  // namespace catalog_service
