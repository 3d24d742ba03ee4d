// Wizards: a fixed sequence of pages that creates one catalog object (a job, a media job, a
// virtual loader) or none (the recovery disc image). The driver here owns the object's life:
// it is created when the name page is left, created again when the name changes, and deleted
// when the wizard is cancelled or fails. The pages themselves belong to the calling program
// and are reached through its callback with the step codes below.
#pragma once

#include "dtb/records.h"
#include "sup/base.h"

enum : uint32_t {
  DTB_WIZARD_PAGES = 32,
  DTB_WIZARD_NAME_BYTES = 256,
  DTB_WIZARD_TITLE_BYTES = 512,
  DTB_WIZARD_PAGE_DATA_BYTES = 8192,
  DTB_WIZARD_IMAGE_PATH_BYTES = 4096,
  DTB_WIZARD_NAME_PAGE = 0x40010301,
  // Modes: where the object is created.
  DTB_WIZARD_MODE_FOLDER = 0,   // the fixed jobs folder
  DTB_WIZARD_MODE_DEVICES = 1,  // the node's devices container
  DTB_WIZARD_MODE_NONE = 2,     // nothing is created
  // Step codes of the callback.
  DTB_WIZARD_STEP_NEXT = 1,  // leave forward; nonzero keeps the page
  DTB_WIZARD_STEP_BACK = 2,  // leave backward; nonzero keeps the page
  DTB_WIZARD_STEP_EDIT_PREPARE = 3,
  DTB_WIZARD_STEP_EDIT = 4,       // the page is shown and edited
  DTB_WIZARD_STEP_EDIT_DONE = 5,  // the navigation field is read after this step
  DTB_WIZARD_STEP_SETUP = 10,
  DTB_WIZARD_STEP_REPLACE = 11,  // the name is taken: 0 replaces the existing object
  DTB_WIZARD_STEP_RELEASE = 12,
  DTB_WIZARD_STEP_START = 13,  // once, for page 0, after the first pages are set up
  DTB_WIZARD_STEP_EDIT_BEGIN = 14,
  DTB_WIZARD_STEP_NAME_TAKEN = 15,  // the name is taken and cannot be replaced
  // Navigation written by the callback during the edit steps.
  DTB_WIZARD_GO_NEXT = 0,
  DTB_WIZARD_GO_BACK = 1,
  // Subject shown after the page title while a page is edited.
  DTB_WIZARD_SUBJECT_NONE = 0,
  DTB_WIZARD_SUBJECT_OBJECT = 1,
  DTB_WIZARD_SUBJECT_TEXT = 2,
};

struct _tagDTBWIZ;
typedef uint32_t (*DTB_WIZARD_CALLBACK)(_tagDTBWIZ* wizard, uint32_t step, void* value);

struct _tagDTBWIZ {
  uint32_t commandId;
  uint32_t classId;  // 0 for none
  uint32_t mode;
  SVC_GUID objectId;  // invalid while no object exists
  SVC_GUID nodeObjectId;
  char objectName[DTB_WIZARD_NAME_BYTES];   // what the pages edit
  char createdName[DTB_WIZARD_NAME_BYTES];  // what the object was created under
  uint32_t pageSetUp[DTB_WIZARD_PAGES];
  DTB_WIZARD_CALLBACK callback;
  void* callbackValue;
  SVC_HANDLE view;
  char pageTitle[DTB_WIZARD_TITLE_BYTES];
  uint32_t pageCount;
  uint32_t pageIds[DTB_WIZARD_PAGES];
  uint32_t pageDescriptions[DTB_WIZARD_PAGES];
  uint32_t currentPage;
  uint32_t firstPage;
  uint32_t lastPage;
  uint32_t extraNumber;
  void* extraPointer;
  uint32_t navigation;
  uint8_t pageData[DTB_WIZARD_PAGE_DATA_BYTES];  // the pages' own; the driver leaves it alone
  char imagePath[DTB_WIZARD_IMAGE_PATH_BYTES];
  uint32_t imageWord;
  uint32_t subjectKind;
  SVC_GUID subjectId;
  char subjectText[DTB_WIZARD_NAME_BYTES];
  SVC_GUID deviceId;  // the drive a page chose to record onto; the driver leaves it alone
};

// Runs the wizard of the command. On success the created object's id goes to `resultId`
// (invalid for a wizard that creates nothing). 3 for a command that is not a wizard, 66 when
// the user went back from the first page; on any failure the created object is deleted.
SUP_STATUS EntWizard(SVC_HANDLE view, uint32_t commandId, uint32_t extraNumber, void* extraPointer,
                     DTB_WIZARD_CALLBACK callback, void* callbackValue, SVC_GUID* resultId);
// 1 when the command runs as a wizard, 0 otherwise.
SUP_EXPORT uint32_t EntIsCommandWizardLike(uint32_t commandId);
