// Fixture of the catalog's script classes against the catalog service in the test's process:
// a script runs after a login preamble ("dtbConn" c, "dtbObj" o) and hands texts, numbers and
// statuses back to the test through a test module "t". Below the root lie a workgroup "Box"
// holding a workgroup "Ada".
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "catalog_service.h"
#include "dtb/class.h"
#include "dtb/object.h"
#include "dtb/objectid.h"
#include "dtb/path.h"
#include "dtb/util.h"
#include "dtb/view.h"
#include "scr/hostcall.h"
#include "scrcontext_int.h"
#include "scrimage_int.h"
#include "sup/format.h"

namespace script_fixture {

using catalog_service::ServiceTest;

inline std::vector<std::string>* g_notes = nullptr;

inline uint32_t Note(_tagSCR_CONTEXT* context, void*) {
  const char* text = nullptr;
  const uint32_t status = SeGetStringParameter(context, 0, &text);
  if (status == SVC_OK) g_notes->emplace_back(text);
  return status;
}

inline uint32_t NoteNumber(_tagSCR_CONTEXT* context, void*) {
  int32_t value = 0;
  const uint32_t status = SeGetNumberParameter(context, 0, &value);
  if (status == SVC_OK) g_notes->push_back(std::to_string(value));
  return status;
}

inline _tagSCR_MEMBER Function(const char* name, uint32_t argument, SCR_FUNCTION_HANDLER handler,
                               uint32_t count = 1) {
  return SeModuleFunction(name, SCR_MEMBER_MODULE_ERROR, argument, count, count, handler);
}

// The status of the script's last host call, which the machine writes into errResult after
// each call returns; this call reads it before its own return replaces it.
inline uint32_t LastStatus(_tagSCR_CONTEXT* context) {
  return context->data[SCR_ERR_RESULT].value;
}

inline uint32_t NoteStatus(_tagSCR_CONTEXT* context, void*) {
  g_notes->push_back(std::to_string(LastStatus(context)));
  return SVC_OK;
}

inline uint32_t NoteFailure(_tagSCR_CONTEXT* context, void*) {
  if (LastStatus(context) != SVC_OK) g_notes->push_back(std::to_string(LastStatus(context)));
  return SVC_OK;
}

// The requests the catalog relay has served, as a script's number.
inline std::atomic<uint32_t> (*g_served)[catalog_service::kRequestSlots] = nullptr;

inline uint32_t NoteServed(_tagSCR_CONTEXT* context, void*) {
  uint32_t total = 0;
  for (const auto& count : *g_served) total += count.load();
  return SeSetNumberResult(context, static_cast<int32_t>(total));
}

inline uint32_t TestSession(_tagSCR_CONTEXT*, uint32_t, void*) {
  return SVC_OK;
}

inline constexpr char kLogin[] =
    "object c(\"dtbConn\");\n"
    "object o(\"dtbObj\");\n"
    "error connect() { error e; c = new(); e = c.login(\"\", \"admin\", \"pw\"); if (e) return e;"
    " o = new(); e = o.use(c); return e; }\n";

inline std::string IdText(const SVC_GUID& id) {
  char text[64] = {};
  SUP_IGNORE_STATUS(Txtsnprintf(text, sizeof text, "%g", &id));
  return text;
}

class ScriptClassTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    g_notes = &notes_;
    members_[0] = Function("note", SCR_ARGUMENT_STRING, Note);
    members_[1] = Function("num", SCR_ARGUMENT_NUMBER, NoteNumber);
    members_[2] = Function("st", 0, NoteStatus, 0);
    members_[3] = Function("bad", 0, NoteFailure, 0);
    members_[4] = SeModuleFunction("served", SCR_MEMBER_MODULE_NUMBER, 0, 0, 0, NoteServed);
    g_served = &state_.served;
    ASSERT_EQ(SeRegisterModule(&module_, members_), SVC_OK);
    // Paths from the root start at the catalog's fixed root object.
    const SVC_GUID fixedRoot = EntGetFixedObjectIdEx(0);
    _tagDTBOBJECT top{};
    ASSERT_EQ(EntGetObject(CatalogView(), &fixedRoot, 0, &top), SVC_OK);
    top_ = top.objectId;
    topName_ = top.name;
    box_ = Add(top_, CNT_WORKGROUP, "Box");
    ada_ = Add(box_, CNT_WORKGROUP, "Ada");
  }
  void TearDown() override {
    if (context_ != nullptr) {
      EXPECT_EQ(SeReleaseContext(context_), SVC_OK);
    }
    context_ = nullptr;
    EXPECT_EQ(SeDeregisterModule(&module_), SVC_OK);
    g_notes = nullptr;
    g_served = nullptr;
    ServiceTest::TearDown();
  }

  // Compiles the login preamble and the body into a fresh context and runs it; the run's result.
  uint32_t Run(const std::string& body, bool login = true) {
    notes_.clear();
    if (context_ != nullptr) {
      EXPECT_EQ(SeReleaseContext(context_), SVC_OK);
    }
    context_ = nullptr;
    EXPECT_EQ(SeAllocateContext(&context_), SVC_OK);
    const std::string source = (login ? std::string(kLogin) : std::string()) + body;
    const uint32_t status = SeCompileBlock(context_, source.c_str());
    EXPECT_EQ(status, SVC_OK) << context_->message << "\n" << source;
    if (status != SVC_OK) return status;
    if (reportView_ != 0) {
      SVC_GUID root = top_;
      EXPECT_EQ(SeRpt_SetScriptParameters(context_, reportView_, &root, 2, 0, nullptr, nullptr),
                SVC_OK);
    }
    return SeExecute(context_);
  }

  // Runs the body as "main" after the login (the declarations first); its notes.
  std::vector<std::string> Notes(const std::string& main, const std::string& declarations = "") {
    EXPECT_EQ(Run("error main() { error s; " + declarations + " s = connect(); if (s) return s;\n" +
                  main + "\nreturn 0; }"),
              SVC_OK)
        << main;
    return notes_;
  }

  SVC_GUID Find(const SVC_GUID& parent, const std::string& name) {
    SVC_GUID id{};
    EXPECT_EQ(EntFindObject(CatalogView(), &parent, name.c_str(), 0, &id), SVC_OK) << name;
    return id;
  }

  SVC_HANDLE CatalogView() {
    if (catalogView_ == 0) catalogView_ = View();
    return catalogView_;
  }

  _tagDTBOBJECT Record(const SVC_GUID& id) {
    _tagDTBOBJECT record{};
    EXPECT_EQ(EntGetObject(CatalogView(), &id, 0, &record), SVC_OK);
    return record;
  }

  std::vector<uint8_t> Property(const SVC_GUID& id, uint32_t property, uint32_t size) {
    std::vector<uint8_t> bytes(size);
    EXPECT_EQ(EntGetProperty(CatalogView(), &id, property, size, 0, bytes.data()), SVC_OK);
    return bytes;
  }

  void PutProperty(const SVC_GUID& id, uint32_t property, const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(EntPutProperty(CatalogView(), &id, property, static_cast<uint32_t>(bytes.size()), 0,
                             bytes.data()),
              SVC_OK);
  }

  std::vector<std::string> notes_;
  SVC_HANDLE reportView_ = 0;  // handed as a report's view when set
  _tagSCR_MEMBER members_[6] = {};
  _tagSCR_MODULE module_ = {{}, "t", TestSession, nullptr, 0};
  _tagSCR_CONTEXT* context_ = nullptr;
  SVC_HANDLE catalogView_ = 0;
  SVC_GUID top_{};
  std::string topName_;
  SVC_GUID box_{};  // a workgroup "Box" below the root holding a workgroup "Ada"
  SVC_GUID ada_{};
};

}  // namespace script_fixture
