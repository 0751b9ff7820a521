// A throw-away folder tree for fixtures: files, folders and symbolic links made in one line each,
// removed with everything inside when the test ends.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace registry_test {

class Tree {
  public:
    Tree() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "orvel-tree-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        // Canonical from the start, so expected paths compare equal to resolved ones.
        root_ = std::filesystem::canonical(pattern);
    }
    ~Tree() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    [[nodiscard]] const std::filesystem::path& root() const { return root_; }
    [[nodiscard]] std::filesystem::path operator/(std::string_view rel) const {
        return root_ / std::string(rel);
    }

    std::filesystem::path file(std::string_view rel, std::string_view text = "x") const {
        auto path = root_ / std::string(rel);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        return path;
    }

    std::filesystem::path dir(std::string_view rel) const {
        auto path = root_ / std::string(rel);
        std::filesystem::create_directories(path);
        return path;
    }

    // A link at `rel` pointing to `target` (taken as written).
    std::filesystem::path link(std::string_view rel, const std::filesystem::path& target) const {
        auto path = root_ / std::string(rel);
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::create_symlink(target, path);
        return path;
    }

    [[nodiscard]] std::string icon(std::string_view rel) const {
        return "file:" + (root_ / std::string(rel)).string();
    }

  private:
    std::filesystem::path root_;
};

}  // namespace registry_test
