// quarlo_update_install PACKAGE SIGNATURE: the desktop program's elevated install step, run
// through pkexec. It checks the signature itself on a copy only root can write and installs
// that copy (platform/update_install.h).
//
// pkexec hands the program none of its caller's environment, so the two settings below reach
// only a helper started directly (the tests, which cannot install for real):
//   QUARLO_UPDATE_CACHE_DIR    the folder of the copy (default /var/cache/quarlo-update)
//   QUARLO_UPDATE_INSTALL_CMD  the install program (default /usr/bin/apt-get)
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/update_install.h"

namespace {
const char kUsage[] =
    "usage: quarlo_update_install PACKAGE.deb SIGNATURE\n"
    "Installs an update of Quarlo: copies the package into a folder only root can write\n"
    "(/var/cache/quarlo-update), checks there that SIGNATURE is the update key's signature of\n"
    "that copy, and only then installs the copy with apt-get. The desktop program runs it\n"
    "through pkexec when the user accepts an update.\n";
}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 3) {
    std::fputs(kUsage, stderr);
    return kUpdateInstallUsage;
  }
  UpdateInstallOptions options;
  if (const char* dir = std::getenv("QUARLO_UPDATE_CACHE_DIR"); dir && *dir) options.cacheDir = dir;
  if (const char* cmd = std::getenv("QUARLO_UPDATE_INSTALL_CMD"); cmd && *cmd)
    options.installProgram = cmd;
  std::string message;
  const int rc = Plat_InstallSignedUpdate(argv[1], argv[2], options, message);
  std::fprintf(rc == 0 ? stdout : stderr, "quarlo_update_install: %s\n", message.c_str());
  return rc;
}
