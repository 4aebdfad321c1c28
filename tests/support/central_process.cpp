/*
 * Starts the central server binary as a child process for tests and drives it through signals, its
 * log file and one-shot admin runs of the same binary. The constructor creates a private data
 * directory, and Start, Admin and LogText all work inside it; the destructor stops the server
 * before deleting it. Start learns the ports the OS assigned by polling the log that the server
 * writes in that directory. Exchanges filters the same log, and RunWithInput gives any program
 * fixed stdin and captures its combined output.
 */
#include "tests/support/central_process.h"

#include <crypt.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>

#include "tests/support/text_files.h"
#include "tests/support/wait_for.h"
#include "tests/support/temp_dir.h"

std::string CentralProcess::Binary() {
  return std::string(QUARLO_BUILD_DIR) + "/central/QuarloCentral";
}

// Returns the MD5-crypt hash with its 10-character "$1$bramle$" salt prefix removed; if crypt_r
// fails or the output is no longer than that prefix, the result is empty.
std::string PcPasswordOf(const std::string& password) {
  crypt_data data{};
  const char* out = crypt_r(password.c_str(), "$1$bramle$", &data);
  const std::string full = out ? out : "";
  return full.size() > 10 ? full.substr(10) : "";
}

bool MakeTestCertificate(const std::string& certPath, const std::string& keyPath) {
  return RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                     "-keyout", keyPath, "-out", certPath, "-days", "2", "-subj", "/CN=127.0.0.1",
                     "-addext", "subjectAltName=IP:127.0.0.1"})
             .exitCode == 0;
}

CentralProcess::CentralProcess() {
  std::string pattern = TempDirTemplate("quarlo-central-XXXXXX");
  // mkdtemp fills in the XXXXXX in place; on failure m_dir stays empty, and the destructor checks
  // for that before deleting anything.
  if (mkdtemp(&pattern[0])) m_dir = pattern;
}

CentralProcess::~CentralProcess() {
  // Stops the server first so it no longer writes into the directory being removed; the error_code
  // keeps remove_all from throwing out of a destructor.
  Stop();
  std::error_code ec;
  if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
}

bool CentralProcess::Start() {
  // A restart appends to the same log: only what this run writes names its ports.
  const size_t logStart = LogText().size();
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // All standard streams go to /dev/null, so the log file is the only place Start can read ports
    // from.
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    // Port 0 lets the OS choose free ports; the real numbers are read back from the log.
    std::vector<std::string> args{Binary(), "--data", m_dir, "--listen", m_host + ":0",
                                  "--p2p", m_host + ":0"};
    args.insert(args.end(), m_siteArgs.begin(), m_siteArgs.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  m_pid = pid;
  const std::regex listening(R"(listening on [0-9.]+:(\d+))");
  int status = 0;
  // Polls every 10 ms for up to 10 s and stops once the child has exited or the new log shows the
  // listening port.
  WaitFor(
      [&] {
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {  // refused to start: no use waiting
          m_pid = -1;
          return true;
        }
        std::smatch m;
        const std::string all = LogText();
        // Only the bytes after logStart are searched; with 200 bytes from an earlier run, the
        // search starts at byte 200.
        const std::string log = all.size() > logStart ? all.substr(logStart) : "";
        if (!std::regex_search(log, m, listening)) return false;
        m_port = static_cast<uint16_t>(std::stoi(m[1].str()));
        return true;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(10));
  if (m_pid < 0) return false;
  const std::regex udp(R"(peer-to-peer UDP [0-9.]+:(\d+))");
  std::smatch u;
  const std::string all = LogText();
  const std::string log = all.size() > logStart ? all.substr(logStart) : "";
  // If the UDP line is missing, m_p2pPort keeps its previous value.
  if (std::regex_search(log, u, udp)) m_p2pPort = static_cast<uint16_t>(std::stoi(u[1].str()));
  if (!m_siteArgs.empty()) {
    // Logged before the central port: present once that is.
    const std::regex site(R"(site on (https?)://[0-9.]+:(\d+))");
    std::smatch s;
    if (!std::regex_search(log, s, site)) return false;
    // The logged scheme and port are kept, but the host is always 127.0.0.1.
    m_siteUrl = s[1].str() + "://127.0.0.1:" + s[2].str();
  }
  return m_port != 0;
}

bool CentralProcess::StartWithSite(const std::string& tlsCert, const std::string& tlsKey) {
  m_siteArgs = {"--site", m_host + ":0"};
  // m_siteArgs persists, so a later plain Start also passes these options.
  if (!tlsCert.empty()) m_siteArgs.insert(m_siteArgs.end(), {"--tls-cert", tlsCert, "--tls-key", tlsKey});
  return Start();
}

// Both act only on a live child; the server stays frozen from Pause until Resume.
bool CentralProcess::Pause() { return m_pid > 0 && kill(m_pid, SIGSTOP) == 0; }
bool CentralProcess::Resume() { return m_pid > 0 && kill(m_pid, SIGCONT) == 0; }

bool CentralProcess::Stop() {
  if (m_pid <= 0) return false;
  kill(m_pid, SIGCONT);  // a paused server could not act on the SIGTERM
  kill(m_pid, SIGTERM);
  int status = 0;
  // After 10 s the child is killed and reaped, and m_port and m_siteUrl are left as they were.
  if (!WaitFor([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, std::chrono::seconds(10))) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, &status, 0);
    m_pid = -1;
    return false;
  }
  m_pid = -1;
  m_port = 0;
  m_siteUrl.clear();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string CentralProcess::LogText() const { return ReadFileText(m_dir + "/central.log"); }

std::vector<std::string> CentralProcess::Exchanges(uint16_t command) const {
  char prefix[32];
  // For example, command 0x1A gives "exchange 0x001A "; each matching line is kept from that
  // prefix onward.
  std::snprintf(prefix, sizeof prefix, "exchange 0x%04X ", command);
  std::vector<std::string> out;
  std::istringstream in(LogText());
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find(prefix);
    if (at != std::string::npos) out.push_back(line.substr(at));
  }
  return out;
}

ProgramResult RunWithInput(const std::vector<std::string>& argv, const std::string& input) {
  ProgramResult result;
  int in[2], out[2];
  // O_CLOEXEC keeps the original pipe ends out of the exec'd program; the dup2 copies on 0, 1 and
  // 2 do not carry the flag and survive exec.
  if (pipe2(in, O_CLOEXEC) != 0) return result;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return result;
  }
  const pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    std::vector<char*> raw;
    for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
  }
  // Closing the write end gives the child EOF on stdin before the parent blocks reading its
  // output.
  close(in[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) result.output.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal reports -1.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

ProgramResult CentralProcess::Admin(const std::vector<std::string>& args,
                                    const std::string& input) const {
  std::vector<std::string> argv{Binary(), "--data", m_dir};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunWithInput(argv, input);
}

bool CentralProcess::AddAccount(const std::string& email, const std::string& password) const {
  // The password goes in on stdin with a newline, so it never appears in argv.
  return Admin({"account", "add", email}, password + "\n").exitCode == 0;
}
