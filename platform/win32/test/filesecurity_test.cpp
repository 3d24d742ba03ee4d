// The security a new file takes from the attributes of the open that makes it: the mode of the
// file beneath the volume, what an existing file keeps, the descriptors refused, and the
// security read back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "w32sim/backup.h"
#include "w32sim/file.h"
#include "world_fixture.h"

namespace {

namespace fs = std::filesystem;

// SetUp writes this SID as the user of the world's token, so an entry or an owner that names it
// stands for the process itself.
constexpr char kTokenUser[] = "S-1-5-21-7-1000";
constexpr char kOwnerRights[] = "S-1-3-4";
constexpr char kEveryone[] = "S-1-1-0";
// DELETE has no counterpart in the expected modes: an entry with this mask counts as read and
// write, 6 in its digit.
constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE | DELETE;

struct Allow {
  std::string sid;  // "uid" and "gid": the world's SIDs of this machine's user and group
  DWORD mask;
};

// An absolute descriptor over an ACL of allow entries, both kept in the object.
class Descriptor {
 public:
  // Entries go into the ACL in the order given. Without `dacl` the ACL is still built but not
  // attached, and `nullDacl` is then ignored; with both set the descriptor says a DACL is present
  // and points at none. The two differ in outcome: 0644 for no DACL, 0777 for a null one.
  Descriptor(const std::vector<Allow>& entries, bool dacl = true, bool nullDacl = false) {
    // 128 elements of 8 bytes give 1024 bytes, aligned for the ACL header. The buffer must not be
    // resized after this, as the descriptor keeps a pointer into it.
    acl_.assign(128, 0);
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    EXPECT_TRUE(
        InitializeAcl(acl, static_cast<DWORD>(acl_.size() * sizeof(uint64_t)), ACL_REVISION));
    for (const Allow& entry : entries) {
      BYTE sid[SECURITY_MAX_SID_SIZE];
      EXPECT_TRUE(W32SimSidFromText(Sid(entry.sid).c_str(), sid, sizeof sid)) << entry.sid;
      EXPECT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, entry.mask, sid));
    }
    EXPECT_TRUE(InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION));
    if (dacl) {
      EXPECT_TRUE(SetSecurityDescriptorDacl(&descriptor_, TRUE, nullDacl ? nullptr : acl, FALSE));
    }
  }
  // A copy's descriptor would still point into the ACL and owner buffers of the object it was
  // copied from.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  // The descriptor keeps a pointer to the SID and no copy of it, hence a member buffer and not a
  // local one.
  void SetOwner(const std::string& text) {
    EXPECT_TRUE(W32SimSidFromText(Sid(text).c_str(), owner_, sizeof owner_));
    EXPECT_TRUE(SetSecurityDescriptorOwner(&descriptor_, owner_, FALSE));
  }
  // Gives write access to the finished ACL, so a test can alter its header, or pass the ACL
  // without its descriptor.
  ACL* Acl() { return reinterpret_cast<ACL*>(acl_.data()); }
  SECURITY_DESCRIPTOR* Get() { return &descriptor_; }

  // Effective ids are used since a file the process creates belongs to its effective user; for uid
  // 1000 "uid" becomes "S-1-22-1-1000". Other text passes through unchanged.
  static std::string Sid(const std::string& text) {
    if (text == "uid") return "S-1-22-1-" + std::to_string(geteuid());
    if (text == "gid") return "S-1-22-2-" + std::to_string(getegid());
    return text;
  }

 private:
  std::vector<uint64_t> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  BYTE owner_[SECURITY_MAX_SID_SIZE]{};
};

class FileSecurityTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    volume_ = fs::path(directory_) / "volumes" / "c";
    fs::create_directories(volume_);
    Open({{"drives", "[drives]\nC=volumes/c\n"},
          {"token", std::string("[token]\nuser=") + kTokenUser + "\n"}});
    // A mask that would take bits away: every mode below is the one the descriptor gives.
    mask_ = umask(022);
  }
  // The umask belongs to the whole process, so the one saved in SetUp has to be put back for the
  // tests that follow.
  void TearDown() override {
    umask(mask_);
    WorldFixture::TearDown();
  }

  // `attributes` false passes no SECURITY_ATTRIBUTES at all, while a null `descriptor` passes the
  // structure with nothing in it; the two cases take different paths into the call.
  static HANDLE Create(const char16_t* path, PSECURITY_DESCRIPTOR descriptor, DWORD disposition,
                       bool attributes = true) {
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, attributes ? &security : nullptr,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  // Reads the host's file directly, not through the simulated API. The mask 07777 keeps the set-id
  // and sticky bits, so one set by mistake shows up too.
  unsigned Mode(const std::string& name) const {
    struct stat status {};
    EXPECT_EQ(stat((volume_ / name).c_str(), &status), 0) << name;
    return status.st_mode & 07777;
  }

  fs::path volume_;
  mode_t mask_ = 0;
};

TEST_F(FileSecurityTest, ANewFilesModeIsTheOneItsDaclGives) {
  struct Case {
    const char* what;
    std::vector<Allow> entries;
    bool dacl;
    bool nullDacl;
    unsigned mode;
  };
  // Each digit comes from its own entry: in "Everyone reads too" the user's read and write give 6,
  // the group has no entry and stays 0, and Everyone's read gives 4, so 0604. With the umask of
  // 022 applied, the null DACL's 0777 would come out as 0755.
  const Case cases[] = {
      {"the token's user reads and writes", {{kTokenUser, kReadWrite}}, true, false, 0600},
      {"OWNER RIGHTS, all", {{kOwnerRights, GENERIC_ALL}}, true, false, 0700},
      {"the uid's SID, the group reads",
       {{"uid", FILE_READ_DATA | FILE_WRITE_DATA}, {"gid", GENERIC_READ}},
       true,
       false,
       0640},
      {"Everyone reads too",
       {{kTokenUser, kReadWrite}, {kEveryone, GENERIC_READ}},
       true,
       false,
       0604},
      {"an empty DACL lets nobody in", {}, true, false, 0},
      {"a null DACL lets everyone in", {}, true, true, 0777},
      {"no DACL: the default", {{kTokenUser, kReadWrite}}, false, false, 0644},
  };
  int made = 0;
  for (const Case& c : cases) {
    // CREATE_NEW fails on an existing name, so each row gets its own, from "madea" on.
    const std::u16string path = u"C:\\made" + std::u16string(1, static_cast<char16_t>(u'a' + made));
    const std::string name = "made" + std::string(1, static_cast<char>('a' + made));
    ++made;
    Descriptor descriptor(c.entries, c.dacl, c.nullDacl);
    const HANDLE file = Create(path.c_str(), descriptor.Get(), CREATE_NEW);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << c.what;
    DWORD written = 0;
    // The write must succeed even where the mode is 0: access was settled when the handle was
    // opened, and the mode only governs later opens.
    EXPECT_TRUE(WriteFile(file, "key", 3, &written, nullptr)) << c.what;
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(Mode(name), c.mode) << c.what;
  }
  // Without attributes, or without a descriptor in them: the default.
  ASSERT_NE(Create(u"C:\\plain", nullptr, CREATE_NEW, false), INVALID_HANDLE_VALUE);
  ASSERT_NE(Create(u"C:\\bare", nullptr, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(Mode("plain"), 0644u);
  EXPECT_EQ(Mode("bare"), 0644u);
  // The single-byte form passes them on.
  Descriptor ownerOnly({{kTokenUser, kReadWrite}});
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), ownerOnly.Get(), FALSE};
  const HANDLE single = CreateFileA("C:\\single", GENERIC_WRITE, 0, &security, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(single, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(single));
  EXPECT_EQ(Mode("single"), 0600u);
}

// Windows uses the descriptor only for a file it makes: an existing one keeps its security.
TEST_F(FileSecurityTest, AnExistingFileKeepsItsMode) {
  Descriptor ownerOnly({{kTokenUser, kReadWrite}});
  for (const DWORD disposition : {OPEN_ALWAYS, CREATE_ALWAYS}) {
    // Both the content and the mode are laid afresh in each round, so the second disposition does
    // not depend on what the first left.
    std::ofstream(volume_ / "shared") << "old";
    fs::permissions(volume_ / "shared", static_cast<fs::perms>(0644));
    const HANDLE file = Create(u"C:\\shared", ownerOnly.Get(), disposition);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << disposition;
    // The open succeeds and still sets an error code, which has to be read before CloseHandle or
    // another call can change it.
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS) << disposition;
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(Mode("shared"), 0644u) << disposition;
  }
}

TEST_F(FileSecurityTest, ARefusedDescriptorMakesNoFile) {
  Descriptor other({{kTokenUser, kReadWrite}});
  other.SetOwner("S-1-5-21-9-9");
  Descriptor ownOwner({{kTokenUser, kReadWrite}});
  ownOwner.SetOwner(kTokenUser);
  Descriptor broken({{kTokenUser, kReadWrite}});
  // Only one entry was added, so the header now counts one more than was written.
  broken.Acl()->AceCount = 2;
  Descriptor revision({{kTokenUser, kReadWrite}});
  revision.Get()->Revision = 0;
  struct Case {
    const char* what;
    PSECURITY_DESCRIPTOR descriptor;
    DWORD error;  // 0: made, owner-only
  };
  // The accepted row stays last: it leaves "refused" on the volume, and a refused row after it
  // would fail its check that no file exists.
  const Case cases[] = {
      {"another owner", other.Get(), ERROR_INVALID_OWNER},
      {"an ACL longer than its entries", broken.Get(), ERROR_INVALID_ACL},
      {"an unknown revision", revision.Get(), ERROR_INVALID_SECURITY_DESCR},
      {"the process as owner", ownOwner.Get(), 0},
  };
  for (const Case& c : cases) {
    const HANDLE file = Create(u"C:\\refused", c.descriptor, CREATE_ALWAYS);
    if (c.error != 0) {
      EXPECT_EQ(file, INVALID_HANDLE_VALUE) << c.what;
      EXPECT_EQ(GetLastError(), c.error) << c.what;
      EXPECT_FALSE(fs::exists(volume_ / "refused")) << c.what;
      continue;
    }
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << c.what;
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(Mode("refused"), 0600u) << c.what;
  }
}

// Security set on a file the process owns names its owner as a create's does.
TEST_F(FileSecurityTest, SecuritySetLaterNamesTheOwnerAsTheCreateDoes) {
  struct Case {
    const char* owner;
    DWORD mask;
    unsigned mode;
  };
  // Every file starts at 0666, which no row expects, so a call that changed nothing would fail.
  // The DACL replaces the whole mode: a read for OWNER RIGHTS gives 0400, and a SID that is
  // neither the user, the group nor Everyone gives no bits, even with GENERIC_ALL.
  const Case cases[] = {
      {kTokenUser, kReadWrite, 0600},
      {kOwnerRights, GENERIC_READ, 0400},
      {"uid", GENERIC_ALL, 0700},
      {"S-1-5-21-9-9", GENERIC_ALL, 0},
  };
  for (const Case& c : cases) {
    std::ofstream(volume_ / "later") << "old";
    fs::permissions(volume_ / "later", static_cast<fs::perms>(0666));
    Descriptor descriptor({{c.owner, c.mask}});
    // The API takes a non-const name, so a literal cannot be passed directly.
    std::u16string name = u"C:\\later";
    EXPECT_EQ(SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, descriptor.Acl(), nullptr),
              ERROR_SUCCESS)
        << c.owner;
    EXPECT_EQ(Mode("later"), c.mode) << c.owner;
  }
}

// The security read back names the process as owner and grants it alone; given to another new
// file in its self-relative form it gives the same mode.
TEST_F(FileSecurityTest, TheSecurityReadBackIsTheOwnersAlone) {
  Descriptor ownerOnly({{kTokenUser, kReadWrite}});
  const HANDLE file = Create(u"C:\\node.key", ownerOnly.Get(), CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(file));
  // `owner` and `dacl` will point into the descriptor returned in `read`, so they are valid only
  // until that is freed.
  PSID owner = nullptr;
  ACL* dacl = nullptr;
  PSECURITY_DESCRIPTOR read = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(u"C:\\node.key", SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                  nullptr, &dacl, nullptr, &read),
            ERROR_SUCCESS);
  BYTE expected[SECURITY_MAX_SID_SIZE];
  // The owner comes back as the SID of the uid, although the descriptor given at the create named
  // the token's user.
  ASSERT_TRUE(W32SimSidFromText(Descriptor::Sid("uid").c_str(), expected, sizeof expected));
  ASSERT_EQ(GetLengthSid(owner), GetLengthSid(expected));
  EXPECT_EQ(std::memcmp(owner, expected, GetLengthSid(expected)), 0);
  ASSERT_NE(dacl, nullptr);
  // The masks reflect the mode 0600 and not the entry as given: the owner's is 0x12019F, without
  // the DELETE that was asked for, and the group and Everyone keep entries with a mask of 0.
  std::vector<DWORD> masks;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    masks.push_back(static_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask);
  }
  // Owner, group, Everyone.
  EXPECT_EQ(masks, (std::vector<DWORD>{0x120089 | 0x120116, 0, 0}));

  // This descriptor carries an owner, the uid's SID, which the create must accept just as it
  // accepts the token's user.
  const HANDLE copy = Create(u"C:\\copy.key", read, CREATE_NEW);
  ASSERT_NE(copy, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(copy));
  EXPECT_EQ(Mode("copy.key"), 0600u);
  // Freed only after the copy is made from it; this one call also releases what `owner` and `dacl`
  // point to.
  LocalFree(read);
}

}  // namespace
