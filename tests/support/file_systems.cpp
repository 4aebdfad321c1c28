/*
 * Test helpers around file systems: stat(1) finds a path's mount point, a cache-only read probe
 * checks a folder's file system, EnterPrivateMounts detaches the calling thread's mounts from the
 * host's, and ScratchMount mounts a tmpfs or a loop ext2 image and unmounts it when destroyed.
 */
#include "tests/support/file_systems.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tests/support/service_process.h"

std::string MountPointOf(const std::string& path) {
  const ProgramResult r = RunProgram({"/usr/bin/stat", "--format=%m", path}, {}, std::chrono::seconds(20));
  if (r.exitCode != 0) return "";
  std::string out = r.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

bool CacheOnlyReadsWork(const std::string& dir) {
  std::string path = dir + "/.cache-probe-XXXXXX";
  const int fd = mkstemp(&path[0]);
  if (fd < 0) return false;
  // Unlinked at once, the probe lives only as the open descriptor and vanishes on close.
  unlink(path.c_str());
  char byte = 'x';
  bool works = write(fd, &byte, 1) == 1;
  if (works) {
    iovec iov{&byte, 1};
    ssize_t r;
    do {
      // RWF_NOWAIT makes the read fail instead of waiting for I/O; interrupted calls are retried.
      r = preadv2(fd, &iov, 1, 0, RWF_NOWAIT);
    } while (r < 0 && errno == EINTR);
    // Just written, the page is cached: only a file system that cannot tell refuses.
    works = r == 1;
  }
  close(fd);
  return works;
}

bool EnterPrivateMounts(std::string& why) {
  if (unshare(CLONE_NEWNS) != 0) {
    why = "mount namespaces are not allowed here (unshare: " + std::string(strerror(errno)) + ")";
    return false;
  }
  // Private propagation on every mount from the root down keeps the mounts made later inside this
  // namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why = "cannot make the mounts private (" + std::string(strerror(errno)) + ")";
    return false;
  }
  return true;
}

ScratchMount::~ScratchMount() {
  // MNT_DETACH unmounts lazily, so files still open there do not make the unmount fail.
  if (!m_dir.empty()) umount2(m_dir.c_str(), MNT_DETACH);  // the loop device clears itself
}

bool ScratchMount::MountExt2(const std::string& dir, std::string& why) {
  const std::string image = dir + ".img";
  // -F accepts a plain file as the target, and root_owner gives the new root folder to the calling
  // user.
  const ProgramResult made = RunProgram({"/usr/sbin/mkfs.ext2", "-q", "-F", "-E", "root_owner", image, "16M"},
                                        {}, std::chrono::seconds(60));
  if (made.exitCode != 0) {
    why = "cannot make an ext2 image (mkfs.ext2: " + made.output + ")";
    return false;
  }
  const ProgramResult mounted = RunProgram({"/usr/bin/mount", "-o", "loop", image, dir}, {}, std::chrono::seconds(60));
  if (mounted.exitCode != 0) {
    why = "no second file system: a loop mount needs root and a loop device (" + mounted.output + ")";
    return false;
  }
  // Set only after a successful mount, so the destructor unmounts nothing after a failure.
  m_dir = dir;
  return true;
}

bool ScratchMount::MountTmpfs(const std::string& dir, std::string& why) {
  if (mount("quarlo-test", dir.c_str(), "tmpfs", 0, "size=64m,mode=0755") != 0) {
    why = "no second file system: mounting a tmpfs needs root (" + std::string(strerror(errno)) + ")";
    return false;
  }
  m_dir = dir;
  return true;
}
