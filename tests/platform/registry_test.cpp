/*
 * Tests the file-backed registry emulation: keys and values through the API, the reg tool run as a
 * child program, mirroring of the run key into an autostart entry, concurrent writers and an
 * unwritable store. RegistryTest points the config home and system folder variables, and the
 * service manager's system folder setting, at a fresh temporary folder for each test and resets
 * them afterwards. The tests show the current-user store under config and the local-machine store
 * under system.
 */
#include "platform/registry.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/run_command.h"
#include "platform/scm.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

namespace {

// Key path under the classes root for the first test, later looked up in another case to show
// names match regardless of case.
const std::string kClsid = "CLSID\\{E86FBBEA-0844-42D5-82FD-2FE03C2EA7D7}";

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() : m_xdg("XDG_CONFIG_HOME"), m_system("QUARLO_SYSTEM_DIR") {
    std::string tmpl = TempDirTemplate("quarlo_reg_XXXXXX");
    m_dir = mkdtemp(&tmpl[0]);
    std::filesystem::create_directories(m_dir + "/system");
    setenv("XDG_CONFIG_HOME", (m_dir + "/config").c_str(), 1);
    setenv("QUARLO_SYSTEM_DIR", (m_dir + "/system").c_str(), 1);
    // The destructor resets this setting to empty before removing the folder.
    Scm_SetSystemDir(m_dir + "/system");
  }
  ~RegistryTest() override {
    Scm_SetSystemDir("");
    std::filesystem::remove_all(m_dir);
  }
  // Runs the built reg tool with the given arguments and returns its captured output and exit
  // status; 20000 is the timeout handed to Plat_RunCapture.
  RunResult Reg(const std::vector<std::string>& args) {
    std::vector<std::string> argv{std::string(QUARLO_BUILD_DIR) + "/platform/tools/reg"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Plat_RunCapture(argv, 20000);
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  CEnvGuard m_xdg, m_system;
  std::string m_dir;
};

TEST_F(RegistryTest, ValuesRoundTripWithoutCaseAndClassesRootIsUnderLocalMachine) {
  const std::string bag = kClsid + "\\Instance\\InitPropertyBag";
  // A value cannot be set under a key that was never made: keys must first be made with
  // Reg_CreateKey.
  EXPECT_EQ(Reg_SetString(RegRoot::ClassesRoot, bag, "Target", "/x"), kRegNotFound);
  ASSERT_EQ(Reg_CreateKey(RegRoot::ClassesRoot, bag), kRegOk);
  // The value holds quotes, an equals sign, a backslash, a newline, a semicolon and brackets, all
  // of which the store's text must keep apart from its own syntax to read it back unchanged.
  const std::string awkward = "a \"quoted\" = C:\\path\nsecond line; [not a key]";
  ASSERT_EQ(Reg_SetString(RegRoot::ClassesRoot, bag, "Target", awkward), kRegOk);
  ASSERT_EQ(Reg_SetString(RegRoot::ClassesRoot, kClsid, "", "Quarlo"), kRegOk);
  ASSERT_EQ(Reg_SetDword(RegRoot::ClassesRoot, kClsid + "\\ShellFolder", "Attributes", 0xF8801108),
            kRegNotFound);  // the key was never made
  ASSERT_EQ(Reg_CreateKey(RegRoot::ClassesRoot, kClsid + "\\ShellFolder"), kRegOk);
  ASSERT_EQ(Reg_SetDword(RegRoot::ClassesRoot, kClsid + "\\ShellFolder", "Attributes", 0xF8801108),
            kRegOk);

  std::string text;
  // Read through the local-machine root with a SOFTWARE\Classes prefix, every part in another case
  // and a trailing backslash, this must find what was written under the classes root.
  EXPECT_EQ(Reg_GetString(RegRoot::LocalMachine,
                          "software\\classes\\clsid\\{e86fbbea-0844-42d5-82fd-2fe03c2ea7d7}"
                          "\\INSTANCE\\initpropertybag\\",
                          "TARGET", text),
            kRegOk);
  EXPECT_EQ(text, awkward);
  EXPECT_EQ(Reg_GetString(RegRoot::ClassesRoot, kClsid, "", text), kRegOk);
  EXPECT_EQ(text, "Quarlo");
  uint32_t dword = 0;
  EXPECT_EQ(Reg_GetDword(RegRoot::ClassesRoot, kClsid + "\\ShellFolder", "attributes", dword), kRegOk);
  EXPECT_EQ(dword, 0xF8801108u);
  // A string value read as a DWORD gives kRegInvalidData rather than a conversion.
  EXPECT_EQ(Reg_GetDword(RegRoot::ClassesRoot, kClsid, "", dword), kRegInvalidData);
  EXPECT_EQ(Reg_GetString(RegRoot::CurrentUser, kClsid, "", text), kRegNotFound);  // other store

  std::vector<std::string> subkeys;
  ASSERT_EQ(Reg_ListSubkeys(RegRoot::ClassesRoot, kClsid, subkeys), kRegOk);
  // Subkeys come back in the case they were made with, not the case used in lookups.
  EXPECT_EQ(subkeys, (std::vector<std::string>{"Instance", "ShellFolder"}));
  EXPECT_EQ(Reg_OpenKey(RegRoot::LocalMachine, "SOFTWARE\\Classes\\" + kClsid, true), kRegOk);

  // Deleting a key takes its subkeys with it: the bag below it is gone while its sibling stays.
  ASSERT_EQ(Reg_DeleteKey(RegRoot::ClassesRoot, kClsid + "\\instance"), kRegOk);
  EXPECT_EQ(Reg_OpenKey(RegRoot::ClassesRoot, bag, false), kRegNotFound);
  EXPECT_EQ(Reg_OpenKey(RegRoot::ClassesRoot, kClsid + "\\ShellFolder", false), kRegOk);
  EXPECT_EQ(Reg_DeleteValue(RegRoot::ClassesRoot, kClsid, ""), kRegOk);
  // The default value, named by the empty string, deleted twice: the second call finds nothing.
  EXPECT_EQ(Reg_DeleteValue(RegRoot::ClassesRoot, kClsid, ""), kRegNotFound);
}

TEST_F(RegistryTest, RunValueIsMirroredAsAutostartEntry) {
  const std::string run = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  const std::string entry = m_dir + "/config/autostart/Quarlo.desktop";
  ASSERT_EQ(Reg_CreateKey(RegRoot::CurrentUser, run), kRegOk);
  // A value set under the current user's run key writes an autostart entry: Exec keeps the quoted
  // command line and TryExec the program path without quotes.
  ASSERT_EQ(Reg_SetString(RegRoot::CurrentUser, run, "quarlo", "\"/opt/my apps/bin/Quarlo\""), kRegOk);
  const std::string text = Read(entry);
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=\"/opt/my apps/bin/Quarlo\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nTryExec=/opt/my apps/bin/Quarlo\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nIcon=Quarlo\n"), std::string::npos) << text;  // the theme's, none beside it
  // A program with the icon installed beside it names that file.
  const std::string prefix = m_dir + "/prefix";
  std::filesystem::create_directories(prefix + "/share/icons/hicolor/scalable/apps");
  std::ofstream(prefix + "/share/icons/hicolor/scalable/apps/Quarlo.svg") << "<svg/>";
  // With an icon installed under share/icons beside the program's bin folder, Icon names that
  // file; the -h after the quoted path does not change which program is found.
  ASSERT_EQ(Reg_SetString(RegRoot::CurrentUser, run, "quarlo", "\"" + prefix + "/bin/Quarlo\" -h"), kRegOk);
  EXPECT_NE(Read(entry).find("\nIcon=" + prefix + "/share/icons/hicolor/scalable/apps/Quarlo.svg\n"),
            std::string::npos) << Read(entry);
  // A value of another name leaves the entry alone; deleting the mirrored value, named in another
  // case, removes the entry while the store file remains.
  ASSERT_EQ(Reg_SetString(RegRoot::CurrentUser, run, "Other", "x"), kRegOk);
  EXPECT_TRUE(std::filesystem::exists(entry));
  ASSERT_EQ(Reg_DeleteValue(RegRoot::CurrentUser, run, "Quarlo"), kRegOk);
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_TRUE(std::filesystem::exists(m_dir + "/config/Quarlo/registry.ini"));
}

TEST_F(RegistryTest, RegToolQueriesAddsAndDeletes) {
  RunResult r = Reg({"add", "HKCU\\Software\\Quarlo", "/v", "SetupWizard", "/t", "REG_DWORD", "/d", "1", "/f"});
  EXPECT_EQ(r.exitStatus, 0) << r.output;
  // The tool must print exactly this success line.
  EXPECT_EQ(r.output, "The operation completed successfully.\n");
  r = Reg({"add", "HKCU\\Software\\Quarlo\\Sub", "/ve", "/d", "default text", "/f"});
  EXPECT_EQ(r.exitStatus, 0) << r.output;
  uint32_t v = 0;
  EXPECT_EQ(Reg_GetDword(RegRoot::CurrentUser, "Software\\Quarlo", "SetupWizard", v), kRegOk);
  EXPECT_EQ(v, 1u);

  // A key query lists its values with four-space indents and then each subkey as its own block;
  // the long root name and the HKCU short form name the same store.
  r = Reg({"query", "HKEY_CURRENT_USER\\Software\\Quarlo"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.output,
            "\nHKEY_CURRENT_USER\\Software\\Quarlo\n    SetupWizard    REG_DWORD    0x1\n"
            "\nHKEY_CURRENT_USER\\Software\\Quarlo\\Sub\n\n");
  r = Reg({"query", "HKCU\\Software\\Quarlo\\Sub", "/ve"});
  EXPECT_NE(r.output.find("    (Default)    REG_SZ    default text\n"), std::string::npos) << r.output;
  r = Reg({"query", "HKCU\\Software\\Quarlo", "/v", "Missing"});
  // A missing value gives exit status 1 and an error text.
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.output.find("unable to find"), std::string::npos);
  r = Reg({"delete", "HKCU\\Software\\Quarlo", "/f"});
  EXPECT_EQ(r.exitStatus, 0);
  // delete /f removes the key together with its subkeys.
  EXPECT_EQ(Reg_OpenKey(RegRoot::CurrentUser, "Software\\Quarlo\\Sub", false), kRegNotFound);
  // Unknown verbs and unknown root names both give exit status 1.
  EXPECT_EQ(Reg({"frobnicate", "HKCU\\x"}).exitStatus, 1);
  EXPECT_EQ(Reg({"query", "HKXX\\x"}).exitStatus, 1);
}

TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  ASSERT_EQ(Reg_CreateKey(RegRoot::LocalMachine, "SOFTWARE\\Quarlo"), kRegOk);
  std::vector<std::thread> writers;
  // Eight reg processes add different values to one key at once; all eight must be in the store
  // afterwards, so no writer may overwrite another's change.
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([this, i] {
      Reg({"add", "HKLM\\SOFTWARE\\Quarlo", "/v", "v" + std::to_string(i), "/d", "x", "/f"});
    });
  }
  for (std::thread& t : writers) t.join();
  std::vector<RegValue> values;
  ASSERT_EQ(Reg_ListValues(RegRoot::LocalMachine, "SOFTWARE\\Quarlo", values), kRegOk);
  EXPECT_EQ(values.size(), 8u);
}

TEST_F(RegistryTest, UnwritableStoreIsAccessDenied) {
  // Drops write permission on the system folder, tries a create and a write-opening of the
  // local-machine root, then restores permission before returning so the fixture can remove the
  // folder.
  const auto check = [this] {
    std::filesystem::permissions(m_dir + "/system", std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_exec);
    const bool denied = Reg_CreateKey(RegRoot::LocalMachine, "SOFTWARE\\X") == kRegAccessDenied &&
                        Reg_OpenKey(RegRoot::LocalMachine, "", true) == kRegAccessDenied;
    std::filesystem::permissions(m_dir + "/system", std::filesystem::perms::owner_all);
    return denied;
  };
  // Without root privileges the permission bits alone make the store unwritable.
  if (geteuid() != 0) {
    EXPECT_TRUE(check());
    return;
  }
  // Root may write any file: the store's owner is an unprivileged user here, in a child.
  constexpr uid_t kNobody = 65534;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child gives the whole scratch tree to nobody, links themselves through lchown, then
    // drops the group before the user, since after setuid it could no longer change its group.
    for (const auto& e : std::filesystem::recursive_directory_iterator(m_dir)) {
      if (lchown(e.path().c_str(), kNobody, kNobody) != 0) _exit(2);
    }
    if (chown(m_dir.c_str(), kNobody, kNobody) != 0 || setgid(kNobody) != 0 ||
        setuid(kNobody) != 0) {
      _exit(2);
    }
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the store was written; 2: could not become nobody";
}

}  // namespace
