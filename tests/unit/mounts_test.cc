// The mount table: the entry on top at a path, with the kernel's escapes undone.
#include <gtest/gtest.h>

#include <string>

#include "mounts.h"

namespace
{

// A table in the shape of /proc/self/mountinfo: a disk at /, a tmpfs at /srv/my mnt (a blank in
// the path), this program mounted over it, and a line of another shape.
const char TABLE[] =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "40 22 0:51 / /srv/my\\040mnt rw,relatime shared:20 - tmpfs tmpfs rw\n"
    "41 40 0:52 / /srv/my\\040mnt ro,nosuid,nodev,relatime shared:21 master:3 - fuse.tarnwick "
    "http://127.0.0.1:8080/ ro,user_id=0,group_id=0\n"
    "42 22 0:53 / /back\\134slash rw - tmpfs none rw\n"
    "broken line\n";

} // namespace

TEST(MountTable, TheMountOnTopOfAPathIsItsLastLine)
{
    struct {
        const char *path;
        bool found;
        const char *device, *type;
    } cases[] = {
        {"/srv/my mnt", true, "0:52", "fuse.tarnwick"}, // the later mount hides the tmpfs
        {"/", true, "8:1", "ext4"},
        {"/back\\slash", true, "0:53", "tmpfs"},
        {"/srv/my\\040mnt", false, "", ""}, // the escaped spelling is no path
        {"/srv", false, "", ""},
        {"broken", false, "", ""},
    };
    for (const auto &c : cases) {
        MountEntry entry;
        EXPECT_EQ(mount_in_table(TABLE, c.path, &entry), c.found) << c.path;
        if (c.found) {
            EXPECT_EQ(entry.point, c.path);
            EXPECT_EQ(entry.device, c.device) << c.path;
            EXPECT_EQ(entry.type, c.type) << c.path;
        }
    }
}

TEST(MountTable, LinesOfAnotherShapeAreNoEntries)
{
    const char *lines[] = {
        "",
        "22 1 8:1 / /",                           // cut short
        "22 1 8:1 / / rw,relatime shared:1 ext4", // no separator
        "22 1 8:1 / / rw,relatime -",             // no type after it
        "/dev/sda1 / ext4 rw 0 0",                // a line of /proc/mounts
    };
    for (const char *line : lines) {
        MountEntry entry;
        EXPECT_FALSE(mountinfo_line(line, &entry)) << line;
    }
}

// This process's own table has its root.
TEST(MountTable, ThisProcessHasARoot)
{
    MountEntry root;
    ASSERT_TRUE(mount_at("/", &root));
    EXPECT_FALSE(root.type.empty());
    EXPECT_NE(root.device.find(':'), std::string::npos);
}
