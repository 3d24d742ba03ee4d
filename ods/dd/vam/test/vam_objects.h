// An object of the manager's tree as the tests need one: a name, and operations that do nothing.
#pragma once

#include <string>

#include "kvamobjects.h"
#include "sup++/kstring.h"

namespace vam_test {

class NamedObject : public vam::KSysObjImp {
 public:
  explicit NamedObject(KB::KString name) : KSysObjImp("TestObject", true), m_name(name) {}
  void GetCatalogPath(SVC_HANDLE, _tagDTBPATH*, uint32_t) const override {}
  KB::KString GetName() const override { return m_name; }
  void Open(vam::KSysObjCtx*, _tagODSOBJECT*) override {}
  void Close(vam::KSysObjCtx*, _tagODSOBJECT*) override {}
  void BackupData(vam::KSysObjCtx*, _tagODSOBJECT*) override {}
  void RestoreData(vam::KSysObjCtx*, _tagODSOBJECT*) override {}
  void Bind(vam::KClientCtx*, _tagODSTSK*) override {}
  void BackupEnd(vam::KSysObjCtx*) override {}
  void VerifyEnd(vam::KSysObjCtx*) override {}
  void BackupPrepare(vam::KSysObjCtx*) override {}
  void AfterSnapshot(vam::KSysObjCtx*) override {}
  void RestoreBegin(vam::KSysObjCtx*) override {}
  void VerifyBegin(vam::KSysObjCtx*) override {}
  void BeginFiltering(vam::KSysObjCtx*) override {}
  void SubmitFileDescriptors(vam::KSysObjCtx*) override {}
  void EndFiltering(vam::KSysObjCtx*) override {}

 private:
  KB::KString m_name;
};

}  // namespace vam_test
