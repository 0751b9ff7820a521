// A release server for the updater's tests, made fresh in a temp folder: a test CA and a
// server certificate for 127.0.0.1 (openssl), two minisign key pairs (minisign -G), and a
// loopback HTTPS server that serves the folder. Archives are written with libarchive so that
// hostile entries (absolute paths, "..", device files) can be made at will.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/files.h"
#include "util/spawn.h"

namespace testing_support {

namespace fs = std::filesystem;

// Supplies what a test release needs: helper programs run as child processes, base64 text, gzip
// tar archives with freely chosen entries, a comparable picture of a folder tree, and an HTTPS
// server process. ReleaseServer's constructor works in a fixed order: folders, certificates, key
// pairs, then the server, whose port it reads from the child's output. After that, callers put
// files under www() and build their addresses with url(). Set-up steps that fail throw, so a
// half-made server is not handed to a test.
struct RunResult {
    bool ok = false;
    std::string out;
};

// `out` gets standard output first and the error stream after it, so a failed tool's message is in
// there too. argv must hold at least the program. A program that cannot be started throws, while
// one that exits with a failure is reported through `ok`.
inline RunResult run_tool(const std::vector<std::string>& argv,
                          const std::optional<fs::path>& cwd = std::nullopt) {
    util::SpawnOptions options;
    options.program = argv.front();
    options.args.assign(argv.begin() + 1, argv.end());
    options.cwd = cwd;
    options.out = util::Stdio::Pipe;
    options.err = util::Stdio::Pipe;
    auto child = util::spawn(options);
    if (!child) throw std::runtime_error("cannot start " + argv.front() + ": " + child.error());
    std::string out;
    char buf[4096];
    // Both pipes are small for these tools; read the error pipe after the output one.
    for (int fd : {child->out.get(), child->err.get()}) {
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    // The wait comes after both pipes have reached their end: waiting first could block forever on
    // a child stuck writing to a full pipe.
    auto status = child->wait();
    return {status && status->success(), out};
}

inline void must_run(const std::vector<std::string>& argv,
                     const std::optional<fs::path>& cwd = std::nullopt) {
    auto r = run_tool(argv, cwd);
    if (!r.ok) throw std::runtime_error(argv.front() + " failed: " + r.out);
}

// The length libsodium gives includes the terminating NUL: 3 bytes need a buffer of 5, and 4
// characters remain after the resize.
inline std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// Decoded data is shorter than its text, so text.size() bytes are enough and `len` gives the real
// length. No characters are set to be ignored, so a line break in `text` makes it throw: pass one
// line without its newline.
inline std::string unbase64(std::string_view text) {
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        throw std::runtime_error("bad base64");
    out.resize(len);
    return out;
}

// Paths and link targets go into the archive exactly as given. `data` is used for File entries
// alone, and `link` for Symlink and Hardlink.
struct ArchiveEntry {
    enum Kind { File, Dir, Symlink, CharDevice, Hardlink };
    std::string path;
    Kind kind = File;
    std::string data = {};
    std::string link = {};  // symlink target or hard link source
    int mode = 0644;
};

// Entries are written in the order given, which matters when a later path runs through an earlier
// link.
inline void write_archive(const fs::path& out, const std::vector<ArchiveEntry>& entries) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    if (archive_write_open_filename(a, out.c_str()) != ARCHIVE_OK)
        throw std::runtime_error("cannot write archive");
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
        switch (e.kind) {
            case ArchiveEntry::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                // The tar header carries the size ahead of the content, so it has to be known
                // before the header is written.
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
                break;
            case ArchiveEntry::Dir:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case ArchiveEntry::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.link.c_str());
                break;
            case ArchiveEntry::CharDevice:
                archive_entry_set_filetype(entry, AE_IFCHR);
                archive_entry_set_rdev(entry, makedev(1, 3));
                break;
            case ArchiveEntry::Hardlink:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.link.c_str());
                break;
        }
        archive_write_header(a, entry);
        if (e.kind == ArchiveEntry::File) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
}

// Everything under `root` (links not followed): kind, mode, and content or link target.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
    // Keyed by relative path, so two snapshots compare equal whatever order the iterator took. A
    // file of mode 0644 holding "x" becomes "33188:x", file type bits included. Owners and times
    // are left out, so a change in those alone does not show.
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        std::string value = std::to_string(st.st_mode) + ":";
        if (S_ISLNK(st.st_mode)) value += fs::read_symlink(it->path()).string();
        if (S_ISREG(st.st_mode)) value += read_text(it->path());
        out[fs::relative(it->path(), root).string()] = value;
    }
    return out;
}

// Owns the server process, so it must outlive the requests made to url(). The destructor ends and
// reaps the child but leaves the files in `dir` to the caller.
class ReleaseServer {
  public:
    explicit ReleaseServer(const fs::path& dir) : dir_(dir) {
        fs::create_directories(www());
        make_ca();
        make_key("good");
        make_key("other");
        util::SpawnOptions options;
        options.program = "python3";
        options.args = {(fs::path(ORVEL_SOURCE_DIR) / "tests/updater/https_server.py").string(),
                        www().string(), (dir_ / "server.pem").string(),
                        (dir_ / "server.key").string()};
        options.out = util::Stdio::Pipe;
        auto child = util::spawn(options);
        if (!child) throw std::runtime_error("cannot start the HTTPS server: " + child.error());
        server_ = std::move(*child);
        // The first line the server prints is taken as its port. Reading blocks until that line is
        // there; if the child exits without printing, the line is empty and std::stoi throws.
        std::string line;
        char c;
        while (::read(server_.out.get(), &c, 1) == 1 && c != '\n') line += c;
        port_ = std::stoi(line);
    }
    ~ReleaseServer() {
        server_.kill(SIGKILL);
        (void)server_.wait();
    }

    fs::path www() const { return dir_ / "www"; }
    fs::path ca_file() const { return dir_ / "ca.pem"; }
    // These files share `dir` with ca.key and server.key, so a signing key must not be named "ca"
    // or "server".
    fs::path secret_key(const std::string& name) const { return dir_ / (name + ".key"); }
    // Encodes the whole .pub file, its comment line included, not just the key line.
    std::string public_key_base64(const std::string& name) const {
        return base64(read_text(dir_ / (name + ".pub")));
    }
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + "/" + path;
    }

  private:
    // The order is fixed: the last openssl call signs the server's request with the CA key, so it
    // needs the files of both earlier calls.
    void make_ca() {
        auto d = dir_.string();
        must_run({"openssl",
                  "req",
                  "-x509",
                  "-newkey",
                  "ec",
                  "-pkeyopt",
                  "ec_paramgen_curve:prime256v1",
                  "-nodes",
                  "-keyout",
                  d + "/ca.key",
                  "-out",
                  d + "/ca.pem",
                  "-days",
                  "2",
                  "-subj",
                  "/CN=Orvel test CA",
                  "-addext",
                  "basicConstraints=critical,CA:TRUE",
                  "-addext",
                  "keyUsage=critical,keyCertSign"});
        must_run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj",
                  "/CN=127.0.0.1"});
        // Clients connect by address, so the certificate names it as an IP entry; a DNS entry
        // would not match an address.
        write_text(dir_ / "server.ext", "subjectAltName=IP:127.0.0.1\n");
        must_run({"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem",
                  "-CAkey", d + "/ca.key", "-CAcreateserial", "-out", d + "/server.pem", "-days",
                  "2", "-extfile", d + "/server.ext"});
    }
    // -W makes a secret key without a password, so that later signing runs without a prompt.
    void make_key(const std::string& name) {
        must_run({"minisign", "-G", "-W", "-f", "-p", (dir_ / (name + ".pub")).string(), "-s",
                  secret_key(name).string()});
    }

    fs::path dir_;
    util::Child server_;
    int port_ = 0;
};

}  // namespace testing_support
