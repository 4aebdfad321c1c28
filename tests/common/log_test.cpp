/*
 * Exercises CLog, the file logger, in a fresh temporary folder per test: each test points a CLog
 * at Log.txt there, opens it, writes with WriteLog and closes it before reading the file back. The
 * checks cover the line layout, filtering of levels against the priority, the console copy,
 * rotation of an oversized file into Log.txt.<14-digit local time> with pruning of old rotations,
 * per-peer pacing of refusals, and whole lines under concurrent writers. The shared g_Log, its
 * QV_LOG macro and the routing of libevent messages come last, with Flush called before reading
 * because g_Log stays open.
 */
#include "common/log.h"

#include <dirent.h>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>
#include "tests/support/text_files.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Makes a unique folder through mkdtemp, which replaces the trailing XXXXXX in place; on failure
// path stays empty, which the fixtures assert against, and the destructor then removes nothing.
struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = TempDirTemplate("quarlo-log-XXXXXX");
    if (mkdtemp(&tmpl[0])) path = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};


// Splits text at newlines; a trailing newline adds no empty last element, so a file of two full
// lines gives two entries.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

// Formats t as local time in the 14-digit YYYYMMDDhhmmss form of the rotated names; localtime_r
// avoids the shared static result of localtime.
std::string TimeSuffix(time_t t) {
  struct tm local {};
  localtime_r(&t, &local);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &local);
  return buf;
}

// Names of the rotated logs (Log.txt.<14 digits>) in the folder.
std::vector<std::string> RotatedLogs(const std::string& dir) {
  // regex_match needs the whole name to match, so Log.txt.keep or a suffix of other length is not
  // counted.
  static const std::regex rotated(R"(Log\.txt\.\d{14})");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (std::regex_match(name, rotated)) names.push_back(name);
  }
  return names;
}

// Shape of one full line, [date time][module function line][thread id][level] message, used to
// spot lines cut or mixed by concurrent writers.
const std::regex kLineShape(
    R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\]\[[^\]]+ [^ \]]+ \d+\]\[\d+\]\[(ERROR|WARNING|INFO|DEBUG|OTHER)\] .*)");

class LogTest : public ::testing::Test {
 protected:
  // SetPath only names the file; each test calls Open itself, so it can seed the file or check
  // behaviour before opening.
  void SetUp() override {
    ASSERT_FALSE(dir.path.empty());
    path = dir.path + "/Log.txt";
    log.SetPath(path);
  }
  TempDir dir;
  std::string path;
  CLog log;
};

TEST_F(LogTest, LineHasTimeModuleFunctionLineThreadAndLevel) {
  ASSERT_TRUE(log.Open());
  log.WriteLog(kModCommLib, kLogDebug, "OS_RunEvent", 273, "Bind port %d.", 15002);  // above 600
  log.WriteLog(kModCommLib, kLogInfo, "OS_RunEvent", 273, "Bind port %d.", 15002);
  log.Close();

  // The regex must match the whole file, so the debug line must be absent and exactly one INFO
  // line remain.
  const std::string text = ReadFileText(path);
  std::smatch m;
  const std::regex line(
      R"(^\[(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\]\[CommLib OS_RunEvent 273\]\[(\d+)\]\[INFO\] Bind port 15002\.\n$)");
  ASSERT_TRUE(std::regex_match(text, m, line)) << text;
  // Group 7 is the thread id field, which must equal the writing thread's kernel id from gettid.
  EXPECT_EQ(std::to_string(static_cast<unsigned>(gettid())), m[7].str());
}

TEST_F(LogTest, PriorityAgainstLevel) {
  struct Case {
    unsigned priority;
    unsigned level;
    const char* name;  // null: nothing written
  };
  // A line is written when its level does not exceed the priority, e.g. priority 600 writes 300,
  // 400, 500 and 600 but not 700; levels other than 300, 400, 600 and 700 print as OTHER, and
  // priority 0 writes nothing.
  const Case cases[] = {
      {600, 700, nullptr},   {600, 300, "ERROR"},   {600, 400, "WARNING"},
      {600, 600, "INFO"},    {600, 500, "OTHER"},   {700, 700, "DEBUG"},
      {700, 500, "OTHER"},   {300, 400, nullptr},   {300, 300, "ERROR"},
      {0xFFFFFFFFu, 1000, "OTHER"}, {0, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "priority " << c.priority << " level " << c.level);
    std::error_code ec;
    // Removing the file per case means an empty read proves this case wrote nothing.
    fs::remove(path, ec);
    log.SetPriority(c.priority);
    ASSERT_TRUE(log.Open());
    log.WriteLog(kModShow, c.level, "F", 1, "x");
    log.Close();
    const std::string text = ReadFileText(path);
    if (!c.name) {
      EXPECT_EQ("", text);
    } else {
      // Searching for the level field followed by the message checks the level name where it sits
      // in the line.
      EXPECT_NE(std::string::npos, text.find(std::string("][") + c.name + "] x\n")) << text;
    }
  }
}

TEST(LogLevelName, Table) {
  EXPECT_EQ("ERROR", CLog::GetLevelName(300));
  EXPECT_EQ("WARNING", CLog::GetLevelName(400));
  EXPECT_EQ("INFO", CLog::GetLevelName(600));
  EXPECT_EQ("DEBUG", CLog::GetLevelName(700));
  for (unsigned other : {0u, 299u, 500u, 601u, 800u}) EXPECT_EQ("OTHER", CLog::GetLevelName(other));
}

// Before Open a write goes nowhere: not to the console, though enabled, and not to a file, which
// is not even created.
TEST_F(LogTest, NothingIsWrittenBeforeTheFileIsOpen) {
  log.SetConsole(true);
  ::testing::internal::CaptureStdout();
  log.WriteLog(kModCommLib, kLogError, "F", 1, "install %s", "early");
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ("", console);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(LogTest, ConsoleGetsTheSameLine) {
  log.SetConsole(true);
  ASSERT_TRUE(log.Open());
  ::testing::internal::CaptureStdout();
  log.WriteLog(kModUser, kLogWarning, "HeartBeat", 9, "relogin , return code %d", 7);
  const std::string console = ::testing::internal::GetCapturedStdout();
  log.Close();
  // The console output must be byte for byte the file's content, newline included.
  EXPECT_EQ(ReadFileText(path), console);
}

// A null module or function name drops the whole line instead of writing a partial one.
TEST_F(LogTest, NullArgumentsWriteNothing) {
  ASSERT_TRUE(log.Open());
  log.WriteLog(nullptr, kLogError, "F", 1, "a");
  log.WriteLog(kModCommLib, kLogError, nullptr, 1, "b");
  log.Close();
  EXPECT_EQ("", ReadFileText(path));
}

// The 101 seeded bytes exceed the limit of 100, so the first write renames the old file to
// Log.txt.<time> and starts a new Log.txt holding only the new line.
TEST_F(LogTest, RotatesPastTheLimitAndStartsANewFile) {
  log.SetSizeLimit(100);
  {
    std::ofstream seed(path, std::ios::binary);
    seed << std::string(101, 'x');
  }
  ASSERT_TRUE(log.Open());
  // The suffix is taken during the write, between before and after; accepting either covers a
  // second boundary crossed meanwhile.
  const time_t before = time(nullptr);
  log.WriteLog(kModCommLib, kLogError, "F", 1, "after rotation");
  const time_t after = time(nullptr);
  log.Close();

  const auto rotated = RotatedLogs(dir.path);
  ASSERT_EQ(1u, rotated.size());
  const std::string suffix = rotated[0].substr(strlen("Log.txt."));
  EXPECT_TRUE(suffix == TimeSuffix(before) || suffix == TimeSuffix(after)) << suffix;
  EXPECT_EQ(std::string(101, 'x'), ReadFileText(dir.path + "/" + rotated[0]));
  const auto lines = Lines(ReadFileText(path));
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("] after rotation"));
}

// Only the newest rotated logs are kept; files that merely look similar are left alone.
TEST_F(LogTest, OnlyTheNewestRotatedLogsAreKept) {
  // With three kept, four old rotations plus the new one make five, so the two oldest by name,
  // ...0001 and ...0002, go, and the new one sorts last because its current-time suffix is later.
  log.SetSizeLimit(100);
  log.SetKeepRotated(3);
  for (const char* old : {"Log.txt.20200101000001", "Log.txt.20200101000002",
                          "Log.txt.20200101000003", "Log.txt.20200101000004"}) {
    std::ofstream(dir.path + "/" + old) << "old";
  }
  std::ofstream(dir.path + "/Log.txt.keep") << "not ours";
  std::ofstream(path, std::ios::binary) << std::string(101, 'x');
  ASSERT_TRUE(log.Open());
  log.WriteLog(kModCommLib, kLogError, "F", 1, "after rotation");
  log.Close();
  auto rotated = RotatedLogs(dir.path);
  std::sort(rotated.begin(), rotated.end());
  ASSERT_EQ(rotated.size(), 3u);
  EXPECT_EQ(rotated[0], "Log.txt.20200101000003");
  EXPECT_EQ(rotated[1], "Log.txt.20200101000004");
  EXPECT_EQ(ReadFileText(dir.path + "/" + rotated[2]), std::string(101, 'x'));
  EXPECT_TRUE(fs::exists(dir.path + "/Log.txt.keep"));
}

// Refusals of one peer are written in a burst, the rest left out and counted; another peer
// keeps its own burst.
TEST_F(LogTest, RefusalsArePacedPerPeer) {
  ASSERT_TRUE(log.Open());
  unsigned allowedA = 0, allowedB = 0;
  // Peer A gets a burst of 20 allowed refusals out of 1000 rapid calls; all 10 of peer B's calls
  // are allowed, so A's exhausted burst does not touch B.
  for (int i = 0; i < 1000; ++i) allowedA += log.RefusalAllowed("10.0.0.1") ? 1 : 0;
  for (int i = 0; i < 10; ++i) allowedB += log.RefusalAllowed("10.0.0.2") ? 1 : 0;
  log.Close();
  EXPECT_EQ(allowedA, 20u);
  EXPECT_EQ(allowedB, 10u);
}

// Rotation needs the size to exceed the limit: exactly 100 bytes stays in place and the new line
// follows the seed directly.
TEST_F(LogTest, AFileAtTheLimitIsNotRotated) {
  log.SetSizeLimit(100);
  {
    std::ofstream seed(path, std::ios::binary);
    seed << std::string(100, 'x');
  }
  ASSERT_TRUE(log.Open());
  log.WriteLog(kModCommLib, kLogError, "F", 1, "appended");
  log.Close();
  EXPECT_TRUE(RotatedLogs(dir.path).empty());
  EXPECT_EQ(0u, ReadFileText(path).find(std::string(100, 'x') + "["));
}

TEST_F(LogTest, RotationNeverOverwritesAnOlderRotatedLog) {
  log.SetSizeLimit(100);
  {
    std::ofstream seed(path, std::ios::binary);
    seed << std::string(101, 'x');
  }
  // Occupy every rotated name of the next minute.
  const time_t start = time(nullptr);
  // Names for this second and the next 59 are taken, so whichever second the rotation reads, its
  // target name already exists.
  for (int s = 0; s < 60; ++s) {
    std::ofstream older(path + "." + TimeSuffix(start + s));
    older << "older " << s;
  }
  ASSERT_TRUE(log.Open());
  log.WriteLog(kModCommLib, kLogError, "F", 1, "first");
  log.WriteLog(kModCommLib, kLogError, "F", 2, "second");
  log.Close();
  // Had a minute passed, the log could have found a free name and the checks below would prove
  // nothing.
  ASSERT_LT(time(nullptr), start + 60);

  for (int s = 0; s < 60; ++s)
    EXPECT_EQ("older " + std::to_string(s), ReadFileText(path + "." + TimeSuffix(start + s)));
  EXPECT_EQ(60u, RotatedLogs(dir.path).size());
  // The same file keeps growing.
  const std::string text = ReadFileText(path);
  // With no free name the log keeps appending to the oversized file instead of renaming over an
  // older rotation.
  EXPECT_EQ(0u, text.find(std::string(101, 'x')));
  EXPECT_NE(std::string::npos, text.find("] first\n"));
  EXPECT_NE(std::string::npos, text.find("] second\n"));
}

TEST_F(LogTest, ConcurrentWritersNeitherInterleaveNorLoseLinesAcrossRotations) {
  // 8 threads times 300 lines of over 40 bytes each pass 4096 bytes many times, so rotations
  // happen while other threads write.
  log.SetSizeLimit(4096);
  ASSERT_TRUE(log.Open());
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 300;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([this, t] {
      for (int i = 0; i < kLinesEach; ++i)
        log.WriteLog(kModIntranet, kLogInfo, "Writer", t, "thread %d line %d %s", t, i,
                     std::string(40, 'a' + t).c_str());
    });
  }
  for (auto& w : writers) w.join();
  log.Close();

  // Every line must land whole in some file: counting over the rotated logs plus Log.txt must give
  // 2400 lines, each matching kLineShape.
  std::vector<std::string> files = RotatedLogs(dir.path);
  EXPECT_FALSE(files.empty());
  files.push_back("Log.txt");
  int total = 0;
  for (const std::string& name : files) {
    for (const std::string& line : Lines(ReadFileText(dir.path + "/" + name))) {
      EXPECT_TRUE(std::regex_match(line, kLineShape)) << line;
      ++total;
    }
  }
  EXPECT_EQ(kThreads * kLinesEach, total);
}

TEST_F(LogTest, LongMessagesAreWrittenWhole) {
  ASSERT_TRUE(log.Open());
  const std::string big(5000, 'z');
  // The 5000-byte argument followed by |42|end checks that formatting keeps the whole message and
  // every argument after the long one.
  log.WriteLog(kModCommLib, kLogError, "F", 1, "%s|%d|%s", big.c_str(), 42, "end");
  log.Close();
  EXPECT_NE(std::string::npos, ReadFileText(path).find("] " + big + "|42|end\n"));
}

// Same folder setup for the shared g_Log, reset to the default priority because other tests change
// it, and opened in SetUp so tests can log through QV_LOG directly.
class GlobalLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path.empty());
    path = dir.path + "/Log.txt";
    g_Log.SetPath(path);
    g_Log.SetPriority(kLogDefaultPriority);
    ASSERT_TRUE(g_Log.Open());
  }
  void TearDown() override {
    // Restores libevent's own logging before g_Log closes, so a later libevent warning is not
    // routed into a closed logger.
    event_set_log_callback(nullptr);
    g_Log.Close();
  }
  TempDir dir;
  std::string path;
};

TEST_F(GlobalLogTest, MacroPassesTheCallersFunctionAndLine) {
  // __LINE__ + 1 is the line of the QV_LOG below, which the macro must record together with the
  // enclosing function, TestBody.
  const int line = __LINE__ + 1;
  QV_LOG(kModClient, kLogInfo, "value %u", 5u);
  QV_LOG(kModClient, kLogDebug, "filtered");
  g_Log.Flush();
  const std::string text = ReadFileText(path);
  EXPECT_NE(std::string::npos, text.find("][QuarloClient TestBody " + std::to_string(line) + "]["))
      << text;
  EXPECT_NE(std::string::npos, text.find("[INFO] value 5\n"));
  // The debug line is dropped by the default priority.
  EXPECT_EQ(std::string::npos, text.find("filtered"));
}

TEST_F(GlobalLogTest, LibeventMessagesArriveAsCommLib) {
  // Installs the routing; the warning libevent then emits must arrive tagged CommLib at WARNING
  // level.
  Log_RouteLibevent();
  event_base_free(nullptr);  // libevent warns that there is no base to free
  g_Log.Flush();
  const std::string text = ReadFileText(path);
  EXPECT_NE(std::string::npos, text.find("[CommLib ")) << text;
  EXPECT_NE(std::string::npos, text.find("[WARNING] ")) << text;
  EXPECT_NE(std::string::npos, text.find("no base to free")) << text;
}

}  // namespace
