// The report module "rptMod" with the report constants, and the report class "rptObj"
// through which a report script reads the parameters its print handed it (view, root object,
// detail level, stream) and sends its progress to the caller.
#include <cstring>

#include "dbcxscrhost_int.h"
#include "dtb/path.h"
#include "scr/hostcall.h"
#include "scr/status.h"
#include "scrhost_int.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kPathBytes = 4096;
constexpr uint32_t kDisplayPathStop = 0x401;

enum : uint32_t {
  PROGRESS_TEXT = 3,
  PROGRESS_COUNT = 4,
};

enum : uint32_t {
  PROPERTY_VIEW = 0,
  PROPERTY_ROOT_PATH = 1,
  PROPERTY_DETAIL = 2,
  PROPERTY_STREAM = 3,
};

struct RptObject {
  _tagSCR_OBJECT header;
  _tagSCR_OBJECT* connection;  // a counted reference, or none
  SVC_HANDLE view;
  SVC_GUID root;
  uint32_t detail;
  SVC_HANDLE stream;
};

RptObject* Self(_tagVariant* variants) {
  return static_cast<RptObject*>(variants[0].value.pointer);
}

uint32_t Construct(_tagSCR_CONTEXT* context, RptObject* self) {
  const _tagVariant* view = nullptr;
  const _tagVariant* root = nullptr;
  const _tagVariant* detail = nullptr;
  const _tagVariant* stream = nullptr;
  if (PrvGetRunParameter(context, SCR_PARAMETER_VIEW, &view) != SVC_OK ||
      PrvGetRunParameter(context, SCR_PARAMETER_ROOT, &root) != SVC_OK ||
      PrvGetRunParameter(context, SCR_PARAMETER_DETAIL, &detail) != SVC_OK ||
      PrvGetRunParameter(context, SCR_PARAMETER_STREAM, &stream) != SVC_OK) {
    return SVC_BAD_ARGUMENT;
  }
  if (view->type != SVC_VT_HANDLE || root->type != SVC_VT_GUID || detail->type != SVC_VT_NUMBER ||
      stream->type != SVC_VT_HANDLE) {
    return SVC_BAD_ARGUMENT;
  }
  self->connection = nullptr;
  self->view = view->value.handle;
  self->root = root->value.guid;
  self->detail = detail->value.u32;
  self->stream = stream->value.handle;
  return SVC_OK;
}

void DropConnection(_tagSCR_CONTEXT* context, RptObject* self) {
  if (self->connection == nullptr) return;
  _tagSCR_OBJECT* held = self->connection;
  self->connection = nullptr;
  SUP_IGNORE_STATUS(SeRemoveObjectReference(context, held));
}

uint32_t RootPath(const RptObject* self, char* text) {
  text[0] = '\0';
  char path[kPathBytes];
  if (EntGetDisplayPath(self->view, &self->root, kDisplayPathStop, sizeof path, path) != SVC_OK) {
    return SVC_OK;
  }
  const size_t length = std::strlen(path);
  if (length + 3 > kPathBytes) return SVC_OK;
  std::memcpy(text, "//", 2);
  std::memcpy(text + 2, path, length + 1);
  return SVC_OK;
}

uint32_t GetProperty(RptObject* self, _tagVariant* variants) {
  _tagVariant& out = variants[2];
  switch (variants[1].value.u32) {
    case PROPERTY_VIEW:
      out.value.u32 = static_cast<uint32_t>(self->view);
      return SVC_OK;
    case PROPERTY_ROOT_PATH:
      if (out.type != SVC_VT_PUTF8 || out.value.text == nullptr) return SVC_BAD_ARGUMENT;
      return RootPath(self, const_cast<char*>(out.value.text));
    case PROPERTY_DETAIL:
      out.value.u32 = self->detail;
      return SVC_OK;
    case PROPERTY_STREAM:
      out.value.u32 = static_cast<uint32_t>(self->stream);
      return SVC_OK;
    default:
      return SVC_NOT_HANDLED;
  }
}

uint32_t RptClass(_tagSCR_CONTEXT* context, uint32_t command, _tagVariant* variants) {
  switch (command) {
    case SCR_CLASS_INSTANCE_SIZE:
      variants[1].type = SVC_VT_NUMBER;
      variants[1].value.u32 = sizeof(RptObject);
      return SVC_OK;
    case SCR_CLASS_CONSTRUCT:
      return Construct(context, Self(variants));
    case SCR_CLASS_DESTRUCT:
      // A connection still held would keep its login for the rest of the process.
      DropConnection(context, Self(variants));
      return SVC_OK;
    case SCR_CLASS_GET_PROPERTY:
      return GetProperty(Self(variants), variants);
    default:
      return SVC_NOT_HANDLED;
  }
}

uint32_t ArgumentCount(_tagSCR_CONTEXT* context) {
  uint32_t count = 0;
  return SeGetNumberOfParameters(context, &count) == SVC_OK ? count : 0;
}

// With a catalog connection its view; with a number, only the low word of the report's own
// view; without argument the connection is let go.
uint32_t RptUse(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  RptObject* self = Self(variants);
  if (ArgumentCount(context) == 0) {
    DropConnection(context, self);
    return SVC_OK;
  }
  uint32_t type = 0;
  uint32_t status = SeGetParameterType(context, 0, &type);
  if (status != SVC_OK) return status;
  if (type == SCR_DATA_NUMBER) {
    int32_t low = 0;
    status = SeGetNumberParameter(context, 0, &low);
    if (status != SVC_OK) return status;
    return PrvAdoptReportHandle(context, SCR_PARAMETER_VIEW, low, &self->view);
  }
  if (type != SCR_DATA_OBJECT) return SCR_BAD_ADDRESS;
  _tagSCR_OBJECT* connection = nullptr;
  status = SeGetObjectParameter(context, 0, &connection);
  if (status != SVC_OK) return status;
  SVC_HANDLE view = 0;
  status = PrvDtb_ConnView(connection, &view);
  if (status != SVC_OK) return status;
  status = SeAddObjectReference(context, connection);
  if (status != SVC_OK) return status;
  DropConnection(context, self);
  self->connection = connection;
  self->view = view;
  return SVC_OK;
}

uint32_t RptProgressDone(_tagSCR_CONTEXT* context, _tagVariant*) {
  if (ArgumentCount(context) == 0) return SVC_BAD_ARGUMENT;
  int32_t count = 0;
  const uint32_t status = SeGetNumberParameter(context, 0, &count);
  if (status != SVC_OK) return status;
  _tagVariant variant{};
  variant.type = SVC_VT_NUMBER;
  variant.value.i32 = count;
  return PrvReportProgress(context, PROGRESS_COUNT, &variant);
}

uint32_t RptProgressMsg(_tagSCR_CONTEXT* context, _tagVariant*) {
  if (ArgumentCount(context) == 0) return SVC_BAD_ARGUMENT;
  const char* text = nullptr;
  const uint32_t status = SeGetStringParameter(context, 0, &text);
  if (status != SVC_OK) return status;
  _tagVariant variant{};
  variant.type = SVC_VT_PUTF8;
  variant.value.text = text;
  return PrvReportProgress(context, PROGRESS_TEXT, &variant);
}

uint32_t RptModuleSession(_tagSCR_CONTEXT*, uint32_t, void*) {
  return SVC_OK;
}

constexpr _tagSCR_MEMBER Constant(const char* name, uint32_t value) {
  _tagSCR_MEMBER member{};
  member.type = SCR_MEMBER_NUMBER_CONSTANT;
  member.flags = SCR_MEMBER_OF_MODULE;
  member.name = name;
  member.value = value;
  return member;
}

_tagSCR_MEMBER g_rptModuleMembers[] = {
    Constant("IDR_RPT_NAME_MEDIA_SUMMARY", 0x2808FF),
    Constant("IDR_RPT_DESC_MEDIA_SUMMARY", 0x280900),
    Constant("IDR_RPT_NAME_MEDIA_DETAIL", 0x280901),
    Constant("IDR_RPT_DESC_MEDIA_DETAIL", 0x280902),
    Constant("IDR_RPT_NAME_DBLIST_SUMMARY", 0x2808EE),
    Constant("IDR_RPT_DESC_DBLIST_SUMMARY", 0x2808EF),
    Constant("IDR_RPT_NAME_DBLIST_DETAIL", 0x2808F0),
    Constant("IDR_RPT_DESC_DBLIST_DETAIL", 0x2808F1),
    Constant("IDR_RPT_NAME_OAR_SUMMARY", 0x280913),
    Constant("IDR_RPT_NAME_OAR_DETAIL", 0x280915),
    Constant("IDR_RPT_DBMEDIA_HEADER_LONG", 0x280903),
    Constant("IDR_RPT_DBMEDIA_OBJECT_LONG", 0x280904),
    Constant("IDR_RPT_DBMEDIA_HEADER_SHORT", 0x280905),
    Constant("IDR_RPT_DBMEDIA_OBJECT_SHORT", 0x280906),
    Constant("IDR_RPT_DBMEDIA_FIRST_FORMAT", 0x280907),
    Constant("IDR_RPT_DBMEDIA_LAST_FORMAT", 0x280908),
    Constant("IDR_RPT_DBMEDIA_TOTAL_WRITE", 0x280909),
    Constant("IDR_RPT_DBMEDIA_NUMBER_WRITE", 0x28090A),
    Constant("IDR_RPT_DBMEDIA_LAST_WRITE", 0x28090B),
    Constant("IDR_RPT_DBMEDIA_TOTAL_READ", 0x28090C),
    Constant("IDR_RPT_DBMEDIA_NUMBER_READ", 0x28090D),
    Constant("IDR_RPT_DBMEDIA_LAST_READ", 0x28090E),
    Constant("IDR_RPT_DBMEDIA_CURRENT_SESSION", 0x28090F),
    Constant("IDR_RPT_DBMEDIA_CURRENT_SIZE", 0x280910),
    Constant("IDR_RPT_DBMEDIA_MEDIA_ID", 0x280911),
    Constant("IDR_RPT_DBMEDIA_MEDIA_TAG", 0x280912),
    Constant("IDR_MEDCTL_PHYSICAL_FORMAT", 0x2802CD),
    Constant("IDR_MEDCTL_LOGICAL_FORMAT", 0x2802CE),
    Constant("IDR_RPT_DBLIST_OBJ_NAME", 0x2808F2),
    Constant("IDR_RPT_DBLIST_DASHES", 0x2808F3),
    Constant("IDR_RPT_DBLIST_DETAIL0", 0x2808F4),
    Constant("IDR_RPT_DBLIST_DETAIL1", 0x2808F5),
    Constant("IDR_RPT_DBLIST_DETAIL2", 0x2808F6),
    Constant("IDR_RPT_DBLIST_DETAIL3", 0x2808F7),
    Constant("IDR_RPT_DBLIST_DETAIL4", 0x2808F8),
    Constant("IDR_RPT_DBLIST_DETAIL5", 0x2808F9),
    Constant("IDR_RPT_DBINS_DETAIL_0", 0x2808FA),
    Constant("IDR_RPT_DBINS_DETAIL_1", 0x2808FB),
    Constant("IDR_RPT_DBINS_DETAIL_2", 0x2808FC),
    Constant("IDR_RPT_DBINS_DETAIL_3", 0x2808FD),
    Constant("IDR_RPT_DBINS_DETAIL_4", 0x2808FE),
    Constant("IDR_RPT_DBOAR_DETAIL_HEADER", 0x280917),
    Constant("IDR_RPT_DBOAR_DETAIL_INSDATE", 0x280918),
    Constant("IDR_RPT_DBOAR_ONLY_N_INSTANCES", 0x280919),
    Constant("IDR_RPT_DBOAR_NO_INSTANCES", 0x28091A),
    Constant("IDR_RPT_DBOAR_NOT_ENOUGH_UNIQUE", 0x28091B),
    Constant("IDR_RPT_DBOAR_NOT_ENOUGH_STABLE", 0x28091C),
    Constant("IDR_RPT_SCRIPT_STATUS_CAPTION", 0x28091F),
    Constant("IDR_RPT_INITIALIZE", 0x280920),
    Constant("IDR_RPT_PREPARING", 0x280921),
    Constant("IDR_RPT_PREPARE_OBJECT", 0x280922),
    Constant("IDR_RPT_SEND_PRINT", 0x280923),
    Constant("IDR_RPT_COMPLETE", 0x280924),
    Constant("DM_SCRIPT", 105),
    Constant("REPORT_TYPE_DETAILS", 1),
    Constant("REPORT_TYPE_SUMMARY", 2),
    {},
};

_tagSCR_MODULE g_rptModule = {{}, "rptMod", RptModuleSession, nullptr, 0};

_tagSCR_MEMBER g_rptClassMembers[] = {
    SeClassMethod("use", SCR_MEMBER_CLASS_ERROR, 0, 0, 1, RptUse, SCR_MEMBER_UNCHECKED),
    SeClassMethod("progressDone", SCR_MEMBER_CLASS_ERROR, SCR_ARGUMENT_NUMBER, 0, 1,
                  RptProgressDone),
    SeClassMethod("progressMsg", SCR_MEMBER_CLASS_ERROR, SCR_ARGUMENT_STRING, 0, 1, RptProgressMsg),
    SeClassProperty("view", SCR_MEMBER_CLASS_NUMBER, PROPERTY_VIEW, true),
    SeClassProperty("rootPath", SCR_MEMBER_CLASS_STRING, PROPERTY_ROOT_PATH, true),
    SeClassProperty("detail", SCR_MEMBER_CLASS_NUMBER, PROPERTY_DETAIL, true),
    SeClassProperty("stream", SCR_MEMBER_CLASS_NUMBER, PROPERTY_STREAM, true),
    {},
};

_tagSCR_CLASS g_rptClass = {{}, "rptObj", RptClass, nullptr, {}};

}  // namespace

uint32_t PrvRpt_Init(void) {
  uint32_t status = SeRegisterModule(&g_rptModule, g_rptModuleMembers);
  if (status == SVC_OK) status = SeRegisterClass(&g_rptClass, g_rptClassMembers);
  return status;
}

uint32_t PrvRpt_Deinit(void) {
  SUP_IGNORE_STATUS(SeDeregisterClass(&g_rptClass));
  return SeDeregisterModule(&g_rptModule);
}
