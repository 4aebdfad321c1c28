/*
 * Tests the disk helpers: free space for a path, the mount point of a live path, and the mount
 * point picked from a given mount table text. The live cases need a scratch folder, which CTempDir
 * makes and removes with everything under it. The table cases feed a fixed text through a stream,
 * so they do not depend on the machine's mounts.
 */
#include "platform/disk.h"

#include <filesystem>
#include <sstream>
#include <unistd.h>

#include <gtest/gtest.h>
#include "tests/support/file_systems.h"
#include "tests/support/temp_dir.h"

namespace {

// Owns one scratch folder for its lifetime; Path() stays empty when mkdtemp fails, and the
// destructor then removes nothing.
class CTempDir {
 public:
  CTempDir() {
    std::string tmpl = TempDirTemplate("qv_disk_XXXXXX");
    // mkdtemp replaces the XXXXXX inside the buffer itself, so on success the string already holds
    // the new folder's path.
    if (mkdtemp(&tmpl[0])) m_path = tmpl;
  }
  ~CTempDir() {
    if (!m_path.empty()) std::filesystem::remove_all(m_path);
  }
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

TEST(DiskFree, TmpHasRoomAndBadPathsFail) {
  uint64_t freeBytes = 0;
  ASSERT_EQ(Plat_DiskFreeBytes("/tmp", freeBytes), 0);
  EXPECT_GT(freeBytes, 0u);

  // Unlike the mount lookup, free space needs the path itself to exist: a path under a missing
  // folder and the empty path both give -1.
  EXPECT_EQ(Plat_DiskFreeBytes("/tmp/qv_no_such_dir_for_disk_test/x", freeBytes), -1);
  EXPECT_EQ(Plat_DiskFreeBytes("", freeBytes), -1);
}

TEST(MountPoint, OfExistingMissingAndLinkedPaths) {
  EXPECT_EQ(Plat_MountPointOf("/"), "/");
  EXPECT_EQ(Plat_MountPointOf(""), "");

  CTempDir tmp;
  ASSERT_FALSE(tmp.Path().empty());
  // The temporary folder lies wherever the run put it ($TMPDIR): stat(1) says on which mount.
  const std::string tmpMount = MountPointOf(tmp.Path());
  ASSERT_FALSE(tmpMount.empty());
  EXPECT_EQ(Plat_MountPointOf(tmp.Path()), tmpMount);
  // Paths that do not exist yet, with or without a trailing slash, must resolve through their
  // nearest existing parent to the same mount.
  EXPECT_EQ(Plat_MountPointOf(tmp.Path() + "/missing/deeper/file.jpg"), tmpMount);
  EXPECT_EQ(Plat_MountPointOf(tmp.Path() + "/missing/"), tmpMount);

  // A link is followed to where it points: /proc is a mount of its own.
  const std::string link = tmp.Path() + "/to_proc";
  // The link lives in the scratch folder but points at /proc, so the lookups below must resolve it
  // rather than take the folder it sits in.
  ASSERT_EQ(symlink("/proc", link.c_str()), 0);
  EXPECT_EQ(Plat_MountPointOf("/proc/self"), "/proc");
  EXPECT_EQ(Plat_MountPointOf(link + "/self"), "/proc");
  // An entry missing under the linked folder still belongs to the link target's mount.
  EXPECT_EQ(Plat_MountPointOf(link + "/no_such_entry"), "/proc");
}

TEST(MountPoint, LongestWholeComponentMatchOfTheTable) {
  // Lines follow the mountinfo layout, whose fifth field is the mount point with a space written
  // as \040 and a backslash as \134; the closing garbage line must be skipped, not break the
  // lookup.
  const std::string table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "30 22 8:2 / /mnt/my\\040disk rw shared:2 - ext4 /dev/sdb1 rw\n"
      "31 22 8:3 / /mnt/my rw shared:3 - ext4 /dev/sdc1 rw\n"
      "32 31 8:4 / /mnt/my/inner rw shared:4 - ext4 /dev/sdc2 rw\n"
      "33 22 8:5 / /back\\134slash rw - ext4 /dev/sdd1 rw\n"
      "garbage\n";
  struct Case {
    const char* path;
    const char* mount;
  };
  const Case cases[] = {
      {"/mnt/my disk/photos/a.jpg", "/mnt/my disk"},
      {"/mnt/my disk", "/mnt/my disk"},
      {"/mnt/my", "/mnt/my"},
      {"/mnt/myx/a", "/"},  // a prefix of a name is not a parent folder
      {"/mnt/my/inner/x", "/mnt/my/inner"},
      {"/mnt/my/innerx", "/mnt/my"},
      {"/back\\slash/f", "/back\\slash"},
      {"/home/u", "/"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh stream positioned at the table's start, since a lookup reads through
    // the stream.
    std::istringstream in(table);
    EXPECT_EQ(Plat_MountPointIn(c.path, in), c.mount) << c.path;
  }
}

}  // namespace
