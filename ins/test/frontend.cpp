// The tests' installer front end: the functions the kit's member table names for its
// user-interface builtins, and the module-event handler, each recording what it was given.
#include "frontend.h"

#include <string>

#include "ins/frontend.h"
#include "scr/hostcall.h"
#include "sup/status.h"

namespace ins_frontend {

namespace {

// Holds the one recorder that the handlers write to, null while none is alive. The reference lets
// the constructor and destructor assign through it. There is no lock, so recorder and handlers
// belong on one thread.
Recorder*& Active() {
  static Recorder* active = nullptr;
  return active;
}

// Every parameter the call passed, by its type; a read that fails is the handler's answer.
uint32_t ReadParameters(_tagSCR_CONTEXT* context, std::vector<std::string>* parameters) {
  // Starting at 0 means a failed count read skips the loop, and its status is returned.
  uint32_t count = 0;
  uint32_t status = SeGetNumberOfParameters(context, &count);
  for (uint32_t index = 0; status == SVC_OK && index < count; ++index) {
    uint32_t type = 0;
    status = SeGetParameterType(context, index, &type);
    if (status != SVC_OK) break;
    // Quotes keep a text apart from a number: the text 5 is recorded as "5" in quotes, the number
    // 5 bare. Every type other than a string is read as a number.
    if (type == SCR_DATA_STRING) {
      const char* text = nullptr;
      status = SeGetStringParameter(context, index, &text);
      // Builds a string of its own, so the record does not depend on how long the engine keeps the
      // text.
      if (status == SVC_OK) parameters->push_back("\"" + std::string(text) + "\"");
    } else {
      int32_t number = 0;
      status = SeGetNumberParameter(context, index, &number);
      if (status == SVC_OK) parameters->push_back(std::to_string(number));
    }
  }
  return status;
}

// Common body of all the user-interface builtins. The name is both what the record shows and the
// key under which a test's answer is looked up.
uint32_t Record(const char* builtin, _tagSCR_CONTEXT* context, void* moduleData) {
  Recorder* recorder = Recorder::Current();
  if (recorder == nullptr) return SVC_NOT_HANDLED;
  Call call{builtin, {}, moduleData};
  const uint32_t status = ReadParameters(context, &call.parameters);
  // The call is added even when a parameter could not be read, with those read before the failure.
  // Moving it leaves the builtin pointer usable below.
  recorder->Add(std::move(call));
  // A read failure wins over the status a test set.
  return status != SVC_OK ? status : recorder->AnswerFor(builtin);
}

}  // namespace

// Must be constructed before the module is registered if events raised during registration are to
// be recorded.
Recorder::Recorder() {
  Active() = this;
}

// Clears the pointer without checking whose it is, so only one recorder may live at a time.
Recorder::~Recorder() {
  Active() = nullptr;
}

Recorder* Recorder::Current() {
  return Active();
}

// Uses find so that a lookup adds no entry. An answer set under a name no handler passes is simply
// never used.
uint32_t Recorder::AnswerFor(const std::string& builtin) const {
  auto found = answers_.find(builtin);
  return found != answers_.end() ? found->second : SVC_OK;
}

}  // namespace ins_frontend

using ins_frontend::Record;

// Answers SVC_OK even without a recorder, unlike Record. Events and calls go to separate lists, so
// their order relative to each other is not kept.
uint32_t PrvIns_SessionCallback(_tagSCR_CONTEXT*, uint32_t event, void* moduleData) {
  ins_frontend::Recorder* recorder = ins_frontend::Recorder::Current();
  if (recorder != nullptr) recorder->Add(ins_frontend::SessionEvent{event, moduleData});
  return SVC_OK;
}

uint32_t PrvIns_InitUI(_tagSCR_CONTEXT* context, void* moduleData) {
  return Record("insInitUI", context, moduleData);
}

uint32_t PrvIns_DeinitUI(_tagSCR_CONTEXT* context, void* moduleData) {
  return Record("insDeinitUI", context, moduleData);
}

// A script's insPopup("Upgrade", "Close it", 1) is kept as three parameters: two quoted texts and
// 1.
uint32_t PrvIns_Popup(_tagSCR_CONTEXT* context, void* moduleData) {
  return Record("insPopup", context, moduleData);
}

uint32_t PrvIns_GetLanguage(_tagSCR_CONTEXT* context, void* moduleData) {
  return Record("insGetLanguage", context, moduleData);
}

uint32_t PrvIns_PageEula(_tagSCR_CONTEXT* context, void* moduleData) {
  return Record("insPageEula", context, moduleData);
}

uint32_t PrvIns_SetBackground(_tagSCR_CONTEXT* context, void* moduleData) {
  return Record("insSetBackground", context, moduleData);
}

uint32_t PrvIns_SetOverlayText(_tagSCR_CONTEXT* context, void* moduleData) {
  return Record("insSetOverlayText", context, moduleData);
}

// Record only reads parameters, so a variable the script passes in keeps the value it had.
uint32_t PrvIns_GetOption(_tagSCR_CONTEXT* context, void* moduleData) {
  return Record("insGetOption", context, moduleData);
}

uint32_t PrvIns_ClearAction(_tagSCR_CONTEXT* context, void* moduleData) {
  return Record("insClearAction", context, moduleData);
}

uint32_t PrvIns_GetAction(_tagSCR_CONTEXT* context, void* moduleData) {
  return Record("insGetAction", context, moduleData);
}

uint32_t PrvIns_GetUpgradeRemoveAction(_tagSCR_CONTEXT* context, void* moduleData) {
  return Record("insGetUpgradeRemoveAction", context, moduleData);
}

uint32_t PrvIns_GetPackages(_tagSCR_CONTEXT* context, void* moduleData) {
  return Record("insGetPackages", context, moduleData);
}

uint32_t PrvIns_ClearPackageList(_tagSCR_CONTEXT* context, void* moduleData) {
  return Record("insClearPackageList", context, moduleData);
}

uint32_t PrvIns_AddPackageToList(_tagSCR_CONTEXT* context, void* moduleData) {
  return Record("insAddPackageToList", context, moduleData);
}

uint32_t PrvIns_GetPackageSelected(_tagSCR_CONTEXT* context, void* moduleData) {
  return Record("insGetPackageSelected", context, moduleData);
}

uint32_t PrvIns_CreateOrJoinDomain(_tagSCR_CONTEXT* context, void* moduleData) {
  return Record("insCreateOrJoinDomain", context, moduleData);
}

// Recorded and answered under its own name; an answer set for insCreateOrJoinDomain does not apply
// here.
uint32_t PrvIns_CreateOrJoinDomainEx(_tagSCR_CONTEXT* context, void* moduleData) {
  return Record("insCreateOrJoinDomainEx", context, moduleData);
}

uint32_t PrvIns_GetText(_tagSCR_CONTEXT* context, void* moduleData) {
  return Record("insGetText", context, moduleData);
}

uint32_t PrvIns_GetTarget(_tagSCR_CONTEXT* context, void* moduleData) {
  return Record("insGetTarget", context, moduleData);
}

uint32_t PrvIns_OpenStatus(_tagSCR_CONTEXT* context, void* moduleData) {
  return Record("insOpenStatus", context, moduleData);
}

// No open state is tracked, so a close without an earlier open is recorded like any other call.
uint32_t PrvIns_CloseStatus(_tagSCR_CONTEXT* context, void* moduleData) {
  return Record("insCloseStatus", context, moduleData);
}

uint32_t PrvIns_UpdateStatus(_tagSCR_CONTEXT* context, void* moduleData) {
  return Record("insUpdateStatus", context, moduleData);
}

uint32_t PrvIns_UpdateSummary(_tagSCR_CONTEXT* context, void* moduleData) {
  return Record("insUpdateSummary", context, moduleData);
}

uint32_t PrvIns_CloseSummary(_tagSCR_CONTEXT* context, void* moduleData) {
  return Record("insCloseSummary", context, moduleData);
}

uint32_t PrvIns_ViewText(_tagSCR_CONTEXT* context, void* moduleData) {
  return Record("insViewText", context, moduleData);
}

uint32_t PrvIns_PlaySound(_tagSCR_CONTEXT* context, void* moduleData) {
  return Record("insPlaySound", context, moduleData);
}

uint32_t PrvIns_StopSound(_tagSCR_CONTEXT* context, void* moduleData) {
  return Record("insStopSound", context, moduleData);
}

// Starts no program; only the record shows that the script asked for it.
uint32_t PrvIns_LaunchAdmin(_tagSCR_CONTEXT* context, void* moduleData) {
  return Record("insLaunchAdmin", context, moduleData);
}

uint32_t PrvIns_ViewFinalScreen(_tagSCR_CONTEXT* context, void* moduleData) {
  return Record("insViewFinalScreen", context, moduleData);
}

// Returns at once with the set status, so a script under test never waits for a user.
uint32_t PrvIns_Prompt(_tagSCR_CONTEXT* context, void* moduleData) {
  return Record("insPrompt", context, moduleData);
}

uint32_t PrvIns_SetWaitCursor(_tagSCR_CONTEXT* context, void* moduleData) {
  return Record("insSetWaitCursor", context, moduleData);
}
