// Internal side of the local runs of script and report objects: the script engine calls the
// client makes, kept in one table so tests can run the client against a stand-in engine.
#pragma once

#include <cstdint>

#include "scr/script.h"
#include "sup/base.h"

struct DTB_SCRIPT_ENGINE {
  uint32_t (*allocateContext)(_tagSCR_CONTEXT** context);
  uint32_t (*releaseContext)(_tagSCR_CONTEXT* context);
  uint32_t (*compileFile)(_tagSCR_CONTEXT* context, const char* fileName);
  uint32_t (*execute)(_tagSCR_CONTEXT* context);
  uint32_t (*setReportParameters)(_tagSCR_CONTEXT* context, SVC_HANDLE view, void* reportOptions,
                                  uint32_t optionsWord, SVC_HANDLE stream,
                                  SCR_REPORT_CALLBACK callback, void* user);
};

// Null brings back the script engine's own calls. Set while no script runs.
void PrvSetScriptEngine(const DTB_SCRIPT_ENGINE* engine);

// Writes the object's script text to a file of its own in the scripts directory and runs it
// on a thread named "Dtb: Script", which removes the file after the run. The status of
// writing the file and starting the thread; the run's own result stays on the thread.
[[nodiscard]] uint32_t PrvRunScriptObject(SVC_HANDLE view, const SVC_GUID& objectId);
