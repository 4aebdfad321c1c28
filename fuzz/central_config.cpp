// QuarloCentral's configuration file: whatever it holds, the parse ends with the lines it
// accepted (each a known setting) or an error naming a line, and applying what it accepted
// either takes each value or names the setting it refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "central/central_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::pair<std::string, std::string>> lines;
  std::string error;
  if (!ParseConfigText(text, lines, error)) {
    if (error.compare(0, 5, "line ") != 0) __builtin_trap();
    return 0;
  }
  CentralConfig config = DefaultConfig({4, 65536});
  for (const auto& [name, value] : lines) {
    if (!IsSetting(name)) __builtin_trap();
    error.clear();
    if (!ApplySetting(config, name, value, error) && error.find(name) == std::string::npos)
      __builtin_trap();
  }
  if (config.server.workers < 1 || config.relay.maxRelays < 1) __builtin_trap();
  return 0;
}
