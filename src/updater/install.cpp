/*
 * Finds the installation the running program belongs to and swaps an unpacked update into it. The
 * pieces fit in this order: locate_installation, check_writable, make_staging, then replace_files
 * on the filled staging folder, and remove_staging at the end. replace_files puts entries in place
 * one at a time by rename and lists each file as a Moved step; an error runs that list backwards,
 * and success deletes the backups.
 */
#include "updater/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <system_error>

#include "util/fs.h"

namespace updater {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBackupSuffix = ".orvel-old";
constexpr std::string_view kStagingPrefix = ".orvel-launcher-update-";

// One placed file and how to undo it: with a backup the old file is renamed back, without one the
// target was new and is deleted.
struct Moved {
    fs::path target;
    std::optional<fs::path> backup;
};

// lstat looks at the link itself, so a dangling link counts as existing and gets a backup like a
// file.
bool exists_no_follow(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void roll_back(const std::vector<Moved>& moved) {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        if (it->backup) {
            ::rename(it->backup->c_str(), it->target.c_str());
        } else {
            ::unlink(it->target.c_str());
        }
    }
}

}  // namespace

// Reads the link once and keeps the result; a failed read gives an empty path, which
// locate_installation turns down.
const fs::path& running_executable() {
    static const fs::path path = [] {
        std::error_code ec;
        auto p = fs::read_symlink("/proc/self/exe", ec);
        return ec ? fs::path() : p;
    }();
    return path;
}

namespace {
// Read before main() runs, so that no update can have replaced the file yet.
[[maybe_unused]] const fs::path& recorded_at_start = running_executable();
}  // namespace

// For /opt/demo/bin/orvel-launcher the prefix is /opt/demo, accepted when the desktop entry is a
// regular file below it.
std::optional<Installation> locate_installation(const fs::path& executable) {
    if (executable.empty() || executable.filename() != kProgramName) return std::nullopt;
    auto bin = executable.parent_path();
    if (bin.filename() != "bin") return std::nullopt;
    auto prefix = bin.parent_path();
    std::error_code ec;
    if (!fs::is_regular_file(prefix / kDesktopEntry, ec)) return std::nullopt;
    return Installation{prefix, executable};
}

std::expected<void, std::string> check_writable(const Installation& installation) {
    // A rename needs write and search rights on the folder, not on the file replaced; the prefix
    // takes the staging folder, and bin the program.
    for (const auto& folder : {installation.prefix, installation.executable.parent_path()}) {
        if (::access(folder.c_str(), W_OK | X_OK) != 0)
            return std::unexpected(fmt::format("the installation folder {} is not writable: {}",
                                               folder.string(), util::os_error_text(errno)));
    }
    return {};
}

std::expected<fs::path, std::string> make_staging(const Installation& installation) {
    // mkdtemp overwrites the six X in place, so after the call pattern holds the real folder name.
    std::string pattern = (installation.prefix / kStagingPrefix).string() + "XXXXXX";
    if (!::mkdtemp(pattern.data()))
        return std::unexpected("cannot make the staging folder: " + util::os_error_text(errno));
    return fs::path(pattern);
}

void remove_staging(const fs::path& staging) {
    std::error_code ec;
    fs::remove_all(staging, ec);  // remove_all does not follow links
}

void remove_leftover_staging(const Installation& installation) {
    // Gathered first and deleted afterwards, so the folder is not changed while it is being
    // walked.
    std::vector<fs::path> leftovers;
    std::error_code ec;
    for (fs::directory_iterator it(installation.prefix, ec), end; !ec && it != end;
         it.increment(ec)) {
        // Only folders of our own making: a link of that name is not followed into.
        std::error_code kind;
        if (it->path().filename().string().starts_with(kStagingPrefix) && !it->is_symlink(kind) &&
            it->is_directory(kind))
            leftovers.push_back(it->path());
    }
    for (const auto& staging : leftovers) remove_staging(staging);
}

std::expected<void, std::string> replace_files(const Installation& installation,
                                               const fs::path& staging,
                                               const std::vector<UnpackedEntry>& entries) {
    // Both checks on the program come before the first rename, so a failure here leaves nothing to
    // undo.
    const fs::path program_rel = fs::path("bin") / kProgramName;
    bool has_program = false;
    for (const auto& e : entries) {
        if (e.kind == EntryKind::File && fs::path(e.path) == program_rel) has_program = true;
    }
    if (!has_program) return std::unexpected("the update does not contain the program");
    if (::access((staging / program_rel).c_str(), X_OK) != 0)
        return std::unexpected("the update's program is not executable");

    std::vector<Moved> moved;
    std::vector<fs::path> made_folders;
    // Files are undone before folders, since rmdir takes only empty ones; the newest folder goes
    // first, so share/icons before share.
    auto fail = [&](std::string text) -> std::expected<void, std::string> {
        roll_back(moved);
        for (auto it = made_folders.rbegin(); it != made_folders.rend(); ++it) ::rmdir(it->c_str());
        return std::unexpected(std::move(text));
    };

    for (const auto& e : entries) {
        fs::path target = installation.prefix / e.path;
        fs::path source = staging / e.path;
        if (e.kind == EntryKind::Directory) {
            struct stat st {};
            // stat follows links, so a link to a folder serves as that folder. A folder that
            // already exists is not recorded, and a rollback leaves it.
            if (::stat(target.c_str(), &st) == 0) {
                if (!S_ISDIR(st.st_mode))
                    return fail(
                        fmt::format("{} is in the way of a folder of the update", target.string()));
                continue;
            }
            if (::mkdir(target.c_str(), 0755) != 0)
                return fail(
                    fmt::format("cannot make {}: {}", target.string(), util::os_error_text(errno)));
            made_folders.push_back(target);
            continue;
        }
        // A folder must come before its files in entries unless the installation already has it;
        // none is made here for a file.
        struct stat st {};
        if (::stat(target.parent_path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return fail(fmt::format("the folder of {} is missing", target.string()));
        Moved step{target, std::nullopt};
        if (exists_no_follow(target)) {
            struct stat old {};
            if (::lstat(target.c_str(), &old) == 0 && S_ISDIR(old.st_mode))
                return fail(
                    fmt::format("{} is a folder where the update has a file", target.string()));
            fs::path backup = target;
            backup += kBackupSuffix;
            ::unlink(backup.c_str());
            // A second name keeps the old file while the new one takes its place in one rename.
            if (::link(target.c_str(), backup.c_str()) != 0 &&
                ::rename(target.c_str(), backup.c_str()) != 0) {
                return fail(fmt::format("cannot keep the old {}: {}", target.string(),
                                        util::os_error_text(errno)));
            }
            step.backup = backup;
        }
        if (::rename(source.c_str(), target.c_str()) != 0) {
            // Saved at once, because the push_back below may allocate and change errno.
            int err = errno;
            // If the old file was moved rather than linked, its name is now vacant; the step must
            // be listed for roll_back to return it.
            if (step.backup) moved.push_back(step);
            return fail(fmt::format("cannot put {} in place: {}", target.string(),
                                    util::os_error_text(err)));
        }
        moved.push_back(step);
    }
    // From here the update stands: a backup that cannot be deleted stays behind, and no error is
    // reported.
    for (const auto& step : moved) {
        if (step.backup) ::unlink(step.backup->c_str());
    }
    return {};
}

}  // namespace updater
