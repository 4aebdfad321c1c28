/*
 * Turns settings into a CentralConfig from one table that both the command line and a
 * configuration file use. Each table row holds a name, a placeholder for its value, a meaning for
 * the help text and a function that checks the value and stores it. ParseConfigText checks only
 * the lines and the names of a file. ApplySetting then looks up each name and runs its row's
 * function on the value. DefaultConfig sizes the limits from the machine's cores and open-file
 * limit, and DescriptorsNeeded adds up what those limits can use at once.
 */
#include "central/central_config.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <sstream>

#include "common/log.h"

namespace {

// Descriptors beside the limits: database, log, listeners, UDP, libevent's own.
constexpr size_t kOwnDescriptors = 64;
// ParseConfigText refuses any line longer than this before it trims the line, so trailing blanks
// count toward the limit.
constexpr size_t kLineMax = 4096;

bool SplitHostPort(const std::string& text, std::string& host, uint16_t& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  const std::string p = text.substr(colon + 1);
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
    return false;
  // At most five digits were allowed, so strtol cannot overflow here.
  const long v = std::strtol(p.c_str(), nullptr, 10);
  if (v > 65535) return false;
  host = text.substr(0, colon);
  port = static_cast<uint16_t>(v);
  return true;
}

// The twelve-digit cap keeps strtoull far below overflow. The bounds are inclusive, so Number("0",
// 0, 4000, n) succeeds. Signs, blanks and an empty text all fail.
bool Number(const std::string& text, size_t low, size_t high, size_t& out) {
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (v < low || v > high) return false;
  out = static_cast<size_t>(v);
  return true;
}

// name is the key for the command line and the file, value is the placeholder shown in help and
// error text, and apply returns false to refuse the value.
struct Setting {
  const char* name;
  const char* value;
  const char* meaning;
  std::function<bool(CentralConfig&, const std::string&)> apply;
};

// Setters for a number field anywhere in the configuration.
std::function<bool(CentralConfig&, const std::string&)> Limit(
    std::function<void(CentralConfig&, size_t)> set, size_t low, size_t high) {
  // The field is set only after the text parses and lies within [low, high]. Otherwise the
  // configuration is left as it was.
  return [set, low, high](CentralConfig& c, const std::string& v) {
    size_t n = 0;
    if (!Number(v, low, high, n)) return false;
    set(c, n);
    return true;
  };
}

// Built once, on first use. The order of the rows is the order of the usage text.
const std::vector<Setting>& Table() {
  static const std::vector<Setting> table = {
      {"data", "DIR", "folder of central.db, the log and site/ (made, mode 0700)",
       [](CentralConfig& c, const std::string& v) { return !(c.dir = v).empty(); }},
      {"listen", "ADDR:PORT", "TCP address of the server (default 127.0.0.1:15100)",
       [](CentralConfig& c, const std::string& v) {
         return SplitHostPort(v, c.server.listenHost, c.server.listenPort);
       }},
      {"p2p", "ADDR:PORT", "UDP address of the rendezvous (default 127.0.0.1:15101)",
       [](CentralConfig& c, const std::string& v) {
         return SplitHostPort(v, c.server.p2pHost, c.server.p2pPort);
       }},
      {"site", "ADDR:PORT", "also serve the web site (registration, updates, banner) there",
       [](CentralConfig& c, const std::string& v) {
         return SplitHostPort(v, c.site.host, c.site.port);
       }},
      {"tls-cert", "FILE", "the site's certificate (PEM); with tls-key: HTTPS",
       [](CentralConfig& c, const std::string& v) { return !(c.site.tlsCert = v).empty(); }},
      {"tls-key", "FILE", "the certificate's private key (PEM)",
       [](CentralConfig& c, const std::string& v) { return !(c.site.tlsKey = v).empty(); }},
      {"log", "FILE", "the log file (default DIR/central.log); SIGHUP reopens it",
       [](CentralConfig& c, const std::string& v) { return !(c.logPath = v).empty(); }},
      {"log-level", "LEVEL", "error, warning, info (default) or debug",
       [](CentralConfig& c, const std::string& v) {
         // Any other word, including a different case such as "Info", is refused.
         if (v == "error") c.logLevel = kLogError;
         else if (v == "warning") c.logLevel = kLogWarning;
         else if (v == "info") c.logLevel = kLogInfo;
         else if (v == "debug") c.logLevel = kLogDebug;
         else return false;
         return true;
       }},
      {"log-stderr", "WHEN", "the log on standard error too: auto (in a terminal or under "
                             "systemd), yes, no",
       [](CentralConfig& c, const std::string& v) {
         // -1 is the value that the "auto" choice stores.
         if (v == "auto") c.logStderr = -1;
         else if (v == "yes") c.logStderr = 1;
         else if (v == "no") c.logStderr = 0;
         else return false;
         return true;
       }},
      {"log-max-size", "MIB", "rename the log past this size (default 5; 0: never, logrotate "
                              "does)",
       Limit([](CentralConfig& c, size_t n) { c.logMaxMiB = static_cast<unsigned>(n); }, 0, 4000)},
      {"log-keep", "N", "logs the server renamed that it keeps (default 10)",
       Limit([](CentralConfig& c, size_t n) { c.logKeep = n; }, 1, 1000)},
      {"workers", "N", "threads that check passwords and answer (default: one a core)",
       Limit([](CentralConfig& c, size_t n) { c.server.workers = static_cast<int>(n); }, 1, 256)},
      {"max-exchanges", "N", "connections with an exchange in progress (log-ons in a burst)",
       Limit([](CentralConfig& c, size_t n) {
         // Changing max-exchanges also resets the reserve to a quarter, rounded down. For example,
         // 1000 gives 250 and 17 gives 4.
         c.server.maxConnections = static_cast<int>(n);
         c.server.reservedForLoggedOn = static_cast<int>(n / 4);
       }, 16, 1000000)},
      {"max-relays", "N", "PCs holding a relay connection (no relay for the others)",
       Limit([](CentralConfig& c, size_t n) { c.relay.maxRelays = n; }, 1, 10000000)},
      {"max-phones", "N", "phones connected through the relay at once",
       Limit([](CentralConfig& c, size_t n) { c.relay.maxPhones = n; }, 1, 10000000)},
      {"max-cache-connections", "N", "PCs' relay-cache connections (downloads) at once",
       Limit([](CentralConfig& c, size_t n) { c.relay.maxCacheConns = n; }, 1, 10000000)},
      {"max-rendezvous-pcs", "N", "PCs remembered for peer-to-peer introductions",
       Limit([](CentralConfig& c, size_t n) { c.rendezvousPcs = n; }, 16, 100000000)},
  };
  return table;
}

// A linear search by exact, case-sensitive name. Returns nullptr when the name is unknown.
const Setting* Find(const std::string& name) {
  for (const Setting& s : Table())
    if (name == s.name) return &s;
  return nullptr;
}

// Also strips a carriage return, so files with CRLF line endings parse the same as LF. An
// all-blank text gives "".
std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

// Example: with a budget of 800000 descriptors, relays get 400000, phones and cache connections
// 100000 each, and exchanges get 65536 (100000 capped), of which 16384 are reserved. Rendezvous
// PCs get 800000. With a budget of 0, the floors apply: 1024, 1024, 1024, 256 (64 reserved) and
// 4096 rendezvous PCs.
CentralConfig DefaultConfig(const MachineSize& machine) {
  CentralConfig c;
  c.site.host.clear();  // no site unless one is named
  // A cores value of 0 still gives one worker, and more than 256 cores give 256.
  c.server.workers = static_cast<int>(std::clamp(machine.cores, 1u, 256u));
  // The site's connections are held back even though there is no site by default.
  const size_t own = kOwnDescriptors + static_cast<size_t>(c.site.maxConnections);
  // When the limit does not exceed the reserved amount, the budget is 0 rather than wrapping
  // around.
  const size_t budget = machine.openFiles > own ? machine.openFiles - own : 0;
  // Below the floors a small limit is taken as it always was; DescriptorsNeeded then says so.
  c.relay.maxRelays = std::clamp<size_t>(budget / 2, 1024, 1000000);
  c.relay.maxPhones = std::clamp<size_t>(budget / 8, 1024, 250000);
  c.relay.maxCacheConns = std::clamp<size_t>(budget / 8, 1024, 250000);
  c.server.maxConnections = static_cast<int>(std::clamp<size_t>(budget / 8, 256, 65536));
  c.server.reservedForLoggedOn = c.server.maxConnections / 4;
  // A remembered PC is a few hundred bytes, and every PC with a relay may want introductions.
  c.rendezvousPcs = std::max<size_t>(4096, c.relay.maxRelays * 2);
  return c;
}

// The site's connections count only when a site host is set. With floors applied on a small limit,
// this total can exceed MachineSize::openFiles.
size_t DescriptorsNeeded(const CentralConfig& c) {
  return kOwnDescriptors + static_cast<size_t>(c.server.maxConnections) + c.relay.maxRelays +
         c.relay.maxPhones + c.relay.maxCacheConns +
         (c.site.host.empty() ? 0 : static_cast<size_t>(c.site.maxConnections));
}

bool IsSetting(const std::string& name) { return Find(name) != nullptr; }

// The error names the setting and its placeholder, for example "bad value for workers (N): x".
bool ApplySetting(CentralConfig& config, const std::string& name, const std::string& value,
                  std::string& error) {
  const Setting* s = Find(name);
  if (!s) {
    error = "unknown setting " + name;
    return false;
  }
  if (!s->apply(config, value)) {
    error = "bad value for " + name + " (" + s->value + "): " + value;
    return false;
  }
  return true;
}

// Lines are numbered from 1. Blank lines and lines starting with "#" after trimming are skipped.
// Stops at the first bad line, leaving in out the pairs already read.
bool ParseConfigText(const std::string& text, std::vector<std::pair<std::string, std::string>>& out,
                     std::string& error) {
  std::istringstream in(text);
  std::string line;
  for (size_t number = 1; std::getline(in, line); ++number) {
    const std::string where = "line " + std::to_string(number) + ": ";
    if (line.size() > kLineMax) {
      error = where + "longer than " + std::to_string(kLineMax) + " characters";
      return false;
    }
    const std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    // Splits at the first "=", so a value may itself contain "=".
    const size_t eq = t.find('=');
    if (eq == std::string::npos) {
      error = where + "NAME = VALUE expected";
      return false;
    }
    const std::string name = Trim(t.substr(0, eq));
    if (!IsSetting(name)) {
      error = where + "unknown setting " + name;
      return false;
    }
    // Only the name is checked here: an empty or invalid value passes and is refused later by
    // ApplySetting. A repeated name is appended again, in file order.
    out.emplace_back(name, Trim(t.substr(eq + 1)));
  }
  return true;
}

// The left column is the name and placeholder, padded to 30 characters. When it is 30 or longer,
// the meaning starts on the next line, indented 30 spaces.
std::string SettingsHelp() {
  std::string help;
  for (const Setting& s : Table()) {
    std::string left = std::string("  ") + s.name + " " + s.value;
    if (left.size() < 30) left.resize(30, ' ');
    else left += "\n" + std::string(30, ' ');
    help += left + s.meaning + "\n";
  }
  return help;
}
