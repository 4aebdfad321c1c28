#pragma once
// QuarloCentral's settings: one table of names shared by the command line ("--NAME VALUE") and
// the configuration file ("NAME = VALUE" lines, "#" comments). Limits default to what the
// machine can hold: its cores, and the open files it allows (each PC's relay, each phone, each
// exchange in progress is one descriptor).
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "central/central_server.h"
#include "central/relay_hub.h"
#include "central/site/site_server.h"

struct CentralConfig {
  std::string dir;      // --data: central.db, central.log (unless log names another), site/
  std::string logPath;  // "" : <dir>/central.log
  unsigned logLevel = 600;         // kLogInfo
  unsigned logMaxMiB = 5;          // the server rotates its log past this; 0: never (logrotate)
  size_t logKeep = 10;             // rotated logs kept
  int logStderr = -1;              // the log also on standard error: 1, 0, -1 when in a
                                   // terminal or under systemd
  size_t rendezvousPcs = 4096;     // PCs remembered for peer-to-peer introductions
  CentralOptions server;
  SiteOptions site;
  RelayHubOptions relay;
};

struct MachineSize {
  unsigned cores = 1;
  size_t openFiles = 1024;  // RLIMIT_NOFILE's soft limit, after raising it to the hard one
};

// The defaults for a machine: one worker per core, descriptors shared out between relays
// (half), phones, relay-cache connections and exchanges in progress (an eighth each).
CentralConfig DefaultConfig(const MachineSize& machine);
// Descriptors the limits of a configuration can take at once (with the server's own few).
size_t DescriptorsNeeded(const CentralConfig& config);

// Whether NAME is a setting (with or without its value, NAME as on the command line without "--").
bool IsSetting(const std::string& name);
// Sets one; false and error (naming the setting) when the name or the value is not taken.
bool ApplySetting(CentralConfig& config, const std::string& name, const std::string& value,
                  std::string& error);
// "NAME = VALUE" lines in order; false and error ("line N: ...") at the first bad line.
bool ParseConfigText(const std::string& text, std::vector<std::pair<std::string, std::string>>& out,
                     std::string& error);
// The settings' names, values and meaning, for the usage text.
std::string SettingsHelp();
