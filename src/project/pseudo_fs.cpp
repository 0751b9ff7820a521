#include "project/pseudo_fs.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <array>

namespace project {
namespace {

// Types from linux/magic.h; a few are spelled out where older headers lack the name.
constexpr std::array<unsigned long, 18> kPseudoTypes = {
    PROC_SUPER_MAGIC,
    SYSFS_MAGIC,
    DEVPTS_SUPER_MAGIC,
    CGROUP_SUPER_MAGIC,
    CGROUP2_SUPER_MAGIC,
    DEBUGFS_MAGIC,
    TRACEFS_MAGIC,
    SECURITYFS_MAGIC,
    BPF_FS_MAGIC,
    0x62656570UL /* configfs */,
    PSTOREFS_MAGIC,
    0x19800202UL /* mqueue */,
    HUGETLBFS_MAGIC,
    0x65735543UL /* fusectl */,
    0x42494e4dUL /* binfmt_misc */,
    EFIVARFS_MAGIC,
    SELINUX_MAGIC,
    0x6e736673UL /* nsfs */,
};

// The device file system reports the type of tmpfs, where real projects live too; it is told
// apart by being the very mount /dev is on.
bool on_device_file_system(const struct statfs& fs, const struct stat& st) {
    if (static_cast<unsigned long>(fs.f_type) != TMPFS_MAGIC) return false;
    struct stat dev {};
    struct stat root {};
    if (::stat("/dev", &dev) != 0 || ::stat("/", &root) != 0) return false;
    return dev.st_dev != root.st_dev && st.st_dev == dev.st_dev;
}

}  // namespace

bool is_pseudo_file_system(const std::filesystem::path& folder) {
    struct statfs fs {};
    struct stat st {};
    if (::statfs(folder.c_str(), &fs) != 0 || ::stat(folder.c_str(), &st) != 0) return false;
    auto type = static_cast<unsigned long>(fs.f_type);
    if (std::ranges::find(kPseudoTypes, type) != kPseudoTypes.end()) return true;
    return on_device_file_system(fs, st);
}

}  // namespace project
