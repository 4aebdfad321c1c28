// The README's "Try it" block, line by line, against what `make run` lays out: scripts/run.sh
// with its base in a temporary folder (the real QuarloCentral and service on their fixed
// ports, so the test runs in a network namespace of its own). The block is read from the
// source tree, so the test breaks when the README drifts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/peer_namespace.h"
#include "tests/support/service_process.h"
#include "tests/support/text_files.h"
#include "tests/support/wait_for.h"

namespace {

// Every line of the code blocks between "## Try it" and the next heading.
std::vector<std::string> TryItCommands(const std::string& readme) {
  std::vector<std::string> out;
  const size_t start = readme.find("\n## Try it\n");
  if (start == std::string::npos) return out;
  const size_t end = readme.find("\n## ", start + 1);
  const std::string section = readme.substr(start, end - start);
  bool inBlock = false;
  size_t at = 0;
  while (at < section.size()) {
    size_t nl = section.find('\n', at);
    if (nl == std::string::npos) nl = section.size();
    const std::string line = section.substr(at, nl - at);
    at = nl + 1;
    if (line.rfind("```", 0) == 0) {
      inBlock = !inBlock;
      continue;
    }
    if (inBlock && !line.empty()) out.push_back(line);
  }
  return out;
}

// The lines of the first code block after the text marker.
std::vector<std::string> BlockAfter(const std::string& readme, const std::string& marker) {
  std::vector<std::string> out;
  size_t at = readme.find(marker);
  if (at == std::string::npos) return out;
  at = readme.find("\n```", at);
  if (at == std::string::npos) return out;
  at = readme.find('\n', at + 1) + 1;
  const size_t end = readme.find("\n```", at - 1);
  if (end == std::string::npos) return out;
  size_t line = at;
  while (line < end) {
    size_t nl = readme.find('\n', line);
    if (nl == std::string::npos || nl > end) nl = end;
    if (nl > line) out.push_back(readme.substr(line, nl - line));
    line = nl + 1;
  }
  return out;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Starts scripts/run.sh (what `make run` runs) on the build folder, in a process group of its
// own, with QUARLO_BASE set to `base`, `extraEnv` set as well, and its output in `outFile`.
pid_t StartMakeRun(const std::string& outFile, const std::string& base,
                   const std::vector<std::pair<std::string, std::string>>& extraEnv = {},
                   bool ignoreInt = false) {
  const pid_t run = fork();
  if (run == 0) {
    setpgid(0, 0);
    if (ignoreInt) signal(SIGINT, SIG_IGN);
    if (!freopen(outFile.c_str(), "w", stdout)) _exit(126);
    dup2(1, 2);
    setenv("QUARLO_BASE", base.c_str(), 1);
    for (const auto& [name, value] : extraEnv) setenv(name.c_str(), value.c_str(), 1);
    execl("/bin/bash", "bash", (std::string(QUARLO_SOURCE_DIR) + "/scripts/run.sh").c_str(),
          QUARLO_BUILD_DIR, static_cast<char*>(nullptr));
    _exit(127);
  }
  return run;
}

TEST(Readme, EveryTryItLineWorksAfterMakeRun) {
  if (!getenv("QUARLO_OWN_NETNS")) GTEST_SKIP() << "runs in a network namespace of its own (ctest's readme_try_it)";
  const std::vector<std::string> commands =
      TryItCommands(ReadFileText(std::string(QUARLO_SOURCE_DIR) + "/README.md"));
  ASSERT_GE(commands.size(), 10u) << "the README's Try it block";

  const char* tmp = getenv("TMPDIR");
  std::string dirTemplate = std::string(tmp && *tmp ? tmp : "/tmp") + "/quarlo-readme-XXXXXX";
  ASSERT_NE(mkdtemp(&dirTemplate[0]), nullptr);
  const std::string dir = dirTemplate;
  ASSERT_EQ(symlink(QUARLO_BUILD_DIR, (dir + "/build").c_str()), 0);
  ASSERT_EQ(mkdir((dir + "/tmp").c_str(), 0700), 0);
  const std::string runOut = dir + "/run.out";
  const pid_t run = StartMakeRun(runOut, dir + "/run-base");
  const std::string log = dir + "/run-base/log/Log.txt";
  // The peer-to-peer port is logged by its own thread, a moment after the log-on or before it.
  const bool up = WaitFor(
      [&] {
        const std::string text = ReadFileText(log);
        return text.find("log on successfully.") != std::string::npos &&
               std::regex_search(text, std::regex("p2p udp port (\\d+)\\."));
      },
      std::chrono::seconds(120));
  std::smatch m;
  const std::string printed = ReadFileText(runOut);
  const bool hasPassword = std::regex_search(printed, m, std::regex("its password is: (\\S+)"));
  const std::string password = hasPassword ? m[1].str() : "";
  const std::string logText = ReadFileText(log);
  const bool hasP2p = std::regex_search(logText, m, std::regex("p2p udp port (\\d+)\\."));
  const std::string p2pPort = hasP2p ? m[1].str() : "";
  EXPECT_TRUE(up && hasPassword && hasP2p) << printed << logText;

  if (up && hasPassword && hasP2p) {
    for (const std::string& line : commands) {
      SCOPED_TRACE(line);
      std::string cmd = Replace(line, "PASSWORD", password);
      cmd = Replace(cmd, "PC-ADDRESS", "127.0.0.1");
      cmd = Replace(cmd, "P2P-PORT", p2pPort);
      cmd = Replace(cmd, "INTERFACE", "qv0");
      cmd = Replace(cmd, " /tmp/", " " + dir + "/tmp/");
      ProgramResult r;
      // The relay and the rendezvous learn of the PC a little after its log-on: those two
      // answers are waited out, any other failure counts at once.
      WaitFor([&] {
        r = RunProgram({"/bin/bash", "-c", "cd '" + dir + "' && " + cmd}, {}, std::chrono::seconds(90));
        return r.exitCode == 0 || (r.output.find("no PC of the account is online") == std::string::npos &&
                                   r.output.find("introduced no PC") == std::string::npos);
      }, std::chrono::seconds(120));
      EXPECT_EQ(r.exitCode, 0) << r.output;
      EXPECT_EQ(r.output.find("usage:"), std::string::npos) << r.output;
    }
    EXPECT_EQ(ReadFileText(dir + "/tmp/hello.txt"), ReadFileText(dir + "/run-base/share/hello.txt"));
  }
  // Ctrl-C's way out: the script stops the service and the central server.
  kill(run, SIGTERM);
  int status = 0;
  waitpid(run, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFileText(runOut);
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

// The README's LAN road as written: its firewall lines on a PC with no firewall table, `make
// run QUARLO_LAN=ADDRESS`, and its phone lines from a second network namespace joined to the
// PC's by a veth pair (a phone on the LAN: it reaches the PC only through that address).
TEST(Readme, TheLanRoadWorksFromAPhoneOnTheLan) {
  if (!getenv("QUARLO_OWN_NETNS")) GTEST_SKIP() << "runs in a network namespace of its own (ctest's readme_try_it)";
  const std::string readme = ReadFileText(std::string(QUARLO_SOURCE_DIR) + "/README.md");
  const std::vector<std::string> start = BlockAfter(readme, "*On a LAN*");
  const std::vector<std::string> phoneLines = BlockAfter(readme, "On a phone of the LAN");
  const std::vector<std::string> firewall = BlockAfter(readme, "With nftables these lines");
  ASSERT_EQ(start, std::vector<std::string>{"make run QUARLO_LAN=192.168.1.10"});
  ASSERT_GE(phoneLines.size(), 4u);
  ASSERT_GE(firewall.size(), 3u);
  PeerNamespace phone;
  const std::string why = phone.Create();
  if (!why.empty()) GTEST_SKIP() << "no second network namespace here: " << why;
  const std::string pc = phone.HostIp();

  for (const std::string& line : firewall) {
    SCOPED_TRACE(line);
    const ProgramResult r = RunProgram({"/bin/bash", "-c", Replace(line, "sudo ", "")});
    EXPECT_EQ(r.exitCode, 0) << r.output;
  }

  const char* tmp = getenv("TMPDIR");
  std::string dirTemplate = std::string(tmp && *tmp ? tmp : "/tmp") + "/quarlo-lan-XXXXXX";
  ASSERT_NE(mkdtemp(&dirTemplate[0]), nullptr);
  const std::string dir = dirTemplate;
  ASSERT_EQ(symlink(QUARLO_BUILD_DIR, (dir + "/build").c_str()), 0);
  const std::string runOut = dir + "/run.out";
  const pid_t run = StartMakeRun(runOut, dir + "/run-base", {{"QUARLO_LAN", pc}});
  const std::string log = dir + "/run-base/log/Log.txt";
  const bool up = WaitFor([&] { return ReadFileText(log).find("log on successfully.") != std::string::npos; },
                          std::chrono::seconds(120));
  std::smatch m;
  const std::string printed = ReadFileText(runOut);
  const bool hasPassword = std::regex_search(printed, m, std::regex("its password is: (\\S+)"));
  const std::string password = hasPassword ? m[1].str() : "";
  EXPECT_TRUE(up && hasPassword) << printed << ReadFileText(log);
  EXPECT_NE(printed.find("https://" + pc + ":15180"), std::string::npos) << printed;

  if (up && hasPassword) {
    std::string exports;
    for (const std::string& line : phoneLines) {
      SCOPED_TRACE(line);
      const std::string cmd = Replace(Replace(line, "192.168.1.10", pc), "PASSWORD", password);
      if (cmd.rfind("export ", 0) == 0) {
        exports += cmd + "; ";
        continue;
      }
      ProgramResult r;
      // The relay learns of the PC a little after its log-on: that answer is waited out.
      WaitFor([&] {
        r = RunProgram({"/usr/sbin/ip", "netns", "exec", phone.Name(), "/bin/bash", "-c",
                        "cd '" + dir + "' && " + exports + cmd},
                       {}, std::chrono::seconds(90));
        return r.exitCode == 0 || r.output.find("no PC of the account is online") == std::string::npos;
      }, std::chrono::seconds(120));
      EXPECT_EQ(r.exitCode, 0) << r.output;
      EXPECT_EQ(r.output.find("usage:"), std::string::npos) << r.output;
    }
    EXPECT_EQ(ReadFileText(dir + "/hello.txt"), ReadFileText(dir + "/run-base/share/hello.txt"));
    EXPECT_EQ(ReadFileText(dir + "/run-base/share/Documents/os-release"), ReadFileText("/etc/os-release"));
  }
  kill(run, SIGTERM);
  int status = 0;
  waitpid(run, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFileText(runOut);
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

bool CentralAnswers() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(15100);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The processes below root (children, their children, ...) by name, from the parent links in /proc.
bool DescendantNamed(pid_t root, const std::string& name) {
  std::vector<std::pair<pid_t, pid_t>> links;  // pid, parent
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
    if (pid <= 0) continue;
    const std::string stat = ReadFileText(e.path().string() + "/stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    int ppid = 0;
    if (open == std::string::npos || close == std::string::npos ||
        std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) != 1)
      continue;
    links.emplace_back(pid, ppid);
    names.push_back(stat.substr(open + 1, close - open - 1));
  }
  std::vector<pid_t> below{root};
  for (size_t i = 0; i < below.size(); ++i)
    for (size_t j = 0; j < links.size(); ++j)
      if (links[j].second == below[i]) {
        if (names[j] == name) return true;
        below.push_back(links[j].first);
      }
  return false;
}

// Ctrl-C, kill and a closed terminal all stop what `make run` started, also when it was
// started with SIGINT ignored (as a script's "cmd &" starts it), and however many signals come
// after the first: a closed terminal sends SIGHUP twice, a user presses Ctrl-C again.
TEST(Readme, MakeRunStopsWhatItStartedOnEachSignal) {
  if (!getenv("QUARLO_OWN_NETNS")) GTEST_SKIP() << "runs in a network namespace of its own (ctest's readme_try_it)";
  const char* tmp = getenv("TMPDIR");
  std::string dirTemplate = std::string(tmp && *tmp ? tmp : "/tmp") + "/quarlo-run-signals-XXXXXX";
  ASSERT_NE(mkdtemp(&dirTemplate[0]), nullptr);
  const std::string dir = dirTemplate;
  const std::string base = dir + "/run-base";
  struct Case {
    const char* name;
    std::vector<int> signals;
    bool ignoreInt;  // the script is started with SIGINT ignored
    // The later signals come while the stop runs `net stop`, else right after the first.
    bool whileStopping;
  };
  const Case cases[] = {
      {"SIGINT, ignored when started", {SIGINT}, true, false},
      {"SIGTERM", {SIGTERM}, false, false},
      {"SIGHUP", {SIGHUP}, false, false},
      {"two SIGHUPs at once (a closed terminal)", {SIGHUP, SIGHUP}, false, false},
      {"a second SIGHUP during the stop", {SIGHUP, SIGHUP}, false, true},
      {"SIGINT, then SIGTERM during the stop", {SIGINT, SIGTERM}, false, true},
      {"SIGTERM, SIGINT and SIGHUP at once", {SIGTERM, SIGINT, SIGHUP}, false, false},
      {"SIGINT, then SIGHUP and SIGINT during the stop", {SIGINT, SIGHUP, SIGINT}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string runOut = dir + "/run.out";
    unlink(runOut.c_str());
    const pid_t run = StartMakeRun(runOut, base, {}, c.ignoreInt);
    const bool up = WaitFor([&] { return ReadFileText(runOut).find("Stop with Ctrl-C") != std::string::npos; },
                            std::chrono::seconds(120));
    EXPECT_TRUE(up) << ReadFileText(runOut);
    EXPECT_NE(RunProgram({base + "/system/sc", "query", "Quarlo"}).output.find("RUNNING"), std::string::npos);
    int status = 0;
    bool ended = false;
    // Once reaped, the script is not waited for (or signalled) again.
    for (size_t i = 0; i < c.signals.size() && !ended; ++i) {
      if (i > 0 && c.whileStopping) {
        WaitFor([&] {
          ended = waitpid(run, &status, WNOHANG) == run;
          return ended || DescendantNamed(run, "net");
        }, std::chrono::seconds(60));
        if (ended) break;
      }
      kill(run, c.signals[i]);
    }
    if (!ended) {
      ended = WaitFor([&] { return waitpid(run, &status, WNOHANG) == run; }, std::chrono::seconds(60));
    }
    if (!ended) {
      kill(-run, SIGKILL);
      waitpid(run, &status, 0);
    }
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFileText(runOut);
    EXPECT_TRUE(WaitFor([&] {
      return RunProgram({base + "/system/sc", "query", "Quarlo"}).output.find("STOPPED") != std::string::npos;
    }, std::chrono::seconds(30))) << ReadFileText(runOut);
    EXPECT_TRUE(WaitFor([] { return !CentralAnswers(); }, std::chrono::seconds(10)));
    if (!ended) break;
  }
  RunProgram({base + "/system/net", "stop", "Quarlo"});
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
