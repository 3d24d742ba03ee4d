// What the tests of the client context's writers share: the world's writer sections, an object
// standing for one writer, the profile key that lets failed writers pass, a look for a trace
// line, and the components document of a backup that took every component of a writer.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kclientctx.h"
#include "kwriter.h"
#include "sup++/kprofile.h"
#include "sup++/kstring.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "vam_objects.h"

namespace vam_test {

// A writer section of the world's "vss" file; `extra` adds keys such as its failing phase.
inline std::string WriterSection(char const* instance, char const* id, char const* name,
                                 std::string const& extra = "") {
  return std::string("[writer]\ninstance=") + instance + "\nid=" + id + "\nname=" + name +
         "\nusage=1\nsource=1\nrestoreMethod=1\n" + extra;
}

// An object that stands for one writer, doing nothing else.
struct WriterObject : NamedObject {
  explicit WriterObject(char const* writerId)
      : NamedObject("WriterObject", KB::KWinUtil::KWinGuid(KB::KString(writerId))) {}
};

// The system profile's "ignoreWriterStatus".
inline void IgnoreWriterStatus(char const* value) {
  char directory[SVC_PATH_BYTES] = {};
  ASSERT_EQ(SvcGetPathMap(6, sizeof directory, directory), SVC_OK);
  KB::KProfile profile(KB::KString((std::filesystem::path(directory) / "krconfig.ini").c_str()));
  profile.PutString("configuration", "ignoreWriterStatus", value);
  profile.Close();
}

inline bool HasLine(std::vector<std::string> const& lines, std::string const& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](std::string const& line) { return line.find(text) != std::string::npos; });
}

// The document of a backup of the object's one writer, every component taken and succeeded.
inline KB::KString BackedUpDocument(vam::KManager* manager, vam::KSysObjImp* object) {
  vam::KClientCtx backup(manager, 0);
  backup.InitializeForBackup({object});
  EXPECT_EQ(backup.GetWriters().size(), 1u);
  if (backup.GetWriters().empty()) return KB::KString();
  vam::KWriter const* writer = backup.GetWriters()[0].get();
  for (vam::KComponentRef const& component : writer->GetComponents()) {
    backup.AddComponent(writer, component);
    backup.SetBackupSucceededOrFailed(writer, component, true);
  }
  return backup.SaveBackupComponentsDocument();
}

}  // namespace vam_test
