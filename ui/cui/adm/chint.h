// The console administrator's own declarations: its program-wide state, the message ids of its
// catalog "cuiadm" and the functions its parts call of one another.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "dtb/object.h"
#include "dtb/records.h"
#include "sup/base.h"
#include "sup/stream.h"
#include "sup/variant.h"

// Message group of the catalog "cuiadm".
inline constexpr uint32_t CAD_MESSAGE_GROUP = 0x0B;
inline constexpr char CAD_CATALOG[] = "cuiadm";

// Message ids.
enum : uint32_t {
  CAD_MSG_EXIT = 0xB0003,
  CAD_MSG_LOGOUT = 0xB0004,
  CAD_MSG_EXIT_WITH_HANDLES = 0xB0005,
  CAD_MSG_NOTICE = 0xB0007,
  CAD_MSG_PASSWORDS_DIFFER = 0xB0009,
  CAD_MSG_NO_SERVER = 0xB000B,
  CAD_MSG_NOT_FOUND = 0xB000C,
  CAD_MSG_DOMAINS = 0xB001F,
  CAD_MSG_STARTING = 0xB0052,
  CAD_MSG_STOPPING = 0xB0053,
  CAD_MSG_PASSWORD_OF = 0xB0068,
  CAD_MSG_CHANGE_NOW = 0xB0069,
  CAD_MSG_ALERT_SIGN = 0xB006B,
  CAD_MSG_LOGIN_GOES_ON = 0xB006E,
  CAD_MSG_CONNECTING = 0xB006F,
  CAD_MSG_LOGGING_IN = 0xB0070,
  CAD_MSG_LOGIN_TITLE = 0xB00A2,
  CAD_MSG_LOGIN_SERVER = 0xB00A3,
  CAD_MSG_LOGIN_USER = 0xB00A4,
  CAD_MSG_LOGIN_PASSWORD = 0xB00A5,
  CAD_MSG_CREDENTIALS_TITLE = 0xB00B5,
  CAD_MSG_CREDENTIALS_USER = 0xB00B6,
  CAD_MSG_CREDENTIALS_PASSWORD = 0xB00B7,
  CAD_MSG_PASSWORD_TITLE = 0xB00B8,
  CAD_MSG_PASSWORD_OLD = 0xB00B9,
  CAD_MSG_PASSWORD_NEW = 0xB00BA,
  CAD_MSG_PASSWORD_AGAIN = 0xB00BB,
  CAD_HELP_CREDENTIALS = 0xB8008,
  CAD_HELP_PASSWORD = 0xB8009,
};

// Kernel and catalog events the program answers.
enum : uint32_t {
  CAD_EVENT_EXIT_REQUEST = 0x10014,
  CAD_EVENT_CREDENTIALS = 0x1000B,
  CAD_EVENT_WAIT_TEXT = 0x20004,
  CAD_EVENT_CONNECTING = 0x20002,
  CAD_EVENT_LOGGING_IN = 0x20003,
  CAD_EVENT_LOGIN_QUESTION = 0x20005,
};

// Kernel start flags of the program: the basic managers, then the application's.
inline constexpr uint32_t CAD_BASIC_MANAGERS = 0x3F;
inline constexpr uint32_t CAD_APPLICATION_MANAGERS = 0x100F0000;
inline constexpr uint32_t CAD_APPLICATION_STOP = 0xF0000;

// Window styles of the program's forms, menus and boxes.
inline constexpr uint32_t CAD_STYLE_FORM = 1104;
inline constexpr uint32_t CAD_STYLE_MENU = 1105;
inline constexpr uint32_t CAD_STYLE_DIALOG = 1106;
inline constexpr uint32_t CAD_STYLE_WAIT = 1108;
inline constexpr uint32_t CAD_STYLE_HEADER = 4;

inline constexpr uint32_t CAD_MAX_ARGUMENTS = 64;
inline constexpr uint32_t CAD_PATH_BYTES = 4096;
inline constexpr uint32_t CAD_TEXT_BYTES = 257;     // a text of up to 256 characters
inline constexpr uint32_t CAD_PASSWORD_BYTES = 65;  // the login form's password field
inline constexpr uint32_t CAD_ESC_STACK = 128;      // Esc keys an exit request pushes
inline constexpr uint32_t CAD_CANCELLED = 66;
inline constexpr uint32_t CAD_NOT_HANDLED = 3;

// Program-wide state. The exit request is set from the kernel's event dispatch and read by
// every loop of the user-interface thread.
extern SVC_HANDLE hContext;
extern SVC_HANDLE hDatabaseView;
extern SVC_HANDLE hConn;
extern std::atomic<uint32_t> ExitRequest;
extern int32_t STD_PROP_ROWS;
extern int32_t STD_PROP_COLUMNS;
extern int32_t STD_WIZ_ROWS;
extern int32_t STD_WIZ_COLUMNS;

// The whole life of the program, on a vector whose first entry is the program's path.
uint32_t Main(int argc, char** argv);
// The argument vector Main takes: the path, then the second and later arguments, at most 64.
uint32_t PrvBuildArguments(int argc, char** argv, char* path, char** vector);
// The status of the last kernel start step that failed, 0 when none did.
uint32_t PrvStartFailure();
// The four size globals from the screen's size.
void PrvSetFormSizes(uint32_t rows, uint32_t columns);

uint32_t LclEventHandler(uint32_t event, const SVC_VARIANT* arguments, SVC_VARIANT* user);
uint32_t LclLoginEventHandler(uint32_t event, const SVC_VARIANT* arguments, SVC_VARIANT* user);

// Wait window and header.
uint32_t PrvOpenWait(const char* title, uint32_t a, uint32_t b);
uint32_t PrvUpdateWait(uint32_t a, uint32_t b, const char* text);
uint32_t PrvCloseWait();
uint32_t PrvOpenHeader();
uint32_t PrvCloseHeader();
SVC_HANDLE PrvHeaderWindow();
const char* PrvOsName(uint32_t type);

// Catalog context, login and main loop.
uint32_t PrvMainLoop();
uint32_t PrvStartDatabase();
uint32_t PrvStopDatabase();
uint32_t PrvUserLogin();
uint32_t LclLogin(SVC_HANDLE context, const char* server, const char* user, const char* password);
uint32_t PrvMainMenu(SVC_HANDLE context);
uint32_t LclCatalogView();
// The deprecation notice once per user: 0 to go on, 66 when the user chose to end.
uint32_t LclDisplayDepMsg();

// Forms of credentials and passwords; their password buffers are wiped after use.
uint32_t PrvGetNdsLogin(uint32_t size1, char* text1, uint32_t size2, char* text2);
uint32_t PrvChangePassword(SVC_HANDLE view, const SVC_GUID* object, const char* name);
uint32_t LclChangePassword(SVC_HANDLE view, const SVC_GUID* object, const char* oldPassword,
                           const char* newPassword);

// Copies a text cut on a character boundary to the size (with its terminator).
void PrvCopyText(char* target, const char* text, uint32_t size);
// A message's text with %s replaced by a name; the name is never read as a format.
std::string PrvWithName(uint32_t message, const char* name);
// A message's text with each %s in turn replaced by a part; the parts are never read as formats.
std::string PrvFilled(uint32_t message, std::initializer_list<std::string> parts);
// Shows a status through the window library's error display; nothing for 0 and 66.
void PrvCatch(uint32_t status);
// The yes/no question of a message id.
uint32_t PrvAsk(uint32_t message, uint32_t yes);
// An error box with a message id.
void PrvError(uint32_t message);

// Alerts: the list (the Ctrl+A hot key), one alert's view, and the header's sign kept up to
// date while the program waits for keys.
uint32_t PrvAlert(uint32_t key);
uint32_t PrvViewAlert(SVC_HANDLE alert);
uint32_t PrvNullKeyProcedure(uint32_t key);

// The catalog tree (the view the main loop shows once logged in).
uint32_t PrvViewDatabase(SVC_HANDLE context, uint32_t style, uint32_t kind, const SVC_GUID* root);

// Property pages. A page's record begins with its form's record, whose first member is the
// window library's form handle; the frame reaches a page's form through it.
struct UsrForm {
  SVC_HANDLE form;
};
// The two functions of a page module: create builds the page and reads its properties (flags 1
// in a property sheet, 2 in a wizard, where args is one entry holding the wizard's record; 0
// with no page leaves the page out); destroy writes the values back when save is 1 and frees
// the page.
typedef uint32_t (*CAD_CREATE_PAGE)(SVC_HANDLE view, const SVC_GUID* object, SVC_VARIANT* args,
                                    uint32_t flags, void** page);
typedef uint32_t (*CAD_DESTROY_PAGE)(SVC_HANDLE view, const SVC_GUID* object, uint32_t save,
                                     void* page);
struct CadPageModule {
  uint32_t id;
  CAD_CREATE_PAGE create;
  CAD_DESTROY_PAGE destroy;
};
inline constexpr uint32_t CAD_PAGE_LOGS = 0x20010600;
inline constexpr uint32_t CAD_PAGE_READ_ONLY = 0x1;
inline constexpr uint32_t CAD_PAGE_SHEET = 1;
inline constexpr uint32_t CAD_PAGE_WIZARD = 2;

// An object-set list field: a set property edited on a page (members with their values).
inline constexpr uint32_t CAD_SET_CLASSES = 32;
struct CadObjSet {
  SVC_HANDLE context;     // reads and writes the set
  SVC_HANDLE browseView;  // of the browse dialog
  uint32_t viewKind;
  SVC_GUID owner;  // the object whose set is edited
  uint32_t propertyId;
  uint32_t length;  // 0: the whole record
  SVC_HANDLE form;
  uint32_t fieldId;
  int32_t listRow, listColumn, listRows, listColumns;
  const char* prompt;  // none: no prompt
  int32_t promptRow, promptColumn;
  const char* chooserTitle;
  uint32_t browse;  // 1: new members from the browse dialog; 0: from the container's children
  uint32_t classes[CAD_SET_CLASSES];  // a first entry of all ones: any class
  SVC_GUID container;
  SVC_VARIANT defaultValue;  // of a new member
  SVC_VARIANT listStorage;
  _tagDTBPRP_SET set;  // as read, then as edited
};
// Adds the list field, reads the set and fills the list; a failing read is returned.
uint32_t PrvInitObjSetField(CadObjSet* set);
// With save 1, writes the members in list order, compacted; returns the write's status.
uint32_t PrvDeinitObjSetField(CadObjSet* set, uint32_t save);
// The security pages' shared body: the page id is the set property.
uint32_t PrvCreateObjSetPage(SVC_HANDLE view, uint32_t propertyId, const SVC_GUID* object,
                             void** page);
uint32_t PrvDestroyObjSetPage(SVC_HANDLE view, const SVC_GUID* object, uint32_t save, void* page);
const CadPageModule* PrvSecurityPageModules(uint32_t* count);
// The logs page; and the recent-logs view of the whole catalog, shown until the user leaves it
// (its status, or that of the first failure).
const CadPageModule* PrvLogPageModules(uint32_t* count);
uint32_t PrvRenderRecentLogs();
// The printer page.
const CadPageModule* PrvPrinterPageModules(uint32_t* count);
// The printer settings dialog over a whole settings record (eight entries): 0 when accepted,
// the record then holding the edited entry of this node's class; 66 after Escape, the record
// as it was. The object id is not used.
uint32_t PrvGetPrinterInfo(SVC_HANDLE view, const SVC_GUID* object, uint8_t* settings);
// The entry of this node's class in a settings record (its class written; null for a class the
// record has no entry for); the text naming its printer (empty when none); the set-up a printer
// stream takes from it.
const uint8_t* PrvPrinterEntry(const uint8_t* settings, uint32_t* osClass);
void PrvPrinterEntryText(const uint8_t* entry, uint32_t osClass, uint32_t size, char* text);
uint32_t PrvPrinterEntrySetup(const uint8_t* entry, uint32_t osClass, SVC_PRINTER_SETUP* setup);
// The report page; and the print-a-report command for one report object: the report's form,
// the printer settings chosen through it, a progress window while it prints.
const CadPageModule* PrvReportPageModules(uint32_t* count);
uint32_t PrvPrintReport(SVC_HANDLE view, const SVC_GUID* object);
// The general page; the address, storage, command, driver control and preferences pages; the
// rendered status, history, diagnostics and audit pages.
const CadPageModule* PrvGeneralPageModules(uint32_t* count);
const CadPageModule* PrvRecordPageModules(uint32_t* count);
const CadPageModule* PrvRenderedPageModules(uint32_t* count);
// The options page of backup, restore and verify jobs.
const CadPageModule* PrvJobOptionPageModules(uint32_t* count);
// The selection page: the catalog tree on the job opened for editing, whose marks select what
// the job works on; the destroy saves the selection when asked (a failure is shown, not
// returned) and always answers 0.
const CadPageModule* PrvSelectionPageModules(uint32_t* count);
uint32_t PrvCreateSelect(SVC_HANDLE view, const SVC_GUID* object, SVC_VARIANT* args, uint32_t flags,
                         void** page);
uint32_t PrvDestroySelect(SVC_HANDLE view, const SVC_GUID* object, uint32_t save, void* page);
// The media encryption and compression pages of backup, format and copy jobs.
const CadPageModule* PrvMediaEncryptionPageModules(uint32_t* count);
// The copy page over the copy settings a library's policy holds: outside a wizard, args as one
// entry of tag 107 holding the block (912 bytes) makes the page read it and, at a save, write it
// back in place; the catalog is then neither read nor written.
inline constexpr uint32_t CAD_COPY_MEDIA_BYTES = 912;
uint32_t PrvCreatePage_Copy_Media_Enc_Comp(SVC_HANDLE view, const SVC_GUID* object,
                                           SVC_VARIANT* args, uint32_t flags, void** page);
uint32_t PrvDestroyPage_Media_Enc_Comp(SVC_HANDLE view, const SVC_GUID* object, uint32_t save,
                                       void* page);
// The schedule's interval forms: the media-set record of one level (1 minute to 6 year) of the
// queue record, edited in a form of its own and stored only when the form is accepted (0); 66
// when it was cancelled.
struct _tagDTBPRP_QUEUE;
uint32_t PrvEditIntervalForm(_tagDTBPRP_QUEUE* queue, uint32_t level);

// The job-of-jobs page: its option word, log level and ordered member jobs.
const CadPageModule* PrvJobOfJobsPageModules(uint32_t* count);
// The schedule page of a job.
const CadPageModule* PrvSchedulePageModules(uint32_t* count);

// The virtual library's pages: the loader configuration, the library's and a cartridge's policy.
const CadPageModule* PrvVirtualLibraryPageModules(uint32_t* count);
// The cartridge list of a virtual loader, shown until the user leaves it; `configuration` is
// the loader's configuration record (2,108 bytes), whose folder paths the folder lines show.
// The status of opening the list, else 0.
uint32_t PrvVtcListScreen(SVC_HANDLE view, const SVC_GUID* loader, const char* loaderName,
                          const uint8_t* configuration);
// A capacity or a delay as a count of a unit and back. A capacity is counted in units of 1,024
// where that divides it (0 included), else of 1; a delay in the largest of 30 days, 7 days, a
// day, an hour and a minute that divides it (0: 30 days). A count whose product with its unit
// passes 32 bits is refused with 36 and nothing is written.
void LclGetCapacity(uint32_t value, uint32_t* count, uint32_t* unit);
void LclGetDelay(uint32_t value, uint32_t* count, uint32_t* unit);
uint32_t LclSetCapacity(uint32_t count, uint32_t unit, uint32_t* value);
uint32_t LclSetDelay(uint32_t count, uint32_t unit, uint32_t* value);
// The largest count of the unit that 32 bits hold.
uint32_t LclMostCount(uint32_t unit);
// The logon control page of a user.
const CadPageModule* PrvAccessPageModules(uint32_t* count);
// The communication page of a machine: the ping and data transfer tests.
const CadPageModule* PrvCommunicationPageModules(uint32_t* count);

// The agent configuration pages: domain e-mail, file-system agents, database logons, forced
// backup methods and data stream commands.
const CadPageModule* PrvAgentPageModules(uint32_t* count);

// The wizard pages: the recovery disc's machine, recording device or image file and status
// pages, and the media content page.
const CadPageModule* PrvWizardPageModules(uint32_t* count);

// The device and media pages: media control, device options, element selection and
// reservation, stream control, the optical driver.
const CadPageModule* PrvDevicePageModules(uint32_t* count);
// The media task pages of format, erase, import, identify, catalog restore, sort, move and copy
// jobs.
const CadPageModule* PrvMediaTaskPageModules(uint32_t* count);
// The move page: its table of source and destination slots.
inline constexpr uint32_t CAD_PAGE_MOVE = 0x10210;
uint32_t PrvCreatePage_Move_Options(SVC_HANDLE view, const SVC_GUID* object, SVC_VARIANT* args,
                                    uint32_t flags, void** page);
uint32_t PrvDestroyPage_Move_Options(SVC_HANDLE view, const SVC_GUID* object, uint32_t save,
                                     void* page);
// The auto-format mode menu of the device options' and the copy page's forms.
uint32_t PrvUsrAllocateAutoFormatMode(SVC_HANDLE* menu);
// A folder link: the folder's display path cut to the columns; a failed look-up is returned and
// leaves the link as it was. Choosing lets the user pick one object in a media view and shows
// its path; nothing changes when the pick is left.
uint32_t PrvShowFolderPath(SVC_HANDLE form, uint32_t field, const SVC_GUID& folder,
                           int32_t columns);
uint32_t PrvChooseFolder(SVC_HANDLE form, uint32_t field, SVC_GUID* folder, int32_t columns);
// The keys that move between fields and leave a form: a field that opens a form of its own on a
// key passes these on.
bool PrvIsMovementKey(uint32_t key);

// A log options record (800 bytes) of job and media-task pages.
inline constexpr uint32_t CAD_LOG_LEVEL = 0x7;
inline constexpr uint32_t CAD_LOG_FORMAT = 0xF00;
inline constexpr uint32_t CAD_LOG_MAIL = 0x30000;
inline constexpr uint32_t CAD_LOG_PRINT = 0x1000000;
struct CadLogOptions {
  uint32_t flags;
  char file[512];
  char address[256];
  SVC_GUID printer;
  uint32_t copies;
  uint32_t firstPage;
  uint32_t lastPage;
};
static_assert(sizeof(CadLogOptions) == 800);
// The record's bytes, field by field, and back.
void PrvDecodeLogOptions(const uint8_t* record, CadLogOptions* log);
void PrvEncodeLogOptions(const CadLogOptions& log, uint8_t* record);
// The advanced log options form over such a record.
struct LogOptionsForm {
  SVC_HANDLE form;
  CadLogOptions* options;
  SVC_HANDLE view;
  SVC_HANDLE levelMenu, formatMenu, mailMenu, printMenu;
};
inline constexpr uint32_t CAD_MSG_CHOOSE_OBJECT = 0xB0039;
inline constexpr uint32_t CAD_MSG_LOG_TITLE = 0xB00CB;
inline constexpr uint32_t CAD_HELP_LOG = 0xB800D;
// The log-level menu a page puts on its log option field.
uint32_t PrvUsrAllocateLogOptions(SVC_HANDLE* menu);
// Makes a page's log-level field open the advanced form on every key but the movement keys;
// F10 there moves the page on to its next field.
uint32_t PrvInitLogField(SVC_HANDLE form, uint32_t field, SVC_HANDLE view, CadLogOptions* options);
uint32_t LclLogOptionsFieldCallback(SVC_HANDLE form, uint32_t field, uint32_t event,
                                    SVC_VARIANT* variants);
uint32_t PrvLogPrinterCallback(SVC_HANDLE form, uint32_t field, uint32_t event,
                               SVC_VARIANT* variants);
uint32_t PrvUsrAllocateAdvLogOptions(LogOptionsForm* record);
uint32_t PrvUsrEditAdvLogOptions(LogOptionsForm* record);
void PrvUsrReleaseAdvLogOptions(LogOptionsForm* record);

// Link fields hold one object id and show its object's name; list fields show a page's array
// of object ids (an entry EntCheckObjectId refuses is free). The init functions put the view and
// what the field edits into its other-info slots; the pages install the callbacks, which choose
// in the selection dialogs and always answer 0.
typedef uint32_t (*CAD_CHOOSER)(SVC_HANDLE view, uint32_t* count, SVC_GUID* ids);
uint32_t PrvInitObjectField(SVC_HANDLE form, uint32_t field, SVC_HANDLE view, SVC_GUID* id);
uint32_t PrvInitMediaField(SVC_HANDLE form, uint32_t field, SVC_HANDLE view, SVC_GUID* id);
uint32_t PrvInitDeviceField(SVC_HANDLE form, uint32_t field, SVC_HANDLE view, SVC_GUID* id);
uint32_t PrvObjectCallback(SVC_HANDLE form, uint32_t field, uint32_t event, SVC_VARIANT* variants);
uint32_t PrvMediaCallback(SVC_HANDLE form, uint32_t field, uint32_t event, SVC_VARIANT* variants);
uint32_t PrvDeviceCallback(SVC_HANDLE form, uint32_t field, uint32_t event, SVC_VARIANT* variants);
// A link's events over an id: a choice writes the one object chosen, a cancelled one nothing;
// the form's start and a choice show the object's name.
uint32_t PrvLinkFieldEvent(SVC_HANDLE form, uint32_t field, uint32_t event, SVC_HANDLE view,
                           SVC_GUID* id, CAD_CHOOSER choose);
uint32_t PrvInitDeviceListField(SVC_HANDLE form, uint32_t field, SVC_HANDLE view, uint32_t count,
                                SVC_GUID* ids);
uint32_t PrvInitMediaListField(SVC_HANDLE form, uint32_t field, SVC_HANDLE view, uint32_t count,
                               SVC_GUID* ids);
// Insert adds chosen devices (containers too), media, or media and their holders; Delete
// frees every entry of the current line's object.
uint32_t PrvDeviceListCallback(SVC_HANDLE form, uint32_t field, uint32_t event,
                               SVC_VARIANT* variants);
uint32_t PrvMediaListCallback(SVC_HANDLE form, uint32_t field, uint32_t event,
                              SVC_VARIANT* variants);
uint32_t PrvMediaItemListCallback(SVC_HANDLE form, uint32_t field, uint32_t event,
                                  SVC_VARIANT* variants);

// The modules the dispatcher serves: the program's own table, or (tests) another one; a null
// table brings the program's own back.
void PrvUsePageModules(const CadPageModule* modules, uint32_t count);
// Dispatch by page id; an id without a module gives 0 and no page.
uint32_t PrvCreatePage(SVC_HANDLE view, const SVC_GUID* object, uint32_t pageId, SVC_VARIANT* args,
                       uint32_t flags, void** page);
uint32_t PrvDestroyPage(SVC_HANDLE view, const SVC_GUID* object, uint32_t pageId, uint32_t save,
                        void* page);
// The property sheet of an object (of its target when it stands for another one), opening on
// the page of that id: 0 when the user saved, 66 when not; a failure to read the object or its
// page list is returned.
uint32_t PrvEditProperties(SVC_HANDLE view, const SVC_GUID* object, uint32_t firstPage);
// The sheet's tabs over a page list: `locked` says whether the object's lock was taken.
uint32_t PrvShowPages(SVC_HANDLE view, const SVC_GUID* object, const char* title,
                      const DTBPAGE* pages, bool locked, uint32_t firstPage);
// Runs the catalog's wizard of a command in the wizard window. The wizard's failures are shown
// here; the result is 66 when the user left the first page, else the status of opening the
// window.
uint32_t PrvWizard(SVC_HANDLE view, uint32_t command, uint32_t count, SVC_GUID* object,
                   SVC_GUID* newObject);
uint32_t PrvAllocateWizardWindow(SVC_HANDLE* window);
uint32_t PrvReleaseWizardWindow(SVC_HANDLE window);
uint32_t PrvEmbedWizardPropertyPage(SVC_HANDLE window, SVC_HANDLE form);
