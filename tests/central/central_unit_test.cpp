// QuarloCentral as an operator runs it: its settings (file and command line), the defaults
// sized for the machine, the shipped systemd unit and configuration file, and the commands
// an operator types, which refuse what they cannot do with a non-zero exit.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "central/central_config.h"
#include "common/proto_central.h"
#include "common/server_client.h"
#include "tests/support/central_process.h"
#include "tests/support/other_user.h"
#include "tests/support/text_files.h"
#include "tests/support/wait_for.h"

namespace {

// Root of the source tree, fixed at build time; the tests read the shipped unit, configuration
// file and man page from here, not from an installed system.
const std::string kSource = QUARLO_SOURCE_DIR;

// A path that cannot be opened gives an empty string, because streaming an unopened buffer adds
// nothing. The waits and the find checks below therefore see a missing file as "not there yet"
// rather than as an error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A folder under $TMPDIR (or /tmp), removed afterwards.
struct ScratchDir {
  // Stays empty when mkdtemp fails. The destructor then removes nothing, and the unit test asserts
  // that it is non-empty before using it.
  std::string path;
  ScratchDir() {
    // mkdtemp rewrites the six trailing X's in place, so the pattern is passed as the string's own
    // writable, NUL-terminated buffer.
    std::string pattern = std::filesystem::temp_directory_path().string() + "/qv-unit-XXXXXX";
    if (mkdtemp(&pattern[0])) path = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of a destructor.
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// Makes one log-on exchange with the server on loopback and returns the status from the reply
// header. If the request itself fails, it returns 0xFFFF, so the EXPECT shows a failed exchange
// rather than a success of 0.
uint16_t LogOn(uint16_t port, const std::string& email, const std::string& password) {
  ServerAddress server;
  MakeServerAddress("127.0.0.1", port, server);
  RelayHeader h;
  h.command = kCmdLogOn;
  h.identity = "pc-unit";
  const std::vector<uint8_t> body = EncodeLogOnRequest(
      {email, PcPasswordOf(password), 2, "Debian GNU/Linux 12", "02-00-00-00-00-07"});
  ServerReplyHeader head;
  std::vector<uint8_t> reply;
  if (SendServerRequest(h, server, body.data(), body.size(), head, reply) != 0) return 0xFFFF;
  return head.status;
}

// A PC of the server's own user: on loopback a PC sends its password text only to a server of
// its own user (or root), so the log-on is made in a child process as that user.
uint16_t LogOnAs(const OtherUser& user, uint16_t port, const std::string& email,
                 const std::string& password) {
  // Each sentinel names the step that failed: 0xFFFE means no pipe, 0xFFFD means the child could
  // not become the user, and 0xFFFC means the parent got no status back.
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return 0xFFFE;
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    uint16_t status = 0xFFFD;
    // Supplementary groups are cleared first, then the gid is set, then the uid. Once the uid is
    // dropped, the process can no longer change its groups or gid, so this order is required.
    if (setgroups(0, nullptr) == 0 && setresgid(user.Gid(), user.Gid(), user.Gid()) == 0 &&
        setresuid(user.Uid(), user.Uid(), user.Uid()) == 0)
      status = LogOn(port, email, password);
    // _exit skips the atexit handlers and test teardown copied from the parent. The status reaches
    // the parent only through the pipe.
    _exit(write(pipeFds[1], &status, sizeof status) == sizeof status ? 0 : 1);
  }
  // The parent closes its write end so that read sees end-of-file if the child dies without
  // writing, instead of waiting forever.
  close(pipeFds[1]);
  uint16_t status = 0xFFFC;
  if (read(pipeFds[0], &status, sizeof status) != sizeof status) status = 0xFFFC;
  close(pipeFds[0]);
  // Reaps the child so that no zombie is left behind.
  waitpid(pid, nullptr, 0);
  return status;
}

// The value of "Key=" in a unit file.
std::string UnitValue(const std::string& unit, const std::string& key) {
  // Returns what follows the first line beginning exactly with "Key=", with no spaces and no
  // regard to section. For key "User", the line "User=quarlo-central" matches its first five
  // characters and yields "quarlo-central". A missing key yields "", on which the callers' stoul
  // throws and fails the test.
  std::istringstream in(unit);
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
  return "";
}

TEST(CentralSettings, FileLinesAndValuesAreCheckedWithTheirLine) {
  struct Case {
    std::string text;
    bool ok;
    std::string error;  // part of the error
  };
  // These cases cover comments, blank lines and padded values accepted; an unknown name and a
  // missing "=" rejected with their line number; CRLF endings accepted; and a 5000-character line
  // rejected.
  const Case cases[] = {
      {"# comment\n\n  data = /srv/q  \nlisten=0.0.0.0:15100\n", true, ""},
      {"data = /srv/q\nbogus = 1\n", false, "line 2: unknown setting bogus"},
      {"data /srv/q\n", false, "line 1: NAME = VALUE expected"},
      {"max-relays = 5\r\nworkers = 2\r\n", true, ""},
      {std::string(5000, 'x') + "\n", false, "line 1: longer than"},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> out;
    std::string error;
    // Only the first 60 characters go into the message, so the 5000-character case stays readable.
    EXPECT_EQ(ParseConfigText(c.text, out, error), c.ok) << c.text.substr(0, 60);
    if (!c.ok) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
  struct Value {
    std::string name, value;
    bool ok;
  };
  // Among these are a port past 65535, a bare port with no address, zero relays, a negative count
  // and one with trailing letters, and a size of 0 that is accepted.
  const Value values[] = {
      {"listen", "10.0.0.1:15100", true}, {"listen", "10.0.0.1:65536", false},
      {"listen", "15100", false},         {"log-level", "debug", true},
      {"log-level", "loud", false},       {"max-relays", "0", false},
      {"max-relays", "20000", true},      {"workers", "-1", false},
      {"workers", "1x", false},           {"log-max-size", "0", true},
      {"max-exchanges", "15", false},     {"tls-key", "", false},
      {"log-stderr", "no", true},         {"log-stderr", "maybe", false},
  };
  for (const Value& v : values) {
    // Each value gets a fresh default configuration, so an accepted value cannot affect the next
    // case.
    CentralConfig config = DefaultConfig({});
    std::string error;
    EXPECT_EQ(ApplySetting(config, v.name, v.value, error), v.ok) << v.name << " " << v.value;
    if (!v.ok) {
      // A refused value must name its setting in the error text.
      EXPECT_NE(error.find(v.name), std::string::npos) << error;
    }
  }
}

TEST(CentralSettings, DefaultsAreSizedForTheMachineAndTheShippedFileMatchesThem) {
  // Under the unit's LimitNOFILE on an 8-core machine: the numbers the shipped file names.
  const std::string unit = ReadAll(kSource + "/resources/debian/central/quarlo-central.service");
  const size_t files = std::stoul(UnitValue(unit, "LimitNOFILE"));
  // Describes eight cores with the unit's open-file limit. The workers follow the cores, and the
  // descriptors the defaults need must fit under that limit.
  const CentralConfig big = DefaultConfig({8, files});
  EXPECT_EQ(big.server.workers, 8);
  EXPECT_LE(DescriptorsNeeded(big), files);
  EXPECT_GT(big.relay.maxRelays, 20000u) << "a server under the unit holds more PCs than were measured";
  const std::string conf = ReadAll(kSource + "/resources/debian/central/quarlo-central.conf");
  // Each computed default must appear in the shipped file exactly as a commented line "#name =
  // value", so a change in sizing must be copied into the file.
  const std::pair<std::string, size_t> named[] = {
      {"max-relays", big.relay.maxRelays},
      {"max-phones", big.relay.maxPhones},
      {"max-cache-connections", big.relay.maxCacheConns},
      {"max-exchanges", static_cast<size_t>(big.server.maxConnections)},
      {"max-rendezvous-pcs", big.rendezvousPcs},
      {"workers", 8}};
  for (const auto& [name, value] : named)
    EXPECT_NE(conf.find("#" + name + " = " + std::to_string(value) + "\n"), std::string::npos)
        << name << " = " << value;
  // A small machine keeps at least what the server always had.
  const CentralConfig small = DefaultConfig({1, 1024});
  EXPECT_EQ(small.server.workers, 1);
  EXPECT_GE(small.relay.maxRelays, 1024u);
  EXPECT_GE(small.server.maxConnections, 256);

  // Every line of the shipped file is a setting the server takes, and every setting is in it.
  std::vector<std::pair<std::string, std::string>> lines;
  std::string error;
  ASSERT_TRUE(ParseConfigText(conf, lines, error)) << error;
  // Every line of the shipped file is applied on top of the 8-core defaults; any refused line
  // fails with the setting's own error text.
  CentralConfig fromFile = DefaultConfig({8, files});
  for (const auto& [name, value] : lines)
    EXPECT_TRUE(ApplySetting(fromFile, name, value, error)) << error;
  // Setting names are taken from help lines that begin with two spaces, a lowercase name and a
  // space. For example, "  max-relays N" yields max-relays.
  const std::string help = SettingsHelp();
  std::istringstream names(help);
  std::string line;
  while (std::getline(names, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(R"(^  ([a-z0-9-]+) )"))) continue;
    // The optional "#" lets a setting be either active or commented out, but it must start a line.
    EXPECT_TRUE(std::regex_search(conf, std::regex("\n#?" + m[1].str() + " = ")))
        << m[1] << " is not in the configuration file";
    // The man page escapes hyphens in roff as "\-", so max-relays is searched as
    // "\-\-max\-relays". In the replacement format a backslash is literal.
    EXPECT_NE(ReadAll(kSource + "/resources/debian/QuarloCentral.1").find("\\-\\-" + std::regex_replace(m[1].str(), std::regex("-"), "\\-")),
              std::string::npos)
        << m[1] << " is not in the man page";
  }
}

TEST(CentralCommandLine, CommandsRefuseWhatTheyCannotDoWithANonZeroExit) {
  CentralProcess central;
  ASSERT_TRUE(central.AddAccount("a@example.org", "secret1"));
  // Neither path is created by the test. Both must still be absent after every command below has
  // run.
  const std::string missing = central.DataDir() + "/mistyped";
  const std::string copy = central.DataDir() + "/copy.db";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int exit;
    std::string says;
  };
  // An exit of 1 marks a refusal about the data, and 2 marks bad usage. The input is standard
  // input, where the password is typed.
  const std::vector<Case> cases = {
      // A mistyped --data: nothing is read, nothing is made.
      {{"--data", missing, "status"}, "", 1, "no database " + missing + "/central.db"},
      {{"--data", missing, "account", "list"}, "", 1, "no database"},
      {{"--data", missing, "account", "remove", "a@example.org"}, "", 1, "no database"},
      {{"--data", missing, "account", "passwd", "a@example.org"}, "secret9\n", 1, "no database"},
      {{"--data", missing, "backup", copy}, "", 1, "no database"},
      {{"--data", missing, "account", "add", "not-an-address"}, "", 2, "e-mail address"},
      // Refusals on a real database.
      {{"account", "add", "a@example.org"}, "secret2\n", 1, "exists already"},
      {{"account", "add", "b@example.org"}, "short\n", 2, "6 to 16"},
      {{"account", "remove", "nobody@example.org"}, "", 1, "no account nobody@example.org"},
      {{"account", "passwd", "nobody@example.org"}, "secret3\n", 1, "no account"},
      {{"status", "extra"}, "", 2, "unexpected argument extra after status"},
      {{"statuss"}, "", 2, "unknown command statuss"},
      {{"--max-relays", "0", "status"}, "", 2, "bad value for max-relays"},
      {{"--colour", "red", "status"}, "", 2, "unknown option --colour"},
      {{"--config", missing + ".conf", "status"}, "", 2, "cannot read"},
      {{"backup"}, "", 2, "backup takes FILE"},
      // What works still answers 0.
      {{"account", "list"}, "", 0, "a@example.org"},
      {{"status"}, "", 0, "account a@example.org"},
  };
  for (const Case& c : cases) {
    const ProgramResult r = central.Admin(c.args, c.input);
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    EXPECT_EQ(r.exitCode, c.exit) << line << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << line << r.output;
  }
  // Checked after all cases, so no failing command made the folder or wrote the copy.
  EXPECT_FALSE(std::filesystem::exists(missing)) << "a mistyped --data made a folder";
  EXPECT_FALSE(std::filesystem::exists(copy));
}

TEST(CentralCommandLine, BackupIsAPrivateCopyThatNeverReplacesAFile) {
  CentralProcess central;
  ASSERT_TRUE(central.AddAccount("a@example.org", "secret1"));
  // The backup is taken while the server holds the database open.
  ASSERT_TRUE(central.Start()) << central.LogText();  // the copy is taken while the server runs
  ScratchDir scratch;
  const std::string copy = scratch.path + "/central.db";
  const ProgramResult r = central.Admin({"backup", copy});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  struct stat st {};
  ASSERT_EQ(stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The copy is named central.db inside the scratch folder, the file --data looks for, so listing
  // accounts from it proves it is a usable database.
  const ProgramResult list = central.Admin({"--data", scratch.path, "account", "list"});
  EXPECT_EQ(list.exitCode, 0) << list.output;
  EXPECT_NE(list.output.find("a@example.org"), std::string::npos) << list.output;
  // A second backup to the same path must fail with exit 1 and the EEXIST text, leaving the first
  // copy in place.
  const ProgramResult again = central.Admin({"backup", copy});
  EXPECT_EQ(again.exitCode, 1) << again.output;
  EXPECT_NE(again.output.find("File exists"), std::string::npos) << again.output;
}

TEST(CentralCommandLine, PublishingForPlainHttpToAnotherMachineWarns) {
  CentralProcess central;
  struct Case {
    std::string url;
    bool warns;
  };
  const Case cases[] = {
      {"http://updates.example.org", true},  {"HTTP://192.0.2.7:8080/x", true},
      {"http://[2001:db8::1]:80", true},     {"http://127.0.0.1:8080", false},
      {"http://localhost", false},           {"http://[::1]:8080", false},
      {"https://updates.example.org", false},
  };
  for (const Case& c : cases) {
    // The package need not exist: the warning comes before the copy.
    const ProgramResult r = central.Admin({"site", "publish", "/nonexistent/q.deb", c.url});
    EXPECT_EQ(r.output.find("warning") != std::string::npos, c.warns) << c.url << ": " << r.output;
    EXPECT_NE(r.exitCode, 0) << c.url;
  }
}

// The server started as the shipped unit says, as a system user of its own, with the shipped
// configuration file (its paths moved into a scratch folder), under the unit's open-file
// limit and with systemd's environment: it answers a PC's log-on, writes its log also on
// standard error, reopens its log after logrotate moved it (SIGHUP), and SIGTERM ends it.
TEST(CentralUnit, ServesAsItsUserWithTheShippedFilesAndReopensItsLog) {
  const std::string unit = ReadAll(kSource + "/resources/debian/central/quarlo-central.service");
  EXPECT_EQ(UnitValue(unit, "User"), "quarlo-central");
  std::vector<std::string> argv;
  {
    std::istringstream words(UnitValue(unit, "ExecStart"));
    // ExecStart is split on whitespace and must be exactly the binary, --config and a path.
    for (std::string w; words >> w;) argv.push_back(w);
  }
  ASSERT_EQ(argv.size(), 3u) << UnitValue(unit, "ExecStart");
  ASSERT_EQ(argv[0], "/usr/bin/QuarloCentral");
  ASSERT_EQ(argv[1], "--config");
  OtherUser user;
  const std::string why = user.Create();
  // Create returns a reason when the user cannot be made, for example without root, and the test
  // is then skipped.
  if (!why.empty()) GTEST_SKIP() << why;

  ScratchDir scratch;
  ASSERT_FALSE(scratch.path.empty());
  // Mode 0711 lets other users pass through to state, logs and the configuration file without
  // listing the folder.
  chmod(scratch.path.c_str(), 0711);  // the user passes through to its own folders
  // StateDirectory= and LogsDirectory= as systemd makes them: the user's, mode 0700.
  const std::string state = scratch.path + "/state", logs = scratch.path + "/logs";
  for (const std::string& d : {state, logs}) {
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    ASSERT_EQ(chown(d.c_str(), user.Uid(), user.Gid()), 0);
  }
  std::string conf = ReadAll(kSource + "/resources/debian/central/quarlo-central.conf");
  conf = std::regex_replace(conf, std::regex("/var/lib/quarlo-central"), state);
  conf = std::regex_replace(conf, std::regex("/var/log/quarlo-central"), logs);
  // Anchoring on "\n" replaces only active lines, never a commented "#listen". Port 0 lets the
  // kernel choose, and the chosen port is read back from the log.
  conf = std::regex_replace(conf, std::regex("\nlisten = [^\n]*"), "\nlisten = 127.0.0.1:0");
  conf = std::regex_replace(conf, std::regex("\np2p = [^\n]*"), "\np2p = 127.0.0.1:0");
  const std::string confPath = scratch.path + "/quarlo-central.conf";
  // The temporary stream is flushed and closed at the end of this statement, before the chmod
  // below.
  std::ofstream(confPath) << conf;
  chmod(confPath.c_str(), 0644);
  argv[0] = CentralProcess::Binary();
  argv[2] = confPath;

  // The operator's first account, typed as the server's user.
  std::vector<std::string> add = argv;
  add.insert(add.end(), {"account", "add", "owner@example.org"});
  // The account is added as the server's user with the same configuration, so the database is
  // created in the moved state folder and owned by that user.
  const ProgramResult added = RunWithInput(user.AsUser(add), "secret1\n");
  ASSERT_EQ(added.exitCode, 0) << added.output;

  const std::string err = scratch.path + "/stderr";
  const rlim_t files = std::stoul(UnitValue(unit, "LimitNOFILE"));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // In the child, stdin and stdout go to /dev/null, and stderr goes to a file that is checked
  // below.
  if (pid == 0) {
    const int devnull = open("/dev/null", O_RDWR);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(e, 2);
    // Both the soft and the hard limit are set to the unit's value, the limit the sizing test
    // showed the defaults fit under.
    rlimit limit{files, files};
    setrlimit(RLIMIT_NOFILE, &limit);
    // systemd sets INVOCATION_ID for its services. With it set, the server is expected to write
    // its log to standard error as well, which is checked further down.
    setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
    const std::vector<std::string> run = user.AsUser(argv);
    std::vector<char*> raw;
    for (const std::string& a : run) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    // Reached only if execv fails.
    _exit(127);
  }
  const std::string logPath = logs + "/central.log";
  uint16_t port = 0;
  const std::regex listening(R"(listening on 127\.0\.0\.1:(\d+))");
  // Polls for up to 30 s. The log may not exist yet, and then reads as empty.
  ASSERT_TRUE(WaitFor([&] {
    std::smatch m;
    const std::string log = ReadAll(logPath);
    if (!std::regex_search(log, m, listening)) return false;
    port = static_cast<uint16_t>(std::stoi(m[1].str()));
    return true;
  }, std::chrono::seconds(30))) << ReadAll(logPath) << ReadAll(err);

  EXPECT_EQ(LogOnAs(user, port, "owner@example.org", "secret1"), 0) << ReadAll(logPath) << ReadAll(err);
  struct stat st {};
  ASSERT_EQ(stat(logPath.c_str(), &st), 0);
  // The log must belong to the server's user, and both the log and the database must be readable
  // only by that user.
  EXPECT_EQ(st.st_uid, user.Uid());
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((state + "/central.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(ReadAll(err).find("listening on 127.0.0.1:"), std::string::npos)
      << "under systemd the log goes to the journal too: " << ReadAll(err);

  // A hang-up alone, then logrotate's move and its postrotate hang-up.
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  ASSERT_TRUE(WaitFor([&] { return ReadAll(logPath).find("log reopened.") != std::string::npos; },
                      std::chrono::seconds(20)))
      << ReadAll(logPath);
  ASSERT_EQ(rename(logPath.c_str(), (logPath + ".1").c_str()), 0);
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  ASSERT_TRUE(WaitFor([&] { return ReadAll(logPath).find("log reopened.") != std::string::npos; },
                      std::chrono::seconds(20)))
      << ReadAll(logPath + ".1");
  // Lines written after the reopen, such as this log-on's exchange line, must land in the new
  // central.log and not in central.log.1.
  EXPECT_EQ(LogOnAs(user, port, "owner@example.org", "secret1"), 0);
  EXPECT_NE(ReadAll(logPath).find("exchange 0x1001"), std::string::npos) << ReadAll(logPath);
  ASSERT_EQ(stat(logPath.c_str(), &st), 0);
  // The recreated log keeps mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  // WNOHANG polling makes a server that ignores SIGTERM fail within 30 s instead of blocking the
  // test.
  ASSERT_TRUE(WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(30)));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string tail = ReadAll(logPath);
  // Both stop messages must reach the reopened log.
  EXPECT_NE(tail.find("stop requested."), std::string::npos) << tail;
  EXPECT_NE(tail.find("stopped."), std::string::npos) << tail;
}

}  // namespace
