// Test fixture of the task and job renderers: the catalog service behind a relay that answers
// object and property reads of the test's own objects itself (their records, task status
// records, task status records, properties and paths as the test sets them) and passes every other
// request on, so a page renders from exactly the figures a test gives; pages are rendered into
// memory streams.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bytes_int.h"
#include "catalog_service.h"
#include "dbcxrender_int.h"
#include "dbcxrtask_int.h"
#include "dtb/column.h"
#include "dtb/object.h"
#include "dtb/objectid.h"
#include "dtb/path.h"
#include "dtb/records.h"
#include "dtb/render.h"
#include "dtb/tables.h"
#include "dtb/view.h"
#include "sup/errtext.h"
#include "sup/message.h"
#include "sup/stream.h"

namespace taskrender {

constexpr uint32_t kGetObject = DTB_REQUEST_GET_OBJECT;
constexpr uint32_t kGetProperty = DTB_REQUEST_GET_PROPERTY;

constexpr uint32_t Msg(uint32_t number) {
  return SvcMessageId(MSG_GROUP_SUPPORT, number);
}
inline std::string T(uint32_t number) {
  const char* text = SvcGetMessagePtr(Msg(number));
  return text != nullptr ? text : "";
}

// The stream ends its lines with CR LF.
inline std::string Crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

inline std::string TaskState(uint32_t state) {
  char text[128] = {};
  EXPECT_EQ(EntGetTaskStatusString(state, sizeof text, text), SVC_OK);
  return text;
}

inline SVC_GUID Id(uint32_t n) {
  return SVC_GUID{{0x1002, 0x7A5C, 0x0C9, n}};
}

// The objects and properties the relay answers for.
struct Canned {
  std::mutex mutex;
  std::map<uint32_t, _tagDTBOBJECT> objects;  // by the id's last word
  std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>> properties;
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> failures;
};

inline Canned*& Answers() {
  static Canned* canned = nullptr;
  return canned;
}

inline bool Ours(const SVC_GUID& id) {
  return id.data[0] == 0x1002 && id.data[1] == 0x7A5C && id.data[2] == 0x0C9;
}

inline uint32_t Reply(SVC_HANDLE connection, const uint8_t* body, uint32_t length) {
  uint8_t* reply = nullptr;
  uint32_t status =
      SvcResizeConnectionBuffer(connection, uint32_t{SVC_PACKET_HEADER_BYTES} + length, &reply);
  if (status != SVC_OK) return status;
  if (length != 0) std::memcpy(reply + SVC_PACKET_HEADER_BYTES, body, length);
  return SvcSetCommandLength(reply, uint32_t{SVC_PACKET_HEADER_BYTES} + length);
}

inline uint32_t AnswerObject(Canned* c, SVC_HANDLE connection, const uint8_t* body, bool* served) {
  const SVC_GUID id = DtbGetObjectId(body + 8);
  if (!Ours(id)) return SVC_OK;
  *served = true;
  _tagDTBOBJECT record{};
  {
    std::lock_guard<std::mutex> hold(c->mutex);
    auto found = c->objects.find(id.data[3]);
    if (found == c->objects.end()) return SVC_NOT_FOUND;
    record = found->second;
  }
  std::vector<uint8_t> bytes(DTB_OBJECT_MAX_BYTES);
  uint32_t length = 0;
  const uint32_t status =
      DtbClsPut_DTBOBJECT(&record, static_cast<uint32_t>(bytes.size()), bytes.data(), &length);
  return status != SVC_OK ? status : Reply(connection, bytes.data(), length);
}

inline uint32_t AnswerProperty(Canned* c, SVC_HANDLE connection, const uint8_t* body,
                               bool* served) {
  const SVC_GUID id = DtbGetObjectId(body + 4);
  const uint32_t property = bytes::GetU32(body + 36);
  const uint32_t size = bytes::GetU32(body + 44);
  // Every reader of a report stream asks for the user's theme: the default one.
  std::vector<uint8_t> data;
  if (property == DTB_REPORT_THEME_PROPERTY) {
    data.assign(DTB_REPORT_THEME_BYTES, 0);
    bytes::PutU32(data.data(), 1);
  } else {
    if (!Ours(id)) return SVC_OK;
    std::lock_guard<std::mutex> hold(c->mutex);
    const auto key = std::make_pair(id.data[3], property);
    if (auto failed = c->failures.find(key); failed != c->failures.end()) {
      *served = true;
      return failed->second;
    }
    auto found = c->properties.find(key);
    if (found == c->properties.end()) {
      *served = true;
      return SVC_NOT_FOUND;
    }
    data = found->second;
  }
  *served = true;
  const uint32_t given = std::min<uint32_t>(size, static_cast<uint32_t>(data.size()));
  std::vector<uint8_t> reply(4 + given);
  bytes::PutU32(reply.data(), given);
  if (given != 0) std::memcpy(reply.data() + 4, data.data(), given);
  return Reply(connection, reply.data(), static_cast<uint32_t>(reply.size()));
}

// The path of one of the test's objects: its canned ancestors below the stop class or object,
// then the object itself.
inline uint32_t AnswerPath(Canned* c, SVC_HANDLE connection, const uint8_t* body, bool* served) {
  SVC_GUID id = DtbGetObjectId(body + 8);
  DtbClsByteOrder_ObjId(&id);
  if (!Ours(id)) return SVC_OK;
  *served = true;
  SVC_GUID stop = DtbGetObjectId(body + 24);
  DtbClsByteOrder_ObjId(&stop);
  const uint32_t stopClass = bytes::GetU32(body + 40);
  std::vector<_tagDTBOBJECT> chain;
  {
    std::lock_guard<std::mutex> hold(c->mutex);
    for (SVC_GUID at = id; Ours(at);) {
      auto found = c->objects.find(at.data[3]);
      if (found == c->objects.end() || found->second.classId == stopClass ||
          DtbSameObjectId(at, stop))
        break;
      chain.insert(chain.begin(), found->second);
      at = found->second.parentObjectId;
    }
  }
  if (chain.empty()) return SVC_NOT_FOUND;
  _tagDTBPATH path{};
  for (const _tagDTBOBJECT& o : chain) {
    const uint32_t status = EntAppendPathObject(&path, &o, sizeof path);
    if (status != SVC_OK) return status;
  }
  std::vector<uint8_t> reply(DTB_PATH_HEADER_BYTES + path.length);
  bytes::PutU32(reply.data(), path.length);
  bytes::PutU32(reply.data() + 4, path.count);
  std::memcpy(reply.data() + DTB_PATH_HEADER_BYTES, path.components, path.length);
  return Reply(connection, reply.data(), static_cast<uint32_t>(reply.size()));
}

inline uint32_t RenderRelay(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  Canned* canned = Answers();
  if (command == SVC_IOCMD_SERVICE_REQUEST && canned != nullptr) {
    const uint32_t id = arguments[SVC_REQUEST_ARG_COMMAND].value.u32;
    auto* packet = static_cast<uint8_t*>(arguments[SVC_REQUEST_ARG_PACKET].value.pointer);
    const uint32_t length = arguments[SVC_REQUEST_ARG_LENGTH].value.u32;
    const SVC_HANDLE client = arguments[SVC_REQUEST_ARG_CONNECTION].value.handle;
    const uint8_t* body = packet + SVC_PACKET_HEADER_BYTES;
    bool served = false;
    uint32_t status = SVC_OK;
    if (id == kGetObject && length >= uint32_t{SVC_PACKET_HEADER_BYTES} + 28) {
      status = AnswerObject(canned, client, body, &served);
    } else if (id == kGetProperty && length >= uint32_t{SVC_PACKET_HEADER_BYTES} + 48) {
      status = AnswerProperty(canned, client, body, &served);
    } else if (id == DTB_REQUEST_GET_PATH && length >= uint32_t{SVC_PACKET_HEADER_BYTES} + 48) {
      status = AnswerPath(canned, client, body, &served);
    }
    if (served) return status;
  }
  return catalog_service::Relay(instance, command, arguments);
}

// A task status record being built.
struct TaskRecord {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(DTB_TSK_STATUS_BYTES);

  void Put(uint32_t offset, uint32_t value) { bytes::PutU32(bytes.data() + offset, value); }
  void Put64(uint32_t offset, uint64_t value) { bytes::PutU64(bytes.data() + offset, value); }
  void Header(uint32_t state, uint32_t flags, uint32_t classId, uint32_t streams = 0) {
    Put(DTB_TSK_STATE, state);
    Put(DTB_TSK_FLAGS, flags);
    Put(DTB_TSK_CLASS, classId);
    Put(DTB_TSK_STREAMS, streams);
  }
  // The run's status entry field at an offset within it.
  void Entry(uint32_t offset, uint32_t value) { Put(DTB_TSK_ENTRY + offset, value); }
  void Entry64(uint32_t offset, uint64_t value) { Put64(DTB_TSK_ENTRY + offset, value); }
  uint32_t Count() const { return bytes::GetU32(bytes.data() + DTB_TSK_ACTION_COUNT); }
  // An action entry of numbers (each in its value's first 8 bytes).
  void Action(uint32_t code, std::vector<uint64_t> values) {
    uint8_t* e = bytes.data() + DTB_TSK_ACTIONS + DTB_TSK_ACTION_BYTES * Count();
    bytes::PutU32(e, code);
    for (size_t k = 0; k < values.size(); ++k) {
      bytes::PutU32(e + 4 + 24 * k, SVC_VT_NUMBER);
      bytes::PutU64(e + 4 + 24 * k + 8, values[k]);
    }
    Put(DTB_TSK_ACTION_COUNT, Count() + 1);
  }
  // The same with an object id in value 0 and numbers after it; `second` ids at the cells
  // given.
  void Action(uint32_t code, const SVC_GUID& object, std::vector<uint64_t> values,
              std::vector<std::pair<uint32_t, SVC_GUID>> ids = {}) {
    uint8_t* e = bytes.data() + DTB_TSK_ACTIONS + DTB_TSK_ACTION_BYTES * Count();
    values.insert(values.begin(), 0);
    Action(code, values);
    bytes::PutU32(e + 4, SVC_VT_GUID);
    DtbPutObjectId(e + 4 + 8, object);
    for (const auto& [cell, id] : ids) {
      bytes::PutU32(e + 4 + 24 * cell, SVC_VT_GUID);
      DtbPutObjectId(e + 4 + 24 * cell + 8, id);
    }
  }
};

class RenderTest : public catalog_service::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    // The relay of the service fixture gives way to one that answers for the test's objects.
    ASSERT_EQ(SvcStopInstance(relay_), SVC_OK);
    ASSERT_EQ(SvcReleaseInstance(relay_), SVC_OK);
    relay_ = 0;
    Answers() = &canned_;
    ASSERT_EQ(SvcAllocateVirtualInstance(0, "render relay", catalog_service::kRelayType, 0,
                                         RenderRelay, &relay_),
              SVC_OK);
    ASSERT_EQ(SvcStartInstance(relay_, 0), SVC_OK);
    view_ = View();
    Object(kFolder, 0x210, "Tasks", Id(0));
  }
  void TearDown() override {
    ServiceTest::TearDown();
    Answers() = nullptr;
  }

  _tagDTBOBJECT& Object(uint32_t n, uint32_t classId, const std::string& name,
                        const SVC_GUID& parent = Id(kFolder)) {
    std::lock_guard<std::mutex> hold(canned_.mutex);
    _tagDTBOBJECT& o = canned_.objects[n];
    o = _tagDTBOBJECT{};
    o.objectId = Id(n);
    o.parentObjectId = parent;
    o.classId = classId;
    std::strncpy(o.name, name.c_str(), sizeof o.name - 1);
    return o;
  }
  void Property(uint32_t n, uint32_t property, std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> hold(canned_.mutex);
    canned_.properties[{n, property}] = std::move(bytes);
  }
  void Status(uint32_t n, const TaskRecord& task) {
    Property(n, DTB_TSK_PROPERTY_STATUS, task.bytes);
  }
  void Failing(uint32_t n, uint32_t property, uint32_t status) {
    std::lock_guard<std::mutex> hold(canned_.mutex);
    canned_.failures[{n, property}] = status;
  }

  struct Page {
    std::string text;
    uint32_t refresh = 0;
    uint32_t status = 0;
  };
  // The status page's body of the object, in a stream of the type.
  Page Render(uint32_t n, uint32_t type, uint32_t options = 0) {
    Page page;
    SVC_HANDLE stream = 0;
    EXPECT_EQ(SvcAllocateMemoryStream(type, 0, &stream), SVC_OK);
    EXPECT_EQ(PrvAllocateRender(view_, stream, options | DTB_RENDER_NO_HEADER | DTB_RENDER_NO_PAGE),
              SVC_OK);
    const SVC_GUID id = Id(n);
    page.status = EntRenderProperty(stream, &id, DTB_TSK_PAGE_STATUS, nullptr, 0, &page.refresh);
    const char* text = nullptr;
    EXPECT_EQ(SvcGetStreamTextPointer(stream, &text), SVC_OK);
    page.text = text != nullptr ? text : "";
    EXPECT_EQ(PrvReleaseRender(stream), SVC_OK);
    EXPECT_EQ(SvcReleaseMemoryStream(stream), SVC_OK);
    return page;
  }

  struct Cell {
    std::string text;
    uint32_t refresh = 0;
    uint32_t status = 0;
  };
  Cell Column(uint32_t n, uint32_t column, uint32_t options = 0) {
    _tagDTBOBJECT record{};
    {
      std::lock_guard<std::mutex> hold(canned_.mutex);
      record = canned_.objects[n];
    }
    Cell cell;
    char text[512] = {};
    cell.status =
        EntGetColumnData(view_, &record, column, options, sizeof text, &cell.refresh, text);
    cell.text = text;
    return cell;
  }

  static constexpr uint32_t kFolder = 1;
  Canned canned_;
  SVC_HANDLE view_ = 0;
};

}  // namespace taskrender
