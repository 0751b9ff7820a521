// A fresh temporary HOME for one test: the configuration store, the cache-size file and every
// other file of the program land inside it, never in the real home directory.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "config/store.h"

namespace testing_support {

class TempHome {
  public:
    TempHome() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "orvel-home-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
        if (const char* old = std::getenv("HOME")) old_home_ = old;
        ::setenv("HOME", path_.c_str(), 1);
        config::reset_storage_consolidated_for_tests();
    }
    ~TempHome() {
        if (old_home_)
            ::setenv("HOME", old_home_->c_str(), 1);
        else
            ::unsetenv("HOME");
        config::reset_storage_consolidated_for_tests();
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::filesystem::path storage() const { return path_ / ".orvel-launcher"; }

  private:
    std::filesystem::path path_;
    std::optional<std::string> old_home_;
};

}  // namespace testing_support
