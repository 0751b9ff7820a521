// A project folder built file by file inside a fresh temporary directory.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>

#include "project/project.h"
#include "support/files.h"

// Readable failure messages for the scripts record.
namespace project {
// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// ProjectScripts.
inline void PrintTo(const ProjectScripts& scripts, std::ostream* os) {
    *os << to_json(scripts).dump();
}
}  // namespace project

namespace project_testing {

// Owns its folder from construction to destruction. Copying is deleted because two owners would
// remove the same folder; the building methods return the object so that calls can be chained.
class ProjectDir {
  public:
    ProjectDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "orvel-project-XXXXXX").string();
        // mkdtemp writes the unique name over the X's in place, hence the mutable string that is
        // copied to root_ afterwards.
        if (!::mkdtemp(pattern.data())) std::abort();
        root_ = pattern;
    }
    ~ProjectDir() {
        std::error_code ec;
        // A test may have taken all rights from the root, and remove_all could not list it then.
        // Errors go to `ec` because a destructor must not throw.
        std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(root_, ec);
    }
    ProjectDir(const ProjectDir&) = delete;
    ProjectDir& operator=(const ProjectDir&) = delete;

    const std::filesystem::path& path() const { return root_; }
    std::string str() const { return root_.string(); }

    ProjectDir& file(const std::string& name, std::string_view text = "") {
        testing_support::write_text(root_ / name, text);
        return *this;
    }
    ProjectDir& files(std::initializer_list<std::pair<std::string, std::string_view>> entries) {
        for (const auto& [name, text] : entries) file(name, text);
        return *this;
    }
    ProjectDir& dir(const std::string& name) {
        std::filesystem::create_directories(root_ / name);
        return *this;
    }
    // The parent folders are made first, since create_symlink creates the link alone.
    ProjectDir& link(const std::string& name, const std::filesystem::path& target) {
        std::filesystem::create_directories((root_ / name).parent_path());
        std::filesystem::create_symlink(target, root_ / name);
        return *this;
    }
    ProjectDir& package_json(std::string_view text) { return file("package.json", text); }

  private:
    std::filesystem::path root_;
};

}  // namespace project_testing
