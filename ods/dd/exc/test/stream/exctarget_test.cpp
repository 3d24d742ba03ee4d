// Restore targets: which names from a stream may become a file or directory beneath the folder
// a restore writes into.
#include "exctarget.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A name is judged by its text alone, with no look at the disk. Names made of dots, or of dots
// mixed with spaces, are refused, because Win32 strips trailing dots and spaces and the rest could
// mean the folder itself or its parent. A leading dot, as in .hidden, is fine.
TEST(ExcTarget, PlainComponents) {
  struct Case {
    std::u16string name;
    bool plain;
  };
  // The last name is built with an explicit length of 3; from the bare literal the string would
  // end at the null and the case would test a plain "a".
  const Case cases[] = {
      {u"E00.log", true},   {u"priv1.edb", true}, {u"a b", true},
      {u".hidden", true},   {u"", false},         {u".", false},
      {u"..", false},       {u"...", false},      {u". .", false},
      {u"a\\b", false},     {u"a/b", false},      {u"C:x", false},
      {u"a:stream", false}, {u"a*", false},       {u"a?", false},
      {u"a|b", false},      {u"a\tb", false},     {std::u16string(u"a\0b", 3), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ExcIsPlainComponent(c.name), c.plain) << std::string(c.name.begin(), c.name.end());
}

// The cut falls after the last separator, whichever slash it is, so a path ending in one yields an
// empty name.
TEST(ExcTarget, FileNameOfAPath) {
  EXPECT_EQ(ExcFileNameOf(u"C:\\Exchsrvr\\mdbdata\\E00.log"), u"E00.log");
  EXPECT_EQ(ExcFileNameOf(u"C:/a/b.edb"), u"b.edb");
  EXPECT_EQ(ExcFileNameOf(u"E00.log"), u"E00.log");
  EXPECT_EQ(ExcFileNameOf(u"C:\\dir\\"), u"");
  // Cutting is not checking: this path yields "..", which the component test must still refuse
  // before the name is used.
  EXPECT_FALSE(ExcIsPlainComponent(ExcFileNameOf(u"C:\\dir\\..")));
}

// The comparison is textual and exact in case, and the folder must bring its own trailing
// separator. Without it "C:\mta" would also be a prefix of "C:\mtax\y". What follows the prefix
// must be a non-empty chain of plain components, so an empty, trailing or ".." part refuses the
// path.
TEST(ExcTarget, BeneathAFolder) {
  struct Case {
    std::u16string folder, path;
    bool beneath;
  };
  const Case cases[] = {
      {u"C:\\mta\\", u"C:\\mta\\db", true},
      {u"C:\\mta\\", u"C:\\mta\\db\\q.dat", true},
      {u"C:\\mta\\", u"C:\\mta\\", false},
      {u"C:\\mta\\", u"C:\\mta\\..\\boot.ini", false},
      {u"C:\\mta\\", u"C:\\mta\\db\\..\\..\\x", false},
      {u"C:\\mta\\", u"C:\\mta\\db\\", false},
      {u"C:\\mta\\", u"C:\\mta\\\\x", false},
      {u"C:\\mta\\", u"C:\\MTA\\x", false},
      {u"C:\\mta\\", u"C:\\mtax\\y", false},
      {u"C:\\mta\\", u"D:\\mta\\x", false},
      {u"C:\\mta\\", u"C:\\mta\\a/../../x", false},
      {u"C:\\mta", u"C:\\mta\\x", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ExcIsBeneath(c.folder, c.path), c.beneath)
        << std::string(c.path.begin(), c.path.end());
  EXPECT_TRUE(ExcIsPlainRelative(u"db\\q.dat"));
  EXPECT_FALSE(ExcIsPlainRelative(u"\\db"));
  EXPECT_FALSE(ExcIsPlainRelative(u"C:\\db"));
  EXPECT_FALSE(ExcIsPlainRelative(u""));
}

// Absolute here means a drive letter, a colon and a separator, followed by plain components.
// "D:restore" fails because Win32 resolves it against the current folder of drive D.
TEST(ExcTarget, AbsoluteConfiguredFolders) {
  struct Case {
    std::u16string folder;
    bool absolute;
  };
  const Case cases[] = {
      {u"D:\\restore", true},
      {u"D:\\restore\\", true},
      {u"D:\\", true},
      {u"d:\\a\\b", true},
      {u"restore", false},
      {u"\\restore", false},
      {u"D:restore", false},
      {u"D:\\a\\..\\b", false},
      {u"\\\\server\\share", false},
      {u"D:\\a\\\\b", false},
      {u"", false},
      {u"1:\\a", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ExcIsAbsoluteFolder(c.folder), c.absolute)
        << std::string(c.folder.begin(), c.folder.end());
  // Adding the separator twice changes nothing, so a caller need not know whether the folder
  // already ends in one.
  EXPECT_EQ(ExcWithSeparator(u"D:\\r"), u"D:\\r\\");
  EXPECT_EQ(ExcWithSeparator(u"D:\\r\\"), u"D:\\r\\");
}

// A configured folder on an administrative share is the drive it names on this machine; every
// other form that starts with two separators is refused, so no write leaves for another host.
TEST(ExcTarget, UncFoldersAsLocalDrives) {
  struct Case {
    std::u16string folder, local;
    bool absolute;
  };
  // A bare "\\server\D$" becomes "D:\", with the separator supplied, since "D:" alone would not be
  // absolute. The part after the share is carried over unchecked: "\\server\D$\a\..\b" becomes
  // "D:\a\..\b".
  const Case cases[] = {
      {u"\\\\server\\D$\\restore", u"D:\\restore", true},
      {u"\\\\server\\d$\\a\\b\\", u"d:\\a\\b\\", true},
      {u"\\\\server\\D$\\", u"D:\\", true},
      {u"\\\\server\\D$", u"D:\\", true},
      {u"//server/D$\\restore", u"", false},
      {u"\\\\server\\D$\\a\\..\\b", u"D:\\a\\..\\b", false},
      {u"\\\\server\\D$\\a\\\\b", u"D:\\a\\\\b", false},
      {u"\\\\server\\share\\restore", u"", false},
      {u"\\\\server\\D$x\\restore", u"", false},
      {u"\\\\server\\1$\\restore", u"", false},
      {u"\\\\server\\$\\restore", u"", false},
      {u"\\\\server", u"", false},
      {u"\\\\server\\", u"", false},
      {u"\\\\\\D$\\restore", u"", false},
      {u"\\\\..\\D$\\restore", u"", false},
      {u"\\\\?\\D:\\restore", u"", false},
      {u"\\\\.\\D:\\restore", u"", false},
      {u"\\\\", u"", false},
      {u"D:\\restore", u"D:\\restore", true},
      {u"restore", u"restore", false},
  };
  for (const Case& c : cases) {
    // The two calls belong together. A refused form comes back empty, and ExcIsAbsoluteFolder
    // refuses both the empty string and any ".." that the conversion let through.
    const std::u16string local = ExcLocalFolder(c.folder);
    EXPECT_EQ(local, c.local) << std::string(c.folder.begin(), c.folder.end());
    EXPECT_EQ(ExcIsAbsoluteFolder(local), c.absolute)
        << std::string(c.folder.begin(), c.folder.end());
  }
}

}  // namespace
