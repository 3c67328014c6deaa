// Reading a file only its user and the system may change, on Windows under Wine: the check on
// security descriptors, one row per kind of owner, grantee and right; and on files.
#include "vez/platform/owned_file.hpp"
#include "vez/platform/owned_file_windows.hpp"

#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "vez/platform/win32.hpp"

namespace vez::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEveryone = "S-1-1-0";
constexpr const char* kAnotherUser = "S-1-5-21-1000-2000-3000-1004";
constexpr const char* kThisUser = "this user";

struct Grant {
  const char* grantee;  // a SID's text, or kThisUser
  DWORD rights;
};

class OwnedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = current_file_user();
    ASSERT_TRUE(user_.starts_with("S-1-")) << user_;
    folder_ = fs::temp_directory_path() / ("vez-owned-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder_);
    file_ = folder_ / ".env.production";
    std::ofstream(file_, std::ios::binary) << "HOSTNAME=pc\n";
  }
  void TearDown() override {
    // Whatever the rows left, the test may remove its files again.
    set_access_list({{kThisUser, GENERIC_ALL}});
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  static PSID sid_of(const std::string& text) {
    PSID sid = nullptr;
    EXPECT_TRUE(::ConvertStringSidToSidW(win32::wide_from_utf8(text).c_str(), &sid)) << text;
    return sid;
  }

  // The file's access list becomes exactly these grants (none inherited from the folder).
  bool set_access_list(const std::vector<Grant>& grants) {
    std::vector<PSID> sids;
    DWORD size = sizeof(ACL);
    for (const Grant& grant : grants) {
      sids.push_back(sid_of(grant.grantee == std::string(kThisUser) ? user_ : grant.grantee));
      size += sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sids.back());
    }
    std::vector<unsigned char> buffer(size);
    auto* acl = reinterpret_cast<PACL>(buffer.data());
    bool made = ::InitializeAcl(acl, size, ACL_REVISION) != FALSE;
    for (std::size_t i = 0; made && i < grants.size(); ++i) {
      made = ::AddAccessAllowedAce(acl, ACL_REVISION, grants[i].rights, sids[i]) != FALSE;
    }
    for (PSID sid : sids) ::LocalFree(sid);
    return made && set_dacl(acl);
  }

  bool set_dacl(PACL acl) {
    return ::SetNamedSecurityInfoW(const_cast<wchar_t*>(file_.c_str()), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   acl, nullptr) == ERROR_SUCCESS;
  }

  FileUser user_;
  fs::path folder_;
  fs::path file_;
};

// The check itself, on security descriptors written in SDDL ("{user}" is this user's SID).
TEST_F(OwnedFileTest, TheOwnerAndTheAccessListDecide) {
  struct Case {
    const char* name;
    std::string sddl;
    std::string refusal;  // empty: taken
  };
  const std::vector<Case> cases{
      {"only the user", "O:{user}D:P(A;;FA;;;{user})", ""},
      {"as installed: Administrators' file, the system's full control, users and everyone read",
       "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFX;;;BU)(A;;FR;;;WD)", ""},
      {"SYSTEM's file", "O:SYD:P(A;;FA;;;SY)", ""},
      {"another user's file", "O:S-1-5-21-1000-2000-3000-1004D:P(A;;FA;;;{user})",
       "it belongs to another user (S-1-5-21-1000-2000-3000-1004)"},
      {"everyone may write", "O:{user}D:P(A;;FA;;;{user})(A;;FW;;;WD)", "other users can change it (S-1-1-0 may write it)"},
      {"users may write its data", "O:{user}D:P(A;;FA;;;{user})(A;;0x2;;;BU)",
       "other users can change it (S-1-5-32-545 may write it)"},
      {"authenticated users may append", "O:{user}D:P(A;;FA;;;{user})(A;;0x4;;;AU)",
       "other users can change it (S-1-5-11 may write it)"},
      {"another user may change the access list", "O:{user}D:P(A;;FA;;;{user})(A;;WD;;;S-1-5-21-1000-2000-3000-1004)",
       "other users can change it (S-1-5-21-1000-2000-3000-1004 may write it)"},
      {"another user may take it over", "O:{user}D:P(A;;FA;;;{user})(A;;WO;;;S-1-5-21-1000-2000-3000-1004)",
       "other users can change it (S-1-5-21-1000-2000-3000-1004 may write it)"},
      {"everyone has generic full access", "O:{user}D:P(A;;GA;;;WD)", "other users can change it (S-1-1-0 may write it)"},
      {"everyone has generic write", "O:{user}D:P(A;;FA;;;{user})(A;;GW;;;WD)",
       "other users can change it (S-1-1-0 may write it)"},
      {"everyone may only read and touch its attributes", "O:{user}D:P(A;;FA;;;{user})(A;;FR;;;WD)(A;;0x100;;;WD)", ""},
      {"everyone's write is for what is made inside only", "O:{user}D:P(A;;FA;;;{user})(A;OIIO;FA;;;WD)", ""},
      {"everyone's write denied", "O:{user}D:P(D;;FA;;;WD)(A;;FA;;;{user})", ""},
      {"no access list given at all", "O:{user}", "other users can change it (it has no access list)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sddl = c.sddl;
    for (std::size_t at; (at = sddl.find("{user}")) != std::string::npos;) sddl.replace(at, 6, user_);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(win32::wide_from_utf8(sddl).c_str(),
                                                                        SDDL_REVISION_1, &descriptor, nullptr))
        << sddl;
    EXPECT_EQ(owned_file_refusal(descriptor, user_), c.refusal);
    ::LocalFree(descriptor);
  }
}

// A present but empty (null) access list lets everyone do everything. (Wine reads the SDDL form
// "D:NO_ACCESS_CONTROL" as an empty list, which lets no one in, so it is made by hand here.)
TEST_F(OwnedFileTest, ANullAccessListIsOpenToAll) {
  SECURITY_DESCRIPTOR descriptor{};
  PSID user = sid_of(user_);
  ASSERT_TRUE(::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(::SetSecurityDescriptorOwner(&descriptor, user, FALSE));
  ASSERT_TRUE(::SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE));
  EXPECT_EQ(owned_file_refusal(&descriptor, user_), "other users can change it (it has no access list)");
  ::LocalFree(user);
}

// On a file. Wine keeps of a file's security only what its Unix owner and mode bits hold: the
// user's own grants, and a grant to Everyone as the bits of others.
TEST_F(OwnedFileTest, AFileIsReadWhenTakenAndNotWhenOthersMayWriteIt) {
  ASSERT_TRUE(set_access_list({{kThisUser, FILE_ALL_ACCESS}}));
  const OwnedFileRead own = read_owned_file(file_, user_);
  EXPECT_EQ(own.refusal, "");
  EXPECT_EQ(own.content, "HOSTNAME=pc\n");

  ASSERT_TRUE(set_access_list({{kThisUser, FILE_ALL_ACCESS}, {kEveryone, FILE_GENERIC_WRITE}}));
  const OwnedFileRead open_to_all = read_owned_file(file_, user_);
  EXPECT_EQ(open_to_all.refusal, "other users can change it (S-1-1-0 may write it)");
  EXPECT_EQ(open_to_all.content, std::nullopt);

  ASSERT_TRUE(set_access_list({{kThisUser, FILE_ALL_ACCESS}}));
  const OwnedFileRead other = read_owned_file(file_, kAnotherUser);
  EXPECT_EQ(other.refusal, "it belongs to another user (" + user_ + ")");
  EXPECT_EQ(other.content, std::nullopt);
}

TEST_F(OwnedFileTest, MissingFilesAndFoldersArePassedOverSilently) {
  for (const fs::path& path : {folder_ / "missing", folder_}) {
    const OwnedFileRead read = read_owned_file(path, user_);
    EXPECT_EQ(read.content, std::nullopt) << path;
    EXPECT_EQ(read.refusal, "") << path;
  }
}

}  // namespace
}  // namespace vez::platform
