/*
 * Reads a gzip tar entry by entry and recreates its folders, links and files under an open staging
 * descriptor. Each path is split into plain parts, its parent folders are opened one at a time,
 * and the entry is then made relative to the last of them. The returned list follows the order of
 * creation, so in a staging folder that starts empty a folder comes before its contents. The first
 * refused entry ends the run and leaves what was already unpacked for the caller to remove.
 */
#include "updater/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "util/fs.h"
#include "util/spawn.h"

namespace updater {
namespace {

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};

using Parts = std::vector<std::string>;

// Normalises an entry's name: "./bin//app" gives {"bin", "app"} and "./" gives no parts. Any ".."
// is refused, even in "a/../b", which would end up inside.
[[nodiscard]] std::expected<Parts, std::string> split_entry_path(std::string_view path) {
    if (!path.empty() && path.front() == '/')
        return std::unexpected(
            fmt::format("the update archive has an entry with an absolute path: {}", path));
    Parts parts;
    std::size_t start = 0;
    // `<=` admits the empty part after a trailing slash: for "lib/", the second round starts at 4,
    // the path's size, finds no slash and ends the loop.
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        auto part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (part == "..")
            return std::unexpected(
                fmt::format("the update archive has an entry that climbs out with ..: {}", path));
        if (!part.empty() && part != ".") parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

std::string join(const Parts& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += '/';
        out += p;
    }
    return out;
}

// Whether a link placed at `at` (its folder being `at` minus the last part) stays inside.
bool link_stays_inside(const Parts& at, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    // Needs at least one part in `at`; the caller has already skipped entries with none.
    Parts where(at.begin(), at.end() - 1);
    std::size_t start = 0;
    while (start <= target.size()) {
        auto slash = target.find('/', start);
        auto part = target.substr(start, slash == std::string_view::npos ? slash : slash - start);
        // For a link at "lib/x/current", `where` starts as {lib, x}. The target "../y" pops x and
        // adds y, giving {lib, y}. With "../../../y" the third ".." finds nothing left to pop and
        // the link is refused.
        if (part == "..") {
            if (where.empty()) return false;
            where.pop_back();
        } else if (!part.empty() && part != ".") {
            where.emplace_back(part);
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

// Opens (creating when missing) every folder above the entry, never through a link.
// Folders made here are appended to `made`, so the installer creates them too.
[[nodiscard]] std::expected<util::UniqueFd, std::string> open_parent(
    int root, const Parts& parts, std::vector<UnpackedEntry>& made) {
    // Works on a duplicate so that the root descriptor stays with the caller for the next entry.
    // For a top-level entry the loop does not run and this duplicate is the parent.
    util::UniqueFd current(::dup(root));
    // Stops before the last part, which is the entry itself: for "a/b/c" it opens a, then b
    // relative to a.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const char* name = parts[i].c_str();
        // With O_NOFOLLOW and O_DIRECTORY, a link or a plain file in this place fails with
        // something other than ENOENT, so it is reported below and not replaced by a folder.
        int fd = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            if (::mkdirat(current.get(), name, 0755) != 0)
                return std::unexpected(util::os_error_text(errno));
            made.push_back(
                {join(Parts(parts.begin(), parts.begin() + i + 1)), EntryKind::Directory});
            // mkdirat returns no descriptor, so the new folder is opened in a second step with the
            // same flags.
            fd = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0)
            return std::unexpected(fmt::format("{} is not a folder inside the update",
                                               join(Parts(parts.begin(), parts.begin() + i + 1))));
        current = util::UniqueFd(fd);
    }
    return current;
}

// Copies one entry's blocks to their own offsets in `fd`. `total_bytes` runs on across all entries
// of the archive, while `entry_bytes` receives the furthest end reached and stays untouched if
// there are no blocks.
[[nodiscard]] std::expected<void, std::string> write_data(archive* a, int fd,
                                                          std::uint64_t& entry_bytes,
                                                          std::uint64_t& total_bytes,
                                                          const UnpackLimits& limits,
                                                          const std::string& path) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    std::uint64_t position = 0;
    while (true) {
        int rc = archive_read_data_block(a, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) return {};
        // Stricter than the header loop: even a warning while reading data fails the unpacking.
        if (rc != ARCHIVE_OK)
            return std::unexpected(
                fmt::format("the update archive is damaged: {}", archive_error_string(a)));
        if (offset < 0) return std::unexpected("the update archive is damaged");
        std::uint64_t end = static_cast<std::uint64_t>(offset) + size;
        // Tested before the write, so a block with a huge offset cannot stretch the file past the
        // limit.
        if (end > limits.max_entry_bytes)
            return std::unexpected(fmt::format("the update archive's entry {} is too large", path));
        // Counts holes as well as data. Blocks of 100 bytes at offset 0 and 50 bytes at offset
        // 1000 move `position` to 100 and then 1050, adding 100 and 950 to the total. A block that
        // ends before `position` adds nothing.
        if (end > position) {
            total_bytes += end - position;
            position = end;
        }
        if (total_bytes > limits.max_total_bytes)
            return std::unexpected("the update archive is too large");
        const char* data = static_cast<const char*>(block);
        std::size_t done = 0;
        while (done < size) {
            // Writing at an explicit offset leaves gaps between blocks as zeros; after a short
            // write the loop resumes at `offset + done`.
            ssize_t w = ::pwrite(fd, data + done, size - done,
                                 static_cast<off_t>(offset) + static_cast<off_t>(done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return std::unexpected(util::os_error_text(errno));
            done += static_cast<std::size_t>(w);
        }
        entry_bytes = position;
    }
}

}  // namespace

std::expected<std::vector<UnpackedEntry>, std::string> unpack_archive(
    const std::filesystem::path& archive_path, const std::filesystem::path& staging,
    const UnpackLimits& limits) {
    // Every later path is resolved from this descriptor, so the staging folder's own path is
    // looked up only once.
    util::UniqueFd root(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.valid())
        return std::unexpected("cannot open the staging folder: " + util::os_error_text(errno));

    std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
    // Only gzip and tar are enabled, so the library does not try its other formats on the input.
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_filename(a.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
        return std::unexpected(
            fmt::format("the update archive cannot be read: {}", archive_error_string(a.get())));
    }

    std::vector<UnpackedEntry> entries;
    std::uint64_t total_bytes = 0;
    while (true) {
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        // A warning on a header still gives a usable entry, so it is let through here.
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
            return std::unexpected(
                fmt::format("the update archive is damaged: {}", archive_error_string(a.get())));
        // `entries` also holds the parent folders that `open_parent` made, so these count towards
        // the limit too.
        if (entries.size() >= limits.max_entries)
            return std::unexpected("the update archive has too many entries");

        const char* raw_path = archive_entry_pathname(entry);
        if (!raw_path) return std::unexpected("the update archive has an entry without a name");
        auto parts = split_entry_path(raw_path);
        if (!parts) return std::unexpected(parts.error());
        if (parts->empty()) continue;  // "./": the staging folder itself
        std::string path = join(*parts);

        // Checked ahead of the type, because a hard link can be presented as a regular file.
        if (archive_entry_hardlink(entry))
            return std::unexpected(fmt::format("the update archive has a hard link: {}", path));
        // Refuses by the declared size before anything is created; `write_data` applies the same
        // limit to the data that really comes.
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
            static_cast<std::uint64_t>(archive_entry_size(entry)) > limits.max_entry_bytes)
            return std::unexpected(fmt::format("the update archive's entry {} is too large", path));

        auto parent = open_parent(root.get(), *parts, entries);
        if (!parent)
            return std::unexpected(fmt::format("the update archive's entry {} cannot be placed: {}",
                                               path, parent.error()));
        const char* name = parts->back().c_str();
        auto type = archive_entry_filetype(entry);
        if (type == AE_IFDIR) {
            // The folder may exist already: "a/b" arriving before "a/" makes a in `open_parent`.
            // That is accepted if it is a real folder and not a link to one, and a is then listed
            // twice.
            if (::mkdirat(parent->get(), name, 0755) != 0) {
                struct stat st {};
                if (errno != EEXIST ||
                    ::fstatat(parent->get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                    !S_ISDIR(st.st_mode))
                    return std::unexpected(
                        fmt::format("the update archive's folder {} cannot be made", path));
            }
            entries.push_back({path, EntryKind::Directory});
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !link_stays_inside(*parts, target))
                return std::unexpected(
                    fmt::format("the update archive has a link that leaves the update: {}", path));
            // Fails if the name is already taken, so a link does not replace an earlier entry.
            if (::symlinkat(target, parent->get(), name) != 0)
                return std::unexpected(
                    fmt::format("the update archive's link {} cannot be made: {}", path,
                                util::os_error_text(errno)));
            entries.push_back({path, EntryKind::Symlink});
        } else if (type == AE_IFREG) {
            // Drops set-id and sticky bits and write access for group and others, and gives the
            // owner read and write: 04777 becomes 0755, 0444 becomes 0644. The process's umask can
            // remove more.
            mode_t mode = (archive_entry_perm(entry) & 0755) | 0600;
            // O_EXCL makes a second entry with the same path fail instead of overwriting the
            // first.
            util::UniqueFd fd(::openat(parent->get(), name,
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
            if (!fd.valid())
                return std::unexpected(
                    fmt::format("the update archive's file {} cannot be made: {}", path,
                                util::os_error_text(errno)));
            std::uint64_t entry_bytes = 0;
            if (auto written =
                    write_data(a.get(), fd.get(), entry_bytes, total_bytes, limits, path);
                !written)
                return std::unexpected(written.error());
            // Sparse entries end with a hole that no data block covers.
            if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0)
                entry_bytes = std::max<std::uint64_t>(
                    entry_bytes, static_cast<std::uint64_t>(archive_entry_size(entry)));
            // Extends the file over a final hole: with 1000 bytes of data in an entry of declared
            // size 4096, `entry_bytes` rises to 4096 and the rest reads as zeros. It never cuts
            // off written data, since the larger value was taken.
            if (::ftruncate(fd.get(), static_cast<off_t>(entry_bytes)) != 0 ||
                ::fsync(fd.get()) != 0)
                return std::unexpected(util::os_error_text(errno));
            entries.push_back({path, EntryKind::File});
        } else {
            return std::unexpected(
                fmt::format("the update archive has a device or special file: {}", path));
        }
    }
    return entries;
}

}  // namespace updater
