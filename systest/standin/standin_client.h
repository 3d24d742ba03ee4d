// The tests' side of the device controller and data stream stand-in: loads the module into
// the test kernel as both services, scripts its answers and reads back what it was asked and
// which signals it sent ("standin.h").
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "conn_int.h"
#include "ods/stream.h"
#include "standin.h"
#include "sup/bytes.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/service.h"

namespace standin_client {

namespace fs = std::filesystem;

struct Scripted {
  uint32_t status = 0;
  std::vector<uint64_t> words;
  std::vector<uint8_t> blob;
  uint32_t signalKind = 0;      // sent once the call is answered
  uint64_t signalTicketOf = 0;  // 0: the call's task
  uint64_t signalTask = 0;      // 0: the call's task
};

struct Logged {
  uint32_t id;
  uint64_t handle;
  uint64_t task;
  std::vector<uint64_t> words;
  std::vector<uint8_t> blob;
};

struct Signalled {
  uint32_t kind;
  uint64_t task;
  uint32_t status;
  uint32_t answer;
};

struct Result {
  uint32_t status;
  std::vector<uint8_t> body;
};

// One request of the stand-in on a local connection of its own.
inline Result Ask(uint32_t service, uint32_t id, const std::vector<uint8_t>& body) {
  Result result{SVC_NOT_HANDLED, {}};
  SVC_HANDLE connection = 0;
  if (PrvAllocateConnection(PRV_CONNECTION_LOCAL, &connection) != SVC_OK) return result;
  uint8_t* packet = nullptr;
  const uint32_t length = SVC_PACKET_HEADER_BYTES + static_cast<uint32_t>(body.size());
  result.status = SvcAllocateCommand(connection, service, id, length, &packet);
  if (result.status == SVC_OK) {
    if (!body.empty()) std::memcpy(packet + SVC_PACKET_HEADER_BYTES, body.data(), body.size());
    result.status = SvcSubmitRequest(connection, &packet);
    uint32_t total = 0;
    if (packet != nullptr && SvcGetCommandLength(packet, &total) == SVC_OK &&
        total >= SVC_PACKET_HEADER_BYTES)
      result.body.assign(packet + SVC_PACKET_HEADER_BYTES, packet + total);
    EXPECT_EQ(SvcReleaseCommand(connection), SVC_OK);
  }
  EXPECT_EQ(PrvReleaseConnection(connection), SVC_OK);
  return result;
}

inline void Put32(std::vector<uint8_t>* body, uint32_t value) {
  const size_t at = body->size();
  body->resize(at + 4);
  bytes::PutU32(body->data() + at, value);
}
inline void Put64(std::vector<uint8_t>* body, uint64_t value) {
  const size_t at = body->size();
  body->resize(at + 8);
  bytes::PutU64(body->data() + at, value);
}

// Reads the stand-in's logs out of a reply body, failing the test on a short one.
class Cursor {
 public:
  explicit Cursor(const std::vector<uint8_t>& body) : body_(body) {}
  uint32_t U32() {
    if (!Has(4)) return 0;
    const uint32_t value = bytes::GetU32(body_.data() + at_);
    at_ += 4;
    return value;
  }
  uint64_t U64() {
    if (!Has(8)) return 0;
    const uint64_t value = bytes::GetU64(body_.data() + at_);
    at_ += 8;
    return value;
  }
  std::vector<uint8_t> Bytes(uint32_t length) {
    if (!Has(length)) return {};
    std::vector<uint8_t> value(body_.begin() + at_, body_.begin() + at_ + length);
    at_ += length;
    return value;
  }

 private:
  bool Has(size_t length) {
    if (body_.size() - at_ >= length) return true;
    ADD_FAILURE() << "short reply of the stand-in";
    at_ = body_.size();
    return false;
  }
  const std::vector<uint8_t>& body_;
  size_t at_ = 0;
};

// The module as both services of the test kernel; stopped and released again at the end.
class StandIn {
 public:
  // Copies the module beside the test kernel's program, where the kernel looks for modules.
  void Load(const fs::path& programDirectory) {
    const fs::path target = programDirectory / "libkrlinzsd.so";
    if (!fs::exists(target))
      fs::copy_file(catalog_fixture::ProgramDirectory() / "libkrlinzsd.so", target);
    ASSERT_EQ(SvcAllocateAndStartInstance(0, 0, INSTANCE_ANY, "zsd", "dcs", &dcs_), SVC_OK);
    ASSERT_EQ(SvcAllocateAndStartInstance(0, 0, INSTANCE_ANY, "zsd", "ods", &ods_), SVC_OK);
  }
  void Unload() {
    for (SVC_HANDLE* instance : {&ods_, &dcs_}) {
      if (*instance != 0) {
        EXPECT_EQ(SvcStopAndReleaseInstance(*instance), SVC_OK);
      }
      *instance = 0;
    }
  }

  void Script(uint32_t call, const Scripted& answer) {
    std::vector<uint8_t> body;
    Put32(&body, call);
    Put32(&body, answer.status);
    Put32(&body, answer.signalKind);
    Put64(&body, answer.signalTicketOf);
    Put64(&body, answer.signalTask);
    Put32(&body, static_cast<uint32_t>(answer.words.size()));
    for (uint64_t word : answer.words) Put64(&body, word);
    Put32(&body, static_cast<uint32_t>(answer.blob.size()));
    body.insert(body.end(), answer.blob.begin(), answer.blob.end());
    ASSERT_EQ(Ask(SVC_SERVICE_DCS, ZSD_REQUEST_SCRIPT, body).status, SVC_OK);
  }

  std::vector<Logged> Calls() {
    std::vector<Logged> calls;
    const Result result = Ask(SVC_SERVICE_DCS, ZSD_REQUEST_CALLS, {});
    EXPECT_EQ(result.status, SVC_OK);
    Cursor in(result.body);
    const uint32_t count = in.U32();
    for (uint32_t i = 0; i < count && i < ZSD_MAX_CALLS; ++i) {
      Logged call{in.U32(), in.U64(), in.U64(), {}, {}};
      const uint32_t words = in.U32();
      for (uint32_t w = 0; w < words && w < ZSD_MAX_WORDS; ++w) call.words.push_back(in.U64());
      call.blob = in.Bytes(in.U32());
      calls.push_back(std::move(call));
    }
    return calls;
  }

  // The calls of one id, in the order they came.
  std::vector<Logged> CallsOf(uint32_t id) {
    std::vector<Logged> found;
    for (Logged& call : Calls()) {
      if (call.id == id) found.push_back(std::move(call));
    }
    return found;
  }

  // Sends a signal now: naming `task`, logged in with the ticket the stand-in keeps for
  // `ticketOf`.
  Signalled Signal(uint32_t kind, uint64_t task, uint64_t ticketOf) {
    std::vector<uint8_t> body;
    Put32(&body, kind);
    Put64(&body, task);
    Put64(&body, ticketOf);
    const Result result = Ask(SVC_SERVICE_DCS, ZSD_REQUEST_SIGNAL, body);
    Cursor in(result.body);
    return Signalled{kind, task, result.status, in.U32()};
  }

  // A device controller request as if it came in on `connection` (a remote peer's, say).
  Result Serve(SVC_HANDLE connection, uint32_t id, const std::vector<uint8_t>& body) {
    const uint32_t total = SVC_PACKET_HEADER_BYTES + static_cast<uint32_t>(body.size());
    uint8_t* packet = nullptr;
    Result result{SVC_BAD_ARGUMENT, {}};
    if (SvcResizeConnectionBuffer(connection, total, &packet) != SVC_OK ||
        SvcSetCommandHeader(packet, SVC_SERVICE_DCS, id) != SVC_OK ||
        SvcSetCommandLength(packet, total) != SVC_OK)
      return result;
    if (!body.empty()) std::memcpy(packet + SVC_PACKET_HEADER_BYTES, body.data(), body.size());
    SVC_VARIANT arguments[SVC_REQUEST_ARGUMENTS]{};
    arguments[SVC_REQUEST_ARG_CONNECTION].type = SVC_VT_HANDLE;
    arguments[SVC_REQUEST_ARG_CONNECTION].value.handle = connection;
    arguments[SVC_REQUEST_ARG_COMMAND].type = SVC_VT_NUMBER;
    arguments[SVC_REQUEST_ARG_COMMAND].value.u32 = id;
    arguments[SVC_REQUEST_ARG_LENGTH].type = SVC_VT_NUMBER;
    arguments[SVC_REQUEST_ARG_LENGTH].value.u32 = total;
    arguments[SVC_REQUEST_ARG_PACKET].type = SVC_VT_POINTER;
    arguments[SVC_REQUEST_ARG_PACKET].value.pointer = packet;
    result.status = SvcCallDriverByHandle(dcs_, SVC_IOCMD_SERVICE_REQUEST, arguments);
    uint32_t capacity = 0;
    uint32_t length = 0;
    if (SvcGetConnectionBuffer(connection, &capacity, &packet) == SVC_OK &&
        SvcGetCommandLength(packet, &length) == SVC_OK && length >= SVC_PACKET_HEADER_BYTES &&
        length <= capacity)
      result.body.assign(packet + SVC_PACKET_HEADER_BYTES, packet + length);
    return result;
  }

  // Sends the drive control code to the catalog object as the device controller signals a
  // device element, logged in with the ticket kept for `ticketOf`.
  uint32_t Control(uint32_t code, const SVC_GUID& object, uint64_t argument, uint64_t ticketOf) {
    std::vector<uint8_t> body;
    Put32(&body, code);
    Put64(&body, ZsdGuidWord(object, 0));
    Put64(&body, ZsdGuidWord(object, 1));
    Put64(&body, argument);
    Put64(&body, ticketOf);
    return Ask(SVC_SERVICE_DCS, ZSD_REQUEST_CONTROL, body).status;
  }

  std::vector<Signalled> Signals() {
    std::vector<Signalled> sent;
    const Result result = Ask(SVC_SERVICE_DCS, ZSD_REQUEST_SIGNALS, {});
    EXPECT_EQ(result.status, SVC_OK);
    Cursor in(result.body);
    const uint32_t count = in.U32();
    for (uint32_t i = 0; i < count && i < ZSD_MAX_CALLS; ++i)
      sent.push_back(Signalled{in.U32(), in.U64(), in.U32(), in.U32()});
    return sent;
  }

 private:
  SVC_HANDLE dcs_ = 0;
  SVC_HANDLE ods_ = 0;
};

}  // namespace standin_client
