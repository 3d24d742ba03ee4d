// An object of the manager's tree as the tests need one: a name, and operations that do nothing.
#pragma once

#include <string>

#include "kvamobjects.h"
#include "sup++/kstring.h"

namespace vam_test {

class NamedObject : public vam::KVssObjImp {
 public:
  explicit NamedObject(KB::KString name, KB::KWinUtil::KWinGuid writerId = {})
      : KVssObjImp("TestObject", true), m_name(name), m_writerId(writerId) {}
  KB::KWinUtil::KWinGuid const& GetWriterId() const override { return m_writerId; }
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
  KB::KWinUtil::KWinGuid m_writerId;
};

}  // namespace vam_test
