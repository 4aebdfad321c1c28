#pragma once
// Temporary folders of the tests go where the run says ($TMPDIR, which `make test` points into
// the build folder), /tmp only when nothing is set.
#include <cstdlib>
#include <string>

// "<$TMPDIR or /tmp>/<name>", name ending in XXXXXX: a template for mkdtemp(&t[0]).
inline std::string TempDirTemplate(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name;
}
