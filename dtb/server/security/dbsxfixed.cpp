// The catalog's fixed objects: the containers found or made at every start, and the objects a
// new catalog gets with its root. The set-up runs once per start, before any request.
#include <openssl/crypto.h>

#include <cstring>

#include "dbsxfixed_int.h"
#include "dbsxgui_int.h"
#include "dbsxlogin_int.h"
#include "dbsxoid_int.h"
#include "dbsxpwd_int.h"
#include "dbsxrights_int.h"
#include "dbsxstore_int.h"
#include "dtb/client.h"
#include "dtb/objectid.h"
#include "sup/bytes.h"
#include "sup/message.h"
#include "sup/profile.h"
#include "sup/record.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

enum : uint32_t {
  CNT_TEMPLATE = 0x200,
  CNT_TASK = 0x210,
  CNT_CONTROL = 0x230,
  CNT_SECURITY = 0x270,
  CNT_PRINTERS = 0x290,
  CNT_REPORTS = 0x2A2,
  CNT_HOME = 0x300,
  OBJ_JOB_BACKUP = 0x340,
  OBJ_JOB_RESTORE = 0x341,
  OBJ_JOB_VERIFY = 0x342,
  // Unchecked, with the set-up's own bit 0x400 that class handlers may look for.
  SETUP_ADD_OPTIONS = DTB_OPTION_UNCHECKED | 0x400,
  MSG_DEFAULT_GROUP = 0x1E0093,
  MSG_ADMINISTRATOR = 0x2803AD,
  RIGHTS_GROUP_WORK = 0x34,
  RIGHTS_GROUP_SECURITY = 0x30,
  PROPERTY_SCRIPT = 0x20010C00,
  PROPERTY_SCRIPT_BYTES = 1664,
  PROPERTY_REPORT_SCOPE = 0x20010C01,
  PROPERTY_REPORT_SCOPE_BYTES = 32,
};

// These offsets split the information property into three text fields: bytes 0 to 255, 256 to 319,
// and 320 up to the property's end. AddReport takes each field's width from the next offset, so
// moving one offset resizes the field before it.
constexpr uint32_t kTextAt0 = 0;
constexpr uint32_t kTextAt256 = 256;
constexpr uint32_t kTextAt320 = 320;
constexpr uint32_t kInfoTextsBytes = DTB_INFO_TEXTS_BYTES;

constexpr char kConfiguration[] = "configuration";
// Read by ReadInitialPassword and removed by PrvForgetInitialPassword. Both must use the same key,
// or the setting would outlive the set-up that used it.
constexpr char kAdministratorPasswordKey[] = "initialAdminPassword";

// Written by the start-up thread before any request runs.
constinit bool g_newCatalog = false;

using FixedSlot = SVC_GUID DTB_WELL_KNOWN_IDS::*;

// A row names its ids as pointers to members, so the table can be a compile-time constant while
// the ids themselves are filled in at run time. AddContainer writes the slot in "id" and reads the
// slot in "parent" only when it reaches the row.
struct FixedContainer {
  FixedSlot id;
  uint32_t classId;
  FixedSlot parent;  // null: the root has none
  uint32_t nameMessage;
  uint32_t extraOptions;
};

// In the order they are made; each parent comes before its children.
constexpr FixedContainer kContainers[] = {
    {&DTB_WELL_KNOWN_IDS::root, CNT_ROOT, nullptr, 0x1E009F, 0},
    {&DTB_WELL_KNOWN_IDS::templates, CNT_TEMPLATE, &DTB_WELL_KNOWN_IDS::root, 0x1E00A6, 0},
    {&DTB_WELL_KNOWN_IDS::control, CNT_CONTROL, &DTB_WELL_KNOWN_IDS::root, 0x1E00A9,
     DTB_ADD_HIDDEN},
    {&DTB_WELL_KNOWN_IDS::nodes, CNT_CONTROL, &DTB_WELL_KNOWN_IDS::control, 0x1E00AA, 0},
    {&DTB_WELL_KNOWN_IDS::inventory, CNT_CONTROL, &DTB_WELL_KNOWN_IDS::control, 0x1E00B2, 0},
    {&DTB_WELL_KNOWN_IDS::devices, CNT_CONTROL, &DTB_WELL_KNOWN_IDS::control, 0x1E00B3, 0},
    {&DTB_WELL_KNOWN_IDS::loaders, CNT_CONTROL, &DTB_WELL_KNOWN_IDS::control, 0x1E00B4, 0},
    {&DTB_WELL_KNOWN_IDS::sessions, CNT_CONTROL, &DTB_WELL_KNOWN_IDS::control, 0x1E00B5, 0},
    {&DTB_WELL_KNOWN_IDS::cryptoDrivers, CNT_CONTROL, &DTB_WELL_KNOWN_IDS::control, 0x1E00B6, 0},
    {&DTB_WELL_KNOWN_IDS::home, CNT_HOME, &DTB_WELL_KNOWN_IDS::root, 0x1E00A0, 0},
    {&DTB_WELL_KNOWN_IDS::network, CNT_NETWORK, &DTB_WELL_KNOWN_IDS::root, 0x1E00A4, 0},
    {&DTB_WELL_KNOWN_IDS::security, CNT_SECURITY, &DTB_WELL_KNOWN_IDS::root, 0x1E00A5, 0},
    {&DTB_WELL_KNOWN_IDS::tasks, CNT_TASK, &DTB_WELL_KNOWN_IDS::root, 0x1E00AE, 0},
    {&DTB_WELL_KNOWN_IDS::printers, CNT_PRINTERS, &DTB_WELL_KNOWN_IDS::root, 0x1E00B0, 0},
    {&DTB_WELL_KNOWN_IDS::reports, CNT_REPORTS, &DTB_WELL_KNOWN_IDS::root, 0x1E00B1, 0},
};

// The object is again a slot, not an id. It is resolved when the right is granted, by which time
// SetupLocked has filled the container ids.
struct GroupRight {
  FixedSlot object;
  uint32_t rights;
};

constexpr GroupRight kDefaultGroupRights[] = {
    {&DTB_WELL_KNOWN_IDS::tasks, RIGHTS_GROUP_WORK},
    {&DTB_WELL_KNOWN_IDS::printers, RIGHTS_GROUP_WORK},
    {&DTB_WELL_KNOWN_IDS::reports, RIGHTS_GROUP_WORK},
    {&DTB_WELL_KNOWN_IDS::security, RIGHTS_GROUP_SECURITY},
};

// One report: its name, the three texts of its information property, and its script's file.
struct ScriptInfo {
  // The three texts are listed by their offset in the property, not by message number. The first
  // row puts 0x1E00BE at 0 and 0x1E00BD at 256, so sorting a row's numbers would swap two texts.
  uint32_t name;
  uint32_t textAt0;
  uint32_t textAt256;
  uint32_t textAt320;
  uint32_t scriptFile;
};

constexpr ScriptInfo kScripts[] = {
    {0x1E00BC, 0x1E00BE, 0x1E00BD, 0x1E00BF, 0x1E00C0},
    {0x1E00C1, 0x1E00C3, 0x1E00C2, 0x1E00C4, 0x1E00C5},
    {0x1E00C6, 0x1E00C8, 0x1E00C7, 0x1E00C9, 0x1E00CA},
};

// The report's scope: the root, by its fixed id, then four settings words.
constexpr uint32_t kReportScopeWords[] = {2, 1, 1, 10};

struct JobTemplate {
  uint32_t classId;
  uint32_t nameMessage;
};

constexpr JobTemplate kJobTemplates[] = {
    {OBJ_JOB_BACKUP, 0x280122},
    {OBJ_JOB_VERIFY, 0x280123},
    {OBJ_JOB_RESTORE, 0x280124},
};

// Copies a catalog text into a zeroed field, cut to leave its terminator.
void PutText(uint8_t* field, uint32_t width, uint32_t message) {
  // The width must be at least 1, since a cut text copies width - 1 bytes. In a field of 64, a
  // text of 63 characters is copied whole and one of 64 or more loses all after the 63rd. No
  // terminator is written: the field's last byte has to be zero already.
  const char* text = SvcGetMessagePtr(message);
  const size_t length = std::strlen(text);
  std::memcpy(field, text, length < width ? length : width - 1);
}

// The object is added first because its new id is what the three properties are stored under. Any
// status but SVC_OK ends the work, "already present" included, unlike for the job templates.
uint32_t AddReport(const _tagDTBRQU* request, const ScriptInfo& row)
    SUP_REQUIRES(PrvDatabaseLock()) {
  const DTB_WELL_KNOWN_IDS& known = DtbWellKnownIds();
  SVC_GUID report{};
  uint32_t status = DtbClsAddSimpleObject(request, &known.reports, SETUP_ADD_OPTIONS, OBJ_REPORT, 0,
                                          SvcGetMessagePtr(row.name), &report);
  if (status != SVC_OK) return status;
  uint8_t script[PROPERTY_SCRIPT_BYTES] = {};
  PutText(script, sizeof script, row.scriptFile);
  status = DtbClsPutProperty(request, &report, PROPERTY_SCRIPT, sizeof script, 0, script);
  if (status != SVC_OK) return status;
  uint8_t scope[PROPERTY_REPORT_SCOPE_BYTES] = {};
  // The id fills the first 16 bytes of the scope.
  DtbPutObjectId(scope, SVC_GUID{{DTB_ID_KIND_OBJECT, 0, 0, DTB_FIXED_ID_BASE}});
  // The words land at offsets 16, 20, 24 and 28, so the last one, 10, ends exactly at byte 32.
  // Another word would need a larger property size as well as a new loop bound.
  for (uint32_t i = 0; i < 4; ++i) bytes::PutU32(scope + 16 + 4 * i, kReportScopeWords[i]);
  status = DtbClsPutProperty(request, &report, PROPERTY_REPORT_SCOPE, sizeof scope, 0, scope);
  if (status != SVC_OK) return status;
  uint8_t texts[kInfoTextsBytes] = {};
  PutText(texts + kTextAt0, kTextAt256 - kTextAt0, row.textAt0);
  PutText(texts + kTextAt256, kTextAt320 - kTextAt256, row.textAt256);
  PutText(texts + kTextAt320, kInfoTextsBytes - kTextAt320, row.textAt320);
  return DtbClsPutProperty(request, &report, DTB_PROPERTY_INFO_TEXTS, sizeof texts, 0, texts);
}

uint32_t LclAddReports(const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock()) {
  for (const ScriptInfo& row : kScripts) {
    const uint32_t status = AddReport(request, row);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

// These are added with options 0, not with the set-up's own options used for containers and
// reports. The ids are not kept, as nothing later in the set-up refers to a job template.
uint32_t LclAddJobTemplates(const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock()) {
  const DTB_WELL_KNOWN_IDS& known = DtbWellKnownIds();
  for (const JobTemplate& row : kJobTemplates) {
    SVC_GUID job{};
    const uint32_t status = DtbClsAddSimpleObject(request, &known.templates, 0, row.classId, 0,
                                                  SvcGetMessagePtr(row.nameMessage), &job);
    // A template that already exists counts as done, and the loop goes on to the next row.
    if (status != SVC_OK && status != SVC_ALREADY_PRESENT) return status;
  }
  return SVC_OK;
}

// A user or group of a new catalog, added through the class's own add.
uint32_t AddTrustee(const _tagDTBRQU* request, uint32_t classId, uint32_t nameMessage, SVC_GUID* id)
    SUP_REQUIRES(PrvDatabaseLock()) {
  return DtbClsAddSimpleObject(request, &DtbWellKnownIds().security, 0, classId, 0,
                               SvcGetMessagePtr(nameMessage), id);
}

uint32_t AddDefaultGroup(const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock()) {
  const DTB_WELL_KNOWN_IDS& known = DtbWellKnownIds();
  SVC_GUID group{};
  uint32_t status = AddTrustee(request, OBJ_GROUP, MSG_DEFAULT_GROUP, &group);
  for (const GroupRight& right : kDefaultGroupRights) {
    // Tested at the top of the loop, so a group that could not be added gets no rights, and the
    // first grant that fails stops the others while its status is kept for the return.
    if (status != SVC_OK) break;
    status = DtbClsAddTrustee(request, &group, &(known.*right.object), right.rights);
  }
  return status;
}

// The password comes from the system profile; it never goes to a trace.
uint32_t ReadInitialPassword(PrvSecret* password) {
  // One byte more than a password may hold, so that a longer setting is refused, not cut.
  char text[DTB_PASSWORD_TEXT_BYTES + 1] = {};
  SVC_HANDLE profile = 0;
  // Without a system profile the setting has its empty default.
  if (SvcOpenSystemProfile(&profile) == SVC_OK) {
    SUP_IGNORE_STATUS(SvcGetProfileString(profile, kConfiguration, kAdministratorPasswordKey, "",
                                          sizeof text, text));
    SUP_IGNORE_STATUS(SvcCloseSystemProfile(profile));
  }
  const uint32_t status = PrvPasswordFromText(text, password);
  // Wiped before the status is looked at, so the clear text is gone on both outcomes.
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on a buffer that is not
  // read again.
  OPENSSL_cleanse(text, sizeof text);
  if (status != SVC_OK) Msg(TRACE_CRITICAL, "Dtb: The initial administrator password is too long");
  return status;
}

// The administrator's login record requires a password; the initial one is stored as a
// digest. A user class that keeps no login record of its own leaves it to be made here.
uint32_t SetAdministratorRecord(const _tagDTBRQU* request, const SVC_GUID& user)
    SUP_REQUIRES(PrvDatabaseLock()) {
  // The password is read before the record is touched, so a setting that is refused ends the work
  // with the user's record unchanged.
  PrvSecret password;
  uint32_t status = ReadInitialPassword(&password);
  if (status != SVC_OK) return status;
  uint8_t record[DTB_USER_RECORD_BYTES] = {};
  // The existing record is read first because the property is written back whole: only the
  // password fields change, and whatever else the class's add stored there is kept.
  status = DtbClsGetProperty(request, &user, DTB_USER_RECORD_PROPERTY, sizeof record, 0, record);
  if (status == SVC_NOT_FOUND) {
    // Clears the buffer again, so the new record starts from zeros whatever the failed read did to
    // it.
    std::memset(record, 0, sizeof record);
    status = SVC_OK;
  }
  if (status == SVC_OK) {
    bytes::PutU32(record + DTB_UR_REQUIRED, 1);
    status = PrvStorePassword(password, record + DTB_UR_PASSWORD);
  }
  if (status == SVC_OK)
    status = DtbClsPutProperty(request, &user, DTB_USER_RECORD_PROPERTY, sizeof record, 0, record);
  // The record holds the password's digest by now, so it is wiped whether or not it was stored.
  OPENSSL_cleanse(record, sizeof record);
  return status;
}

// The rights on the root are granted last. If the login record cannot be written, the user is left
// without this grant.
uint32_t AddAdministrator(const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock()) {
  SVC_GUID user{};
  uint32_t status = AddTrustee(request, OBJ_USER, MSG_ADMINISTRATOR, &user);
  if (status == SVC_OK) status = SetAdministratorRecord(request, user);
  if (status == SVC_OK)
    status = DtbClsAddTrustee(request, &user, &DtbWellKnownIds().root, DTB_RIGHTS_ALL);
  return status;
}

// In their fixed order.
uint32_t AddNewCatalogObjects(const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock()) {
  uint32_t status = PrvBuildTemplates(request);
  if (status == SVC_OK) status = AddDefaultGroup(request);
  if (status == SVC_OK) status = AddAdministrator(request);
  if (status == SVC_OK) status = LclAddReports(request);
  if (status == SVC_OK) status = LclAddJobTemplates(request);
  return status;
}

uint32_t AddContainer(const _tagDTBRQU* request, const FixedContainer& row)
    SUP_REQUIRES(PrvDatabaseLock()) {
  DTB_WELL_KNOWN_IDS& known = DtbWellKnownIds();
  const SVC_GUID none{};
  // For the root, the add gets an empty parent id.
  const SVC_GUID& parent = row.parent != nullptr ? known.*row.parent : none;
  SVC_GUID id{};
  const uint32_t status =
      DtbClsAddSimpleObject(request, &parent, SETUP_ADD_OPTIONS | row.extraOptions, row.classId, 0,
                            SvcGetMessagePtr(row.nameMessage), &id);
  // The id is taken both for a container just made and for one found, so the add has to return the
  // existing object's id along with SVC_ALREADY_PRESENT. Later rows read their parent from this
  // slot. On any other status the slot keeps its value.
  if (status == SVC_OK || status == SVC_ALREADY_PRESENT) known.*row.id = id;
  return status;
}

uint32_t ReadDomainSecurity(const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock()) {
  uint8_t word[4] = {};
  uint32_t status = DtbClsGetProperty(request, &DtbWellKnownIds().root,
                                      DTB_PROPERTY_DOMAIN_SECURITY, sizeof word, 0, word);
  // Absent, the word has its default: off.
  if (status == SVC_NOT_FOUND) status = SVC_OK;
  // Any other failure leaves the global setting untouched and goes back to the caller. The read
  // needs the root's id, so it has to come after the root's row.
  if (status == SVC_OK) DtbGlobals().domainSecuritySettings.store(bytes::GetU32(word));
  return status;
}

uint32_t SetupLocked(const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock()) {
  // The root goes first and alone, since its status tells the two kinds of start apart: "already
  // present" means an existing catalog, SVC_OK a new one.
  uint32_t status = AddContainer(request, kContainers[0]);
  if (status == SVC_ALREADY_PRESENT) {
    Msg(DTB_TRACE, "Dtb: Loading media server objects");
    g_newCatalog = false;
  } else if (status == SVC_OK) {
    Msg(DTB_TRACE, "Dtb: Creating media server objects");
    g_newCatalog = true;
  } else {
    // Neither made nor found: the flag is left as it was, and no other container is tried.
    return status;
  }
  // Starts at 1 because row 0 is the root. Existing and missing containers are both accepted here
  // whatever the root's status was, so an older catalog that lacks one of them gets it at its next
  // start.
  for (size_t i = 1; i < sizeof kContainers / sizeof kContainers[0]; ++i) {
    status = AddContainer(request, kContainers[i]);
    if (status != SVC_OK && status != SVC_ALREADY_PRESENT) return status;
  }
  status = ReadDomainSecurity(request);
  // An existing catalog ends here with SVC_OK. The objects below are added only in the run that
  // made the root.
  if (status != SVC_OK || !g_newCatalog) return status;
  return AddNewCatalogObjects(request);
}

}  // namespace

uint32_t PrvSetupObjects(uint64_t) {
  // The guard holds the database lock until the function returns, which covers the whole set-up as
  // SetupLocked requires.
  const PrvDatabaseGuard lock;
  if (!lock.held()) return lock.status();
  return SetupLocked(&DtbGlobals().globalRequest);
}

// False until PrvSetupObjects has run. It tells only whether the root was made, so it stays true
// if a later step of that set-up failed.
bool DtbIsNewCatalog() {
  return g_newCatalog;
}

void PrvForgetInitialPassword() {
  SVC_HANDLE profile = 0;
  if (SvcOpenSystemProfile(&profile) != SVC_OK) return;
  // The search's status is ignored because the line number answers the question: it stays
  // PROFILE_NO_LINE unless the key was found. A start with nothing to remove then ends without a
  // log line.
  uint32_t line = PROFILE_NO_LINE;
  SUP_IGNORE_STATUS(
      SvcFindProfileLine(profile, kConfiguration, kAdministratorPasswordKey, nullptr, &line));
  if (line == PROFILE_NO_LINE) {
    SUP_IGNORE_STATUS(SvcCloseSystemProfile(profile));
    return;
  }
  uint32_t status = SVC_OK;
  {
    // The inner block limits the lock to the flush. The profile is changed and closed after the
    // lock is released.
    const PrvDatabaseGuard lock;
    // The flush comes before the deletion, so the setting is not removed while the digest may
    // exist only in memory. If the lock or the flush fails, the deletion is skipped.
    status = lock.held() ? SvcFlushAllRecordCaches() : lock.status();
  }
  if (status == SVC_OK)
    status = SvcDeleteProfileKey(profile, kConfiguration, kAdministratorPasswordKey);
  // The profile is closed on every path. A failed close is reported only if all before it
  // succeeded; otherwise the log shows the earlier status, which is the cause.
  const uint32_t closed = SvcCloseSystemProfile(profile);
  if (status == SVC_OK) status = closed;
  if (status == SVC_OK) {
    Msg(TRACE_CRITICAL,
        "Dtb: The initial administrator password was removed from the system profile");
  } else {
    Msg(TRACE_CRITICAL,
        "Dtb: The initial administrator password could not be removed from the system profile %e",
        status);
  }
}
