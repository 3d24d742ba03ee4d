// Test fixture of the data stream's objects: the kernel with its module manager, the test
// agent started as an instance of type 0x501, server-side connections of the test's own, and
// helpers that send the object requests through their handlers as the dispatcher would.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "conn_int.h"
#include "driver_fixture.h"
#include "fault_points.h"
#include "ods/classdrv.h"
#include "odsxcls_int.h"
#include "odsxobj_int.h"
#include "odsxtask_int.h"
#include "sup/compress.h"
#include "sup/connection.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/module.h"
#include "testagent.h"

namespace obj_fixture {

struct Reply {
  uint32_t status = 0;
  uint32_t length = 0;
  std::vector<uint8_t> packet;
};

// A listed object as the scan's reply carries it.
struct Listed {
  DTBOBJECT record;
  std::string name;
};

struct Buffer {
  uint32_t status = 0;
  SYSDATA header{};
  std::string data;
};

inline std::string Text(size_t size) {
  static const char kWords[] = "the quick brown fox jumps over the lazy dog ";
  std::string text;
  while (text.size() < size) text += kWords;
  text.resize(size);
  return text;
}

inline std::string Random(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

class OdsTest : public driver_fixture::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartModules());
    PrvResetClassRegistry();
    ASSERT_EQ(testagent::Start(&agent_), SVC_OK);
  }

  void TearDown() override {
    for (SVC_HANDLE connection : connections_) {
      SUP_IGNORE_STATUS(PrvReleaseObjectsOfConnection(connection));
      SUP_IGNORE_STATUS(PrvReleaseConnection(connection));
    }
    testagent::Stop(agent_);
    fault_points::SetValue(kOdsObjectCapPoint, 0);
    PrvResetClassRegistry();
    DriverTest::TearDown();
  }

  SVC_HANDLE Remote() {
    SVC_HANDLE connection = 0;
    EXPECT_EQ(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, &connection), SVC_OK);
    connections_.push_back(connection);
    return connection;
  }

  // The connection gets a buffer of the default size again, as a new one has: the first
  // exchange of a pool buffer then has to grow the one it takes, and a read's last pool buffer
  // no longer counts as the connection's.
  static void Shrink(SVC_HANDLE connection) {
    _tagSYSIO* fresh = nullptr;
    ASSERT_EQ(SvcAllocateIOBuffer(SVC_PACKET_DEFAULT_LENGTH, &fresh), SVC_OK);
    _tagSYSIO* old = nullptr;
    ASSERT_EQ(SvcSwitchConnectionIOBuffer(connection, fresh, &old), SVC_OK);
    ASSERT_EQ(SvcReleaseIOBuffer(old), SVC_OK);
  }

  static uint32_t HandleCount(uint32_t type) {
    uint32_t count = 0;
    EXPECT_EQ(SvcGetHandleCountOfType(type, &count), SVC_OK);
    return count;
  }

  // A path of a directory and the object below it, of the class.
  static _tagDTBPATH PathOf(uint32_t classId, const std::string& name) {
    _tagDTBPATH path{};
    _tagDTBCOMP parent{};
    parent.classId = testagent::kDirectoryClass;
    std::strcpy(parent.name, "root");
    EXPECT_EQ(EntAppendPathComponent(&path, &parent, sizeof path), SVC_OK);
    _tagDTBCOMP leaf{};
    leaf.classId = classId;
    std::strncpy(leaf.name, name.c_str(), sizeof leaf.name - 1);
    EXPECT_EQ(EntAppendPathComponent(&path, &leaf, sizeof path), SVC_OK);
    return path;
  }

  // One SCAN request for the task on the connection.
  Reply ScanRequest(SVC_HANDLE connection, SVC_HANDLE task, uint32_t operation, SVC_HANDLE scan,
                    const _tagDTBPATH& path) {
    ODS_SCAN_REQUEST request{};
    request.operation = operation;
    request.scan = scan;
    request.task = task;
    request.path = path;
    std::vector<uint8_t> packet(uint32_t{ODS_SCAN_REQUEST_BYTES} + sizeof path);
    uint32_t length = 0;
    EXPECT_EQ(
        OdsPutRequest_SCAN(&request, static_cast<uint32_t>(packet.size()), packet.data(), &length),
        SVC_OK);
    std::vector<uint8_t> body(packet.begin() + SVC_PACKET_HEADER_BYTES, packet.begin() + length);
    return Send(connection, ODS_REQUEST_SCAN, body, PrvRpl_ODS_SCAN);
  }

  // Every object of a scan of the container at `path`; the status that ended it in *end.
  std::vector<Listed> ScanAll(SVC_HANDLE connection, SVC_HANDLE task, const _tagDTBPATH& path,
                              uint32_t* end) {
    Reply reply = ScanRequest(connection, task, ODS_SCAN_ALLOCATE, 0, {});
    ODS_SCAN_REPLY fixed{};
    EXPECT_EQ(OdsGetReply_SCAN(reply.packet.data(), reply.length, &fixed), SVC_OK);
    const SVC_HANDLE scan = fixed.scan;
    std::vector<Listed> listed;
    uint32_t operation = ODS_SCAN_FIRST;
    for (int page = 0; page < 100; ++page, operation = ODS_SCAN_NEXT) {
      reply = ScanRequest(connection, task, operation, scan, path);
      EXPECT_EQ(OdsGetReply_SCAN(reply.packet.data(), reply.length, &fixed), SVC_OK);
      uint32_t at = ODS_SCAN_REPLY_FIXED_BYTES;
      for (uint32_t i = 0; i < fixed.count; ++i) {
        Listed object{};
        EXPECT_EQ(OdsGetScanRecord(reply.packet.data(), reply.length, &at, &object.record), SVC_OK);
        object.name = object.record.name;
        listed.push_back(object);
      }
      *end = reply.status;
      if (reply.status != SVC_OK) break;
    }
    SUP_IGNORE_STATUS(ScanRequest(connection, task, ODS_SCAN_RELEASE, scan, {}).status);
    return listed;
  }

  // The listed objects' names, sorted.
  static std::vector<std::string> SortedNames(const std::vector<Listed>& listed) {
    std::vector<std::string> names;
    for (const Listed& object : listed) names.push_back(object.name);
    std::sort(names.begin(), names.end());
    return names;
  }

  // Sends one request through the handler; the reply as the connection then holds it.
  template <typename Handler>
  Reply Send(SVC_HANDLE connection, uint32_t command, const std::vector<uint8_t>& body,
             Handler handler) {
    const uint32_t total = SVC_PACKET_HEADER_BYTES + static_cast<uint32_t>(body.size());
    return Exchange(
        connection, command, total,
        [&](uint8_t* packet) {
          std::memset(packet + SVC_PACKET_HEADER_BYTES, 0, body.size());
          if (!body.empty())
            std::memcpy(packet + SVC_PACKET_HEADER_BYTES, body.data(), body.size());
        },
        handler);
  }

  // As Send, with the request's body written by `put` into the connection's buffer as it
  // stands, whatever the buffer held before left where `put` writes nothing.
  template <typename Put, typename Handler>
  Reply Exchange(SVC_HANDLE connection, uint32_t command, uint32_t total, Put put,
                 Handler handler) {
    uint8_t* packet = nullptr;
    Reply reply;
    EXPECT_EQ(SvcResizeConnectionBuffer(connection, total, &packet), SVC_OK);
    if (packet == nullptr) return reply;
    std::memset(packet, 0, SVC_PACKET_HEADER_BYTES);
    EXPECT_EQ(SvcSetCommandHeader(packet, ODS_SERVICE_ID, command), SVC_OK);
    EXPECT_EQ(SvcSetCommandLength(packet, total), SVC_OK);
    put(packet);
    reply.status = handler(nullptr, connection, total, packet);
    uint32_t capacity = 0;
    EXPECT_EQ(SvcGetConnectionBuffer(connection, &capacity, &packet), SVC_OK);
    EXPECT_EQ(SvcGetCommandLength(packet, &reply.length), SVC_OK);
    if (reply.length <= capacity) reply.packet.assign(packet, packet + reply.length);
    return reply;
  }

  Reply Object(SVC_HANDLE connection, const ODS_OBJECT_REQUEST& request) {
    std::vector<uint8_t> packet(uint32_t{SVC_PACKET_HEADER_BYTES} + ODS_OBJECT_REQUEST_BYTES +
                                4200);
    uint32_t length = 0;
    uint32_t status = OdsPutRequest_OBJECT(&request, static_cast<uint32_t>(packet.size()),
                                           packet.data(), &length);
    if (status != SVC_OK) {
      // Operations the codec does not know are sent as their fixed part.
      length = ODS_OBJECT_REQUEST_BYTES;
      bytes::PutU32(packet.data() + 20, request.operation);
      bytes::PutU64(packet.data() + 24, request.object);
    }
    std::vector<uint8_t> body(packet.begin() + SVC_PACKET_HEADER_BYTES, packet.begin() + length);
    return Send(connection, ODS_REQUEST_OBJECT, body, PrvRpl_ODS_OBJECT);
  }

  uint32_t Allocate(SVC_HANDLE connection, SVC_HANDLE* object, SVC_HANDLE task = 0) {
    ODS_OBJECT_REQUEST request{};
    request.operation = ODS_OBJECT_ALLOCATE;
    request.task = task;
    Reply reply = Object(connection, request);
    *object = reply.packet.size() >= 32 ? bytes::GetU64(reply.packet.data() + 24) : 0;
    return reply.status;
  }

  uint32_t Open(SVC_HANDLE connection, SVC_HANDLE object, uint32_t mode, const _tagDTBPATH& path,
                uint32_t compType = 0, uint32_t flags = 0) {
    ODS_OBJECT_REQUEST request{};
    request.operation = ODS_OBJECT_OPEN;
    request.object = object;
    request.mode = mode;
    request.flags = flags;
    request.compType = compType;
    request.path = path;
    return Object(connection, request).status;
  }

  uint32_t Close(SVC_HANDLE connection, SVC_HANDLE object, uint32_t flags = 0) {
    ODS_OBJECT_REQUEST request{};
    request.operation = ODS_OBJECT_CLOSE;
    request.object = object;
    request.flags = flags;
    return Object(connection, request).status;
  }

  uint32_t Release(SVC_HANDLE connection, SVC_HANDLE object) {
    ODS_OBJECT_REQUEST request{};
    request.operation = ODS_OBJECT_RELEASE;
    request.object = object;
    return Object(connection, request).status;
  }

  Buffer Read(SVC_HANDLE connection, SVC_HANDLE object) {
    std::vector<uint8_t> body(uint32_t{ODS_READ_OBJECT_REQUEST_BYTES} - SVC_PACKET_HEADER_BYTES);
    bytes::PutU64(body.data(), object);
    Reply reply = Send(connection, ODS_REQUEST_READ_OBJECT, body, PrvRpl_ODS_READ_OBJECT);
    Buffer buffer;
    buffer.status = reply.status;
    if (reply.status != SVC_OK) {
      EXPECT_EQ(reply.length, ODS_DATA_HEADER_BYTES);
      return buffer;
    }
    ODS_DATA_HEADER header{};
    EXPECT_EQ(OdsGetReply_READ_OBJECT(reply.packet.data(), reply.length, &header), SVC_OK);
    EXPECT_EQ(header.object, object);
    buffer.header = header.data;
    buffer.data.assign(reinterpret_cast<const char*>(reply.packet.data()) + ODS_DATA_HEADER_BYTES,
                       header.data.cmpSize);
    return buffer;
  }

  // Every buffer of the object until the read ends; the end status in *end.
  std::vector<Buffer> ReadAll(SVC_HANDLE connection, SVC_HANDLE object, uint32_t* end) {
    std::vector<Buffer> buffers;
    for (int guard = 0; guard < 10000; ++guard) {
      Buffer buffer = Read(connection, object);
      if (buffer.status != SVC_OK) {
        *end = buffer.status;
        return buffers;
      }
      buffers.push_back(buffer);
    }
    ADD_FAILURE() << "the read does not end";
    return buffers;
  }

  uint32_t Write(SVC_HANDLE connection, SVC_HANDLE object, const SYSDATA& header,
                 const std::string& data) {
    std::vector<uint8_t> body(uint32_t{ODS_DATA_HEADER_BYTES} - SVC_PACKET_HEADER_BYTES +
                              data.size());
    bytes::PutU64(body.data(), object);
    uint8_t* at = body.data() + uint32_t{ODS_SYSDATA_AT} - SVC_PACKET_HEADER_BYTES;
    bytes::PutU32(at, header.tag);
    bytes::PutU32(at + 4, header.logStrId);
    bytes::PutU32(at + 8, header.phyStrId);
    bytes::PutU32(at + 12, header.compType);
    bytes::PutU32(at + 16, header.cmpSize);
    bytes::PutU32(at + 20, header.uncSize);
    bytes::PutU64(at + 24, header.offset);
    std::memcpy(body.data() + uint32_t{ODS_DATA_HEADER_BYTES} - SVC_PACKET_HEADER_BYTES,
                data.data(), data.size());
    Reply reply = Send(connection, ODS_REQUEST_WRITE_OBJECT, body, PrvRpl_ODS_WRITE_OBJECT);
    EXPECT_EQ(reply.length, ODS_WRITE_OBJECT_REPLY_BYTES);
    return reply.status;
  }

  static SYSDATA Header(uint32_t stream, uint64_t offset, const std::string& data) {
    SYSDATA header{};
    header.tag = SYSDATA_TAG_UNCOMPRESSED;
    header.logStrId = stream;
    header.cmpSize = static_cast<uint32_t>(data.size());
    header.uncSize = static_cast<uint32_t>(data.size());
    header.offset = offset;
    return header;
  }

  // The object's attribute block as it stands.
  static std::string AttributesOf(SVC_HANDLE handle) {
    void* record = nullptr;
    EXPECT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_ODSOBJECT, handle, &record), SVC_OK);
    auto* object = static_cast<_tagODSOBJECT*>(record);
    uint32_t length = 0;
    EXPECT_EQ(SvcGetRawAttributeBufferLength(object->attributes, &length), SVC_OK);
    std::string block(length, '\0');
    uint32_t copied = 0;
    if (length != 0) {
      EXPECT_EQ(SvcRawReadFromAttributeBuffer(object->attributes, 0, length, block.data(), &copied),
                SVC_OK);
    }
    EXPECT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_ODSOBJECT, handle, &record), SVC_OK);
    return block;
  }

  // The tags of a raw attribute block, in order.
  static std::vector<uint32_t> TagsOf(const std::string& block) {
    std::vector<uint32_t> tags;
    size_t at = 0;
    while (at + ATTRIBUTE_HEADER_BYTES <= block.size()) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(block.data()) + at;
      tags.push_back(bytes::GetU32(bytes));
      at += ATTRIBUTE_HEADER_BYTES + ((bytes::GetU32(bytes + 4) + 3) & ~size_t{3});
    }
    return tags;
  }

  SVC_HANDLE agent_ = 0;
  std::vector<SVC_HANDLE> connections_;
};

}  // namespace obj_fixture
