/*
 * Checks the share-folder rules with no window. IsAllowedShareFolder is tried on system paths,
 * links, and relative and empty paths. AddShareToList, FindShareInList and RemoveShareFromList
 * edit rows through the IShareList interface, which VectorList implements over a vector, so every
 * change shows directly in its rows.
 */
#include "desktop/foundation/share_list.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include "tests/support/temp_dir.h"

namespace {

// Each row is a name and path pair. Column 0 reads the name and any other column the path. Rows
// are indexed unchecked, so callers must pass rows below RowCount().
struct VectorList : IShareList {
  std::vector<std::pair<std::string, std::string>> rows;
  int RowCount() const override { return static_cast<int>(rows.size()); }
  std::string RowText(int row, int column) const override {
    const auto& r = rows[static_cast<size_t>(row)];
    return column == 0 ? r.first : r.second;
  }
  void InsertRow(int position, const std::string& name, const std::string& path) override {
    rows.insert(rows.begin() + position, {name, path});
  }
  void DeleteRow(int row) override { rows.erase(rows.begin() + row); }
};

TEST(ShareList, SystemFoldersAreRefusedByWholeCanonicalComponents) {
  std::string tmpl = TempDirTemplate("quarlo_share_XXXXXX");
  const std::string dir = mkdtemp(&tmpl[0]);
  std::filesystem::create_directories(dir + "/photos");
  std::filesystem::create_symlink("/etc", dir + "/etc-link");
  const struct {
    std::string path;
    bool allowed;
  } cases[] = {
      {"/", false},
      {"//", false},
      {"/usr", false},
      {"/usr/share/doc", false},
      {"/etc/", false},
      {"/lib64", false},
      {"/libx32/x", false},
      {"/proc/self", false},
      {"/run/user/1000", false},
      {"/home/../etc", false},
      {dir + "/etc-link", false},  // a link into a system folder
      {dir + "/etc-link/../x", true},  // ".." of the link's target is "/", its sibling allowed
      {"relative/path", false},
      {"", false},
      {"/usrdata", true},
      {"/library", false},
      {"/home/user/usr", true},
      {dir + "/photos", true},
      {dir + "/not-made-yet", true},
  };
  // Each path is judged after links and ".." are resolved, so /home/../etc is refused like /etc.
  // /usrdata and /home/user/usr still pass, so /usr is matched only as a whole leading component.
  // A folder that does not exist yet is allowed.
  for (const auto& c : cases) EXPECT_EQ(IsAllowedShareFolder(c.path), c.allowed) << c.path;
  std::filesystem::remove_all(dir);
}

TEST(ShareList, AddFindRemoveAndDisplayNames) {
  const struct {
    const char* path;
    const char* name;
  } names[] = {{"/home/u/Pictures", "Pictures"}, {"/home/u/Pictures/", "Pictures"},
               {"/media/usb", "usb"},            {"/", "/"}};
  // A trailing slash is ignored, and the root keeps "/" as its name.
  for (const auto& n : names) EXPECT_EQ(FolderDisplayName(n.path), n.name) << n.path;

  VectorList list;
  // Adding returns 1, a path already listed returns -1 and a refused folder returns -2. Position
  // -1 appends and 0 inserts first, so the rows end as Early, Music, Photos, music, and Photos is
  // found at row 2.
  EXPECT_EQ(AddShareToList("/home/u/Music", -1, list), 1);
  EXPECT_EQ(AddShareToList("/home/u/Photos", -1, list), 1);
  EXPECT_EQ(AddShareToList("/home/u/Early", 0, list), 1);
  EXPECT_EQ(AddShareToList("/home/u/Music", -1, list), -1);
  EXPECT_EQ(AddShareToList("/etc/x", -1, list), -2);
  EXPECT_EQ(AddShareToList("/home/u/music", -1, list), 1);  // case differs: another folder
  ASSERT_EQ(list.RowCount(), 4);
  EXPECT_EQ(list.rows[0], (std::pair<std::string, std::string>{"Early", "/home/u/Early"}));
  EXPECT_EQ(FindShareInList("/home/u/Photos", list), 2);
  EXPECT_EQ(FindShareInList("/home/u/photos", list), -1);
  EXPECT_EQ(RemoveShareFromList(list, "/home/u/Nothing"), -1);
  EXPECT_EQ(list.RowCount(), 4);
  EXPECT_EQ(RemoveShareFromList(list, "/home/u/Music"), 1);
  EXPECT_EQ(FindShareInList("/home/u/Music", list), -1);
  EXPECT_EQ(list.RowCount(), 3);
}

}  // namespace
