// A custom connector: a file-system object defined only by its section of the configuration
// profile, which names the paths it backs up and leaves out and the commands run before and
// after its backup and its restore.
//
// A command line is the administrator's text, expanded with the task's macros; the job's name
// goes into it as one argument quoted for the command-line split, so whatever the name holds the
// program sees it as one argument and never as more of the line. The three macros also reach
// the program's environment. No command interpreter comes between; a cancel of the task ends
// the program and waits for its end before the cancel is thrown.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kofsobjimp.h"

namespace vam {

class KCustomOfsObjCtx;

class KCustomOfsObjImp : public KOfsObjImp {
 public:
  KCustomOfsObjImp(KManager* manager, KSysCntImp* parent, ObjectEntry const& entry,
                   KB::KString const& name);
  ~KCustomOfsObjImp() override;

  std::unique_ptr<KSysObjCtx> CreateObjectCtx(KClientCtx* client, _tagODSTSK* task) override;
  // "completionCode", then the post-backup command.
  void BackupEnd(KSysObjCtx* context) override;
  void RestoreEnd(KSysObjCtx* context) override;
  // The pre-backup command first, so that it may still change the selections read after it.
  void BackupBegin(KSysObjCtx* context) override;
  void RestoreBegin(KSysObjCtx* context) override;

  // Runs the command of the connector's key and waits for its end or the task's cancel
  // (thrown, the program ended first). A command that fails or ends with a code other than 0
  // fails nothing; a key without a value runs nothing.
  void RunConnectorCommand(KSysObjCtx* context, char const* key);

 private:
  // With "completionCode" in the program's environment where given.
  void RunCommand(KSysObjCtx* context, char const* key, std::string const* completionCode);
  // The decimal code of the error the object reported in the task, "0" for none, defined in
  // the context's macros.
  std::string DefineCompletionCode(KCustomOfsObjCtx& context);
  // Each item of the key's list up to its first empty one: a folder with everything beneath
  // it, a file alone, an item that does not exist not at all.
  void AddPoints(KSysObjCtx* context, KB::KString const& list, bool backup);
};

}  // namespace vam
