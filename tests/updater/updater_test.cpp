// The self-updater end to end against a loopback HTTPS release server: a newer signed release
// installs; every hostile or broken one is refused and leaves the installation byte-identical.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <functional>

#include "updater/release_fixture.h"
#include "updater/updater.h"
#include "updater/version.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ArchiveEntry;
using testing_support::read_text;
using testing_support::snapshot;
using testing_support::write_text;

// Takes releases through the updater's whole path: publish() writes, signs and announces an
// archive on the shared server, check_and_install() runs the check and the install against a fresh
// prefix, and snapshots from before and after show whether the prefix changed. Publish describes
// how a release departs from a good one, so the refusal cases are rows in a table. Server and root
// folder last for the whole suite, while counter_ gives prefixes and releases names of their own.
// The tests at the end call the comment, endpoint, installation and version checks directly.
constexpr const char* kOldProgram = "#!/bin/sh\necho old\n";

// Left at its defaults, this is a well-formed 0.2.0 release signed with the key that settings()
// trusts. The cases use designated initialisers, which must follow the order of declaration, so
// moving a field breaks them.
struct Publish {
    std::string version = "0.2.0";
    std::string signer = "good";
    bool legacy = false;
    std::vector<ArchiveEntry> entries = {};  // empty: a well-formed release
    // Gets the .minisig file as lines without their newlines: l[1] is the signature in base64 and
    // l[2] the trusted comment. It runs after signing, so nothing signs its edits.
    std::function<void(std::vector<std::string>& signature_lines)> edit_signature = {};
    // Runs once the signature exists, so a change made here is not covered by it.
    std::function<void(const fs::path& archive)> after_signing = {};
    std::string url_prefix = {};           // "stall/", "truncated/", "trickle/"
    std::optional<std::string> feed = {};  // replaces the generated feed text
    // Changes just the key in the feed's "platforms"; the comment that is signed still names
    // updater::platform_key().
    std::string platform = updater::platform_key();
    // The trusted comment signed; none: the release script's "orvel-launcher {version} {platform}".
    std::optional<std::string> comment = {};
};

// The program prints its version, so running it shows which file is installed. The 32x32 icon
// replaces one that make_installation() writes and the 256x256 one is new, so one release covers
// both replacing and adding.
std::vector<ArchiveEntry> good_entries(const std::string& version) {
    return {
        {"bin", ArchiveEntry::Dir, "", "", 0755},
        {"bin/orvel-launcher", ArchiveEntry::File, "#!/bin/sh\necho new " + version + "\n", "",
         0755},
        {"share/icons/hicolor/32x32/apps/orvel-launcher.png", ArchiveEntry::File, "new-32", ""},
        {"share/icons/hicolor/256x256/apps/orvel-launcher.png", ArchiveEntry::File, "new-256", ""},
    };
}

// The other platform the feed could name: an archive built for it must not be installed here.
std::string other_platform() {
    return updater::platform_key() == "linux-aarch64" ? "linux-x86_64" : "linux-aarch64";
}

// A well-formed release big enough (a few KiB that do not compress) that a trickling server
// takes long to send it.
std::vector<ArchiveEntry> bulky_entries(const std::string& version) {
    std::string noise(4096, '\0');
    // The fixed seed gives the same bytes in each run. It must not be zero: xorshift would then
    // stay at zero, and the noise would compress to almost nothing.
    std::uint32_t x = 2463534242u;
    for (auto& c : noise) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    auto entries = good_entries(version);
    entries.push_back({"share/orvel-launcher/noise", ArchiveEntry::File, noise, ""});
    return entries;
}

// Certificates, keys and the server process are made once for the suite. Tests stay apart because
// each works on its own prefixes and release folders.
class UpdaterTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the final name into the string, so the string must be writable. The
        // folder is made with mode 0700, which the test that gives up root has to widen.
        std::string pattern = (fs::temp_directory_path() / "orvel-updater-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = new fs::path(pattern);
        server_ = new testing_support::ReleaseServer(*root_ / "server");
    }
    static void TearDownTestSuite() {
        // The server goes first, since it serves files from below the folder removed next. A
        // failed removal is ignored and does not fail the suite.
        delete server_;
        std::error_code ec;
        fs::remove_all(*root_, ec);
        delete root_;
    }

    // A fresh installation as the install step leaves it.
    updater::Installation make_installation() {
        auto prefix = *root_ / ("prefix-" + std::to_string(++counter_));
        write_text(prefix / "bin/orvel-launcher", kOldProgram);
        fs::permissions(prefix / "bin/orvel-launcher", fs::perms(0755));
        // good_entries() carries no desktop entry, so after an update this text must still be
        // here.
        write_text(prefix / updater::kDesktopEntry, "[Desktop Entry]\nName=Orvel Launcher\n");
        write_text(prefix / "share/icons/hicolor/32x32/apps/orvel-launcher.png", "old-32");
        auto found = updater::locate_installation(prefix / "bin/orvel-launcher");
        EXPECT_TRUE(found.has_value());
        // ASSERT_TRUE cannot be used in a function that returns a value, so a failed lookup is
        // recorded and an empty Installation goes back.
        return found.value_or(updater::Installation{});
    }

    // Writes, signs and announces one release; answers the feed's address.
    std::string publish(const Publish& p) {
        // The order matters: the archive is written and signed, the signature text is edited, the
        // archive is edited, and the feed comes last. The feed embeds the signature text, so an
        // edit made after it was built would not reach the updater.
        auto name = "r" + std::to_string(++counter_);
        auto dir = server_->www() / name;
        fs::create_directories(dir / "release");
        auto archive = dir / "update.tar.gz";
        testing_support::write_archive(archive,
                                       p.entries.empty() ? good_entries(p.version) : p.entries);
        std::vector<std::string> sign = {
            "minisign",
            "-S",
            "-s",
            server_->secret_key(p.signer).string(),
            "-m",
            archive.string(),
            "-x",
            archive.string() + ".minisig",
            "-t",
            p.comment.value_or("orvel-launcher " + p.version + " " + updater::platform_key())};
        // -l asks minisign for its legacy form, which signs the file itself instead of a hash of
        // it.
        if (p.legacy) sign.push_back("-l");
        testing_support::must_run(sign);
        auto sig_text = read_text(archive.string() + ".minisig");
        if (p.edit_signature) {
            std::vector<std::string> lines;
            std::size_t start = 0;
            // "a\nb\n" gives two lines and no empty third, as the loop ends once `start` reaches
            // the size. If the last newline is missing, `nl` is npos and substr cuts the oversized
            // count to what is left.
            while (start < sig_text.size()) {
                auto nl = sig_text.find('\n', start);
                lines.push_back(sig_text.substr(start, nl - start));
                start = nl == std::string::npos ? sig_text.size() : nl + 1;
            }
            p.edit_signature(lines);
            sig_text.clear();
            for (const auto& l : lines) sig_text += l + "\n";
        }
        if (p.after_signing) p.after_signing(archive);
        // The prefix goes into the archive's address alone, as in "stall/r7/update.tar.gz". The
        // feed's own address has none, so the check succeeds and the download is what meets the
        // odd server behaviour.
        util::Json feed = {{"version", p.version},
                           {"notes", "Faster starts."},
                           {"pub_date", "2026-12-01T10:00:00Z"},
                           {"platforms",
                            {{p.platform,
                              {{"url", server_->url(p.url_prefix + name + "/update.tar.gz")},
                               {"signature", testing_support::base64(sig_text)}}}}}};
        write_text(dir / "release/latest.json", p.feed ? *p.feed : feed.dump());
        return server_->url(name + "/release/latest.json");
    }

    // The test versions are chosen around 0.1.3 as the installed one: 0.2.0 is newer, 0.1.2 is
    // older. The trusted key stays "good" whichever key signed the release.
    updater::Settings settings(const std::string& feed_url) {
        updater::Settings s;
        s.endpoints = {feed_url};
        s.pubkey = server_->public_key_base64("good");
        s.current_version = *updater::parse_version("0.1.3");
        return s;
    }

    // Short limits keep the stalling cases quick. Tests that need other limits or no CA change
    // their own copy.
    updater::TransferOptions transfer() {
        updater::TransferOptions t;
        t.ca_file = server_->ca_file();
        t.stall_seconds = 2;
        t.connect_timeout_seconds = 10;
        t.feed_timeout_seconds = 30;
        return t;
    }

    // The page's two steps: a check, then download-and-install of what it found.
    [[nodiscard]] std::expected<bool, std::string> check_and_install(
        const std::string& feed_url, const updater::Installation& installation,
        const updater::DownloadProgress& progress = {},
        const std::optional<updater::TransferOptions>& options = std::nullopt) {
        // There are three outcomes: an error text from either step, false when nothing newer was
        // found, and true once installed. `found` is an expected that holds an optional, so both
        // layers are tested before **found reaches the release.
        auto s = settings(feed_url);
        auto t = options.value_or(transfer());
        auto found = updater::check_for_update(s, t);
        if (!found) return std::unexpected(found.error());
        if (!*found) return false;
        auto done = updater::download_and_install(**found, s, installation, t, progress);
        if (!done) return std::unexpected(done.error());
        return true;
    }

    // These are pointers so that the folder and server are made in SetUpTestSuite() and not during
    // static initialisation, where an exception would end the program before any test could report
    // it.
    static fs::path* root_;
    static testing_support::ReleaseServer* server_;
    static int counter_;
};

fs::path* UpdaterTest::root_ = nullptr;
testing_support::ReleaseServer* UpdaterTest::server_ = nullptr;
int UpdaterTest::counter_ = 0;

// Both signature forms must install. Each round has its own prefix, so the second cannot pass on
// files the first one wrote.
TEST_F(UpdaterTest, NewerSignedReleaseReplacesTheProgramAndReportsItsProgress) {
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
        auto installation = make_installation();
        auto feed = publish({.legacy = legacy});
        // The running program keeps its file open; the update must not write into it.
        util::UniqueFd running(::open(installation.executable.c_str(), O_RDONLY | O_CLOEXEC));

        // Stays empty if `started` is not called or is called without a length; the ASSERT below
        // rules out both.
        std::optional<std::uint64_t> announced;
        std::uint64_t received = 0;
        updater::DownloadProgress progress;
        progress.started = [&](std::optional<std::uint64_t> length) { announced = length; };
        progress.chunk = [&](std::size_t n) { received += n; };
        auto result = check_and_install(feed, installation, progress);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_TRUE(*result);

        // counter_ still holds the number publish() took for this release. Calling
        // make_installation() or publish() in between would make this path name the wrong folder.
        auto archive_size =
            fs::file_size(server_->www() / ("r" + std::to_string(counter_)) / "update.tar.gz");
        ASSERT_TRUE(announced.has_value());
        EXPECT_EQ(*announced, archive_size);
        EXPECT_EQ(received, archive_size);

        // A relaunch runs the path the program was started from: now the new program.
        auto relaunched = testing_support::run_tool({installation.executable.string()});
        EXPECT_TRUE(relaunched.ok);
        EXPECT_EQ(relaunched.out, "new 0.2.0\n");
        // An open descriptor stays with its file when the name is given to another one, so this
        // must still read the old program. New text here would mean that the file was overwritten
        // in place. One byte is held back so that the buffer ends in a NUL.
        char old[64] = {};
        ASSERT_GT(::pread(running.get(), old, sizeof old - 1, 0), 0);
        EXPECT_EQ(std::string(old), kOldProgram);

        auto after = snapshot(installation.prefix);
        EXPECT_EQ(
            read_text(installation.prefix / "share/icons/hicolor/32x32/apps/orvel-launcher.png"),
            "new-32");
        EXPECT_TRUE(after.contains("share/icons/hicolor/256x256/apps/orvel-launcher.png"));
        EXPECT_TRUE(after.contains(updater::kDesktopEntry));
        // The updater's working folders have names such as .orvel-launcher-update-Ab12Cd, and the
        // snapshot lists hidden names too, so one left behind shows here.
        for (const auto& [path, _] : after) {
            EXPECT_EQ(path.find(".orvel-"), std::string::npos) << "left behind: " << path;
        }
    }
}

TEST_F(UpdaterTest, NothingNewerMeansNoUpdate) {
    // Against the installed 0.1.3, "0.1.3-rc.1" is lower because a pre-release comes before its
    // release, and "v0.1.3" is equal because the "v" does not count. Finding nothing newer is a
    // success holding false, not an error.
    for (const char* version : {"0.1.3", "0.1.2", "0.1.3-rc.1", "v0.1.3"}) {
        SCOPED_TRACE(version);
        auto installation = make_installation();
        auto before = snapshot(installation.prefix);
        auto feed = publish({.version = version});
        auto result = check_and_install(feed, installation);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_FALSE(*result);
        EXPECT_EQ(snapshot(installation.prefix), before);
    }
    // Asked to install an equal version anyway (a stale check), the installer refuses too.
    auto installation = make_installation();
    auto before = snapshot(installation.prefix);
    updater::Release same{.version_text = "0.1.3",
                          .version = *updater::parse_version("0.1.3"),
                          .url = server_->url("none.tar.gz"),
                          .signature = "x"};
    auto s = settings("https://127.0.0.1:1/none");
    EXPECT_FALSE(updater::download_and_install(same, s, installation, transfer(), {}).has_value());
    EXPECT_EQ(snapshot(installation.prefix), before);
}

// Flips one character of a base64 line's decoded bytes at `index` and encodes it again.
void edit_signature_bytes(std::string& line, std::size_t index, const std::string& replacement) {
    // Overwrites as many decoded bytes as `replacement` has: index 2 with 8 characters changes
    // bytes 2 to 9 and keeps the length and the rest. In a minisign signature those bytes are the
    // key id, which follows the 2-byte algorithm.
    auto raw = testing_support::unbase64(line);
    raw.replace(index, replacement.size(), replacement);
    line = testing_support::base64(raw);
}

TEST_F(UpdaterTest, RefusedReleasesLeaveTheInstallationByteIdentical) {
    struct Case {
        const char* name;
        Publish publish;
        std::string error;  // a part of the refusal's text
    };
    // A minisign public key file is a comment line followed by 56 base64 characters. They decode
    // to 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key, so substr(2, 8) is
    // the id.
    const std::string good_key_id =
        testing_support::unbase64(
            testing_support::read_text(*root_ / "server/good.pub")
                .substr(testing_support::read_text(*root_ / "server/good.pub").find('\n') + 1, 56))
            .substr(2, 8);
    // `error` names the check that should refuse the release, so a refusal for some other reason
    // fails the case as well. Rows with their own entries still include bin/orvel-launcher, except
    // the one about its absence; otherwise the missing program could be the reason for the
    // refusal.
    std::vector<Case> cases = {
        {"tampered archive",
         {.after_signing =
              [](const fs::path& archive) {
                  auto bytes = read_text(archive);
                  // One flipped bit leaves the size and the published signature as they were, so
                  // only verifying the content can tell.
                  bytes[bytes.size() / 2] ^= 0x01;
                  write_text(archive, bytes);
              }},
         "signature does not match"},
        {"signed by another key", {.signer = "other"}, "another key"},
        {"another key's signature carrying our key id",
         {.signer = "other",
          .edit_signature =
              [good_key_id](std::vector<std::string>& l) {
                  // The signature is still the other key's, but it now claims our id. That gets it
                  // past the comparison of ids, and the signature itself has to fail.
                  edit_signature_bytes(l[1], 2, good_key_id);
              }},
         "signature does not match"},
        {"key id changed",
         {.edit_signature =
              [](std::vector<std::string>& l) { edit_signature_bytes(l[1], 2, "XXXXXXXX"); }},
         "another key"},
        {"trusted comment changed to name the announced version",
         {.edit_signature =
              [](std::vector<std::string>& l) {
                  // The comment was signed with 0.1.0, and this line makes it agree with the feed.
                  // minisign's second signature covers the trusted comment, so the edited line no
                  // longer verifies.
                  l[2] = "trusted comment: orvel-launcher 0.2.0 " + updater::platform_key();
              },
          .comment = "orvel-launcher 0.1.0 " + updater::platform_key()},
         "trusted comment does not match"},
        {"absolute path",
         {.entries = {{"bin/orvel-launcher", ArchiveEntry::File, "#!/bin/sh\n", "", 0755},
                      {"/tmp/orvel-updater-escape", ArchiveEntry::File, "x", ""}}},
         "absolute path"},
        {"dot-dot",
         {.entries = {{"bin/orvel-launcher", ArchiveEntry::File, "#!/bin/sh\n", "", 0755},
                      {"bin/../../escape", ArchiveEntry::File, "x", ""}}},
         ".."},
        {"link escaping the staging folder",
         {.entries = {{"bin/orvel-launcher", ArchiveEntry::File, "#!/bin/sh\n", "", 0755},
                      {"share/up", ArchiveEntry::Symlink, "", "../../.."}}},
         "link that leaves"},
        {"absolute link",
         {.entries = {{"bin/orvel-launcher", ArchiveEntry::File, "#!/bin/sh\n", "", 0755},
                      {"share/etc", ArchiveEntry::Symlink, "", "/etc"}}},
         "link that leaves"},
        {"write through an earlier link",
         {.entries = {{"bin/orvel-launcher", ArchiveEntry::File, "#!/bin/sh\n", "", 0755},
                      {"share/inner", ArchiveEntry::Symlink, "", "../bin"},
                      {"share/inner/orvel-launcher", ArchiveEntry::File, "evil", "", 0755}}},
         "cannot be placed"},
        {"device file",
         {.entries = {{"bin/orvel-launcher", ArchiveEntry::File, "#!/bin/sh\n", "", 0755},
                      {"share/null", ArchiveEntry::CharDevice}}},
         "device or special"},
        {"hard link",
         {.entries = {{"bin/orvel-launcher", ArchiveEntry::File, "#!/bin/sh\n", "", 0755},
                      {"share/passwd", ArchiveEntry::Hardlink, "", "/etc/passwd"}}},
         "hard link"},
        {"archive without the program",
         {.entries = {{"share/readme", ArchiveEntry::File, "x", ""}}},
         "does not contain the program"},
        {"a file where the installation has a folder (rolled back)",
         {.entries = {{"bin/orvel-launcher", ArchiveEntry::File, "#!/bin/sh\necho new\n", "", 0755},
                      {"share/applications", ArchiveEntry::File, "x", ""}}},
         "folder where the update has a file"},
        {"archive signed as an older version, announced as a newer one",
         {.comment = "orvel-launcher 0.1.0 " + updater::platform_key()},
         "signed as \"orvel-launcher 0.1.0"},
        {"archive signed for another platform",
         {.comment = "orvel-launcher 0.2.0 " + other_platform()},
         "not as \"orvel-launcher 0.2.0 " + updater::platform_key()},
        {"archive signed without naming its platform",
         {.comment = "orvel-launcher 0.2.0"},
         "signed as"},
        {"truncated download", {.url_prefix = "truncated/"}, "transfer failed"},
        {"stalling server", {.url_prefix = "stall/"}, "did not answer in time"},
        {"server trickling a few bytes at a time",
         {.entries = bulky_entries("0.2.0"), .url_prefix = "trickle/"},
         "did not answer in time"},
        {"feed that is not JSON", {.feed = "<html>maintenance</html>"}, "not valid JSON"},
        {"feed nested without end", {.feed = std::string(100000, '[')}, "nested too deeply"},
        {"feed without this platform", {.platform = "linux-nonesuch"}, "no entry for linux-"},
        {"archive that is not https",
         {.feed = R"({"version":"0.2.0","platforms":{")" + updater::platform_key() +
                  R"(":{"url":"http://127.0.0.1/x.tar.gz","signature":"x"}}})"},
         "not https"},
    };
    // A fresh prefix for each row keeps one case from affecting the next. A release that does
    // install stops the whole test, while a wrong error text or a changed file is recorded and the
    // loop goes on.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto installation = make_installation();
        auto before = snapshot(installation.prefix);
        auto result = check_and_install(publish(c.publish), installation);
        ASSERT_FALSE(result.has_value()) << "installed";
        EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
        EXPECT_EQ(snapshot(installation.prefix), before);
    }
    // The absolute-path entry would land here, outside the prefix and so outside its snapshot. A
    // file of this name left by anything else fails the test too.
    EXPECT_FALSE(fs::exists("/tmp/orvel-updater-escape"));
}

TEST_F(UpdaterTest, DownloadFastEnoughNeverToStallStillEndsAtItsBound) {
    auto installation = make_installation();
    auto before = snapshot(installation.prefix);
    auto t = transfer();
    t.low_speed_bytes_per_second = 1;  // the trickle passes this
    // With the speed floor at 1 byte per second the trickle does not count as a stall, so this
    // limit on the whole download is what has to end it. The archive is bulky so that sending it
    // takes longer than 3 seconds.
    t.download_timeout_seconds = 3;
    auto result =
        check_and_install(publish({.entries = bulky_entries("0.2.0"), .url_prefix = "trickle/"}),
                          installation, {}, t);
    ASSERT_FALSE(result.has_value()) << "installed";
    EXPECT_NE(result.error().find("did not answer in time"), std::string::npos) << result.error();
    EXPECT_EQ(snapshot(installation.prefix), before);
}

TEST_F(UpdaterTest, StartRemovesTheStagingFolderAnInterruptedUpdateLeft) {
    auto installation = make_installation();
    // A link of that name is no folder of ours: it stays, and its target is not entered.
    auto outside = *root_ / "outside-staging";
    write_text(outside / "keep", "x");
    fs::create_directory_symlink(outside, installation.prefix / ".orvel-launcher-update-link");
    // Taken with the link in place but before the leftover folder exists, so equality afterwards
    // means that the folder went and the link stayed.
    auto before = snapshot(installation.prefix);
    auto left = installation.prefix / ".orvel-launcher-update-Ab12Cd";
    write_text(left / "files/bin/orvel-launcher", "half");
    write_text(left / "update.tar.gz", "partial");

    updater::remove_leftover_staging(installation);
    EXPECT_EQ(snapshot(installation.prefix), before);
    // The snapshot does not follow links, so the link's target needs a check of its own.
    EXPECT_EQ(read_text(outside / "keep"), "x");
}

TEST_F(UpdaterTest, ServerOutsideTheTrustedAuthoritiesIsRefused) {
    // Without the test CA the system's store applies, which does not know it.
    auto feed = publish({});
    auto t = transfer();
    t.ca_file.reset();
    // The release is a good one, which leaves the certificate as the thing to refuse. The check
    // fails on fetching the feed, before an archive is asked for.
    auto found = updater::check_for_update(settings(feed), t);
    ASSERT_FALSE(found.has_value());
    EXPECT_NE(found.error().find("transfer failed"), std::string::npos) << found.error();
}

// Root writes every folder whatever its mode, so as root the update step runs in a child that
// has given root up for the unprivileged "nobody" account, which owns the installation as its
// user would: then `bin` at 0555 really is closed to the process, as it is to a user.
constexpr uid_t kNobody = 65534;

// lchown changes a link itself and not its target, so nothing outside `root` changes owner. A
// failed ASSERT ends just this function; the calling test goes on, already marked as failed.
void give_to(const fs::path& root, uid_t uid) {
    ASSERT_EQ(::lchown(root.c_str(), uid, uid), 0);
    for (const auto& entry : fs::recursive_directory_iterator(root))
        ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
}

// The outcome of `step` run in a child process as `uid` (group too, no supplementary groups):
// "installed", "nothing", "error: <text>", or "cannot drop root: <why>".
std::string run_as(uid_t uid, const std::function<std::expected<bool, std::string>()>& step) {
    // Giving up root cannot be undone, so it happens in a child, and the parent keeps the rights
    // it needs to restore modes and clean up. The outcome returns as text through the pipe. A
    // gtest failure recorded inside `step` would be lost with the child, so `step` must report
    // through its result.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "error: no pipe";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        // Groups go before the user id, because a process that has given up root may no longer
        // change its groups. setresuid sets the saved id as well, so root cannot be taken back.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
            ::setresuid(uid, uid, uid) != 0 || ::geteuid() != uid) {
            out = std::string("cannot drop root: ") + std::strerror(errno);
        } else {
            // An exception must not leave this block: it would unwind into the test runner, and
            // the child would carry on as a second copy of it.
            try {
                auto result = step();
                out = result ? (*result ? "installed" : "nothing") : "error: " + result.error();
            } catch (const std::exception& e) {
                out = std::string("error: ") + e.what();
            }
        }
        // write() may take just a part of the text, so the loop continues from `done`. The child
        // then leaves through _exit, which skips exit handlers and static destructors copied from
        // the parent.
        for (std::size_t done = 0; done < out.size();) {
            auto n = ::write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent's write end is closed before this, or read() would never see the end of the pipe.
    // Reading comes before waitpid() so that a long error text cannot block the child.
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    // A failed fork ends up here too: pid is -1, and the read above ended at once because no write
    // end was open.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return "error: the child did not finish";
    return out;
}

TEST_F(UpdaterTest, UnwritableInstallationFailsWithoutAskingForRights) {
    auto installation = make_installation();
    auto feed = publish({});
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
        give_to(installation.prefix, kNobody);
        // The child must reach the test CA; the folder holds nothing secret.
        fs::permissions(*root_, fs::perms(0755));
    }
    // Snapshots include modes, so this one is taken after the change of owner but before `bin` is
    // closed, and is compared once `bin` is back at 0755.
    auto before = snapshot(installation.prefix);
    fs::permissions(installation.prefix / "bin", fs::perms(0555));
    auto step = [&] { return check_and_install(feed, installation); };
    std::string outcome;
    if (as_root) {
        outcome = run_as(kNobody, step);
    } else {
        auto result = step();
        // Uses the same wording as run_as(), so both branches meet the same expectations below.
        outcome = result ? (*result ? "installed" : "nothing") : "error: " + result.error();
    }
    // Comes before the skip and the checks, so that no way out of the test leaves `bin` closed. An
    // ordinary user could not delete the files in it when the suite's folder is removed.
    fs::permissions(installation.prefix / "bin", fs::perms(0755));
    // Even root can be refused a change of ids, for instance in a container without that
    // capability.
    if (outcome.starts_with("cannot drop root"))
        GTEST_SKIP() << "running as root, and " << outcome
                     << "; root writes every folder, so nothing here is unwritable";
    EXPECT_TRUE(outcome.starts_with("error: the installation folder " +
                                    (installation.prefix / "bin").string() + " is not writable"))
        << outcome;
    EXPECT_EQ(snapshot(installation.prefix), before);
}

TEST_F(UpdaterTest, ReleaseScriptBuildsWhatTheUpdaterInstalls) {
    // The script writes into a folder below www() and is told the matching address, so the archive
    // is served where its feed says it is.
    auto out = server_->www() / "made";
    auto made =
        testing_support::run_tool({(fs::path(ORVEL_SOURCE_DIR) / "scripts/release").string(),
                                   ORVEL_BUILD_DIR, server_->secret_key("good").string(),
                                   server_->url("made"), out.string(), "Signed by the test."});
    ASSERT_TRUE(made.ok) << made.out;

    auto installation = make_installation();
    auto s = settings(server_->url("made/release/latest.json"));
    // Set low so that the version the build carries counts as newer, with no need to edit the test
    // at each release.
    s.current_version = *updater::parse_version("0.0.1");
    auto found = updater::check_for_update(s, transfer());
    ASSERT_TRUE(found.has_value()) << found.error();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->notes, "Signed by the test.");
    auto done = updater::download_and_install(**found, s, installation, transfer(), {});
    ASSERT_TRUE(done.has_value()) << done.error();
    // Compares with the program in the build folder, which shows that packing, signing, download
    // and unpacking kept each byte.
    EXPECT_EQ(read_text(installation.executable),
              read_text(fs::path(ORVEL_BUILD_DIR) / "orvel-launcher"));
    EXPECT_TRUE(
        fs::exists(installation.prefix / "share/icons/hicolor/256x256/apps/orvel-launcher.png"));
    // The installation's own desktop entry is kept: it names this prefix.
    EXPECT_EQ(read_text(installation.prefix / updater::kDesktopEntry),
              "[Desktop Entry]\nName=Orvel Launcher\n");
}

TEST(UpdaterTrustedComment, NamesTheAnnouncedVersionAndThisPlatform) {
    struct Case {
        std::string comment;
        std::string announced;
        bool accepted;
    };
    // Passed in as a fixed value, so the rows hold on whatever platform the tests run.
    const std::string here = "linux-x86_64";
    // The match is stricter than version precedence. A leading "v" is ignored on either side, but
    // 0.2.0+build.2 does not pass for 0.2.0+build.1, which compare_versions() would rank as equal.
    // A doubled space or an extra word is enough for a refusal.
    const Case cases[] = {
        {"orvel-launcher 0.2.0 linux-x86_64", "0.2.0", true},
        {"orvel-launcher 0.2.0 linux-x86_64", "v0.2.0", true},  // feeds may write a "v"
        {"orvel-launcher v0.2.0 linux-x86_64", "0.2.0", true},
        {"orvel-launcher 0.2.0-rc.1 linux-x86_64", "0.2.0-rc.1", true},
        {"orvel-launcher 0.1.0 linux-x86_64", "0.2.0", false},   // replayed under a newer version
        {"orvel-launcher 0.2.0 linux-aarch64", "0.2.0", false},  // built for another machine
        {"orvel-launcher 0.2.0", "0.2.0", false},                // no platform
        {"orvel-launcher 0.2.0-rc.1 linux-x86_64", "0.2.0", false},
        {"orvel-launcher 0.2.0+build.2 linux-x86_64", "0.2.0+build.1", false},
        {"orvel-launcher 0.2.0 linux-x86_64 extra", "0.2.0", false},
        {"orvel-launcher  0.2.0 linux-x86_64", "0.2.0", false},
        {"other-program 0.2.0 linux-x86_64", "0.2.0", false},
        {"timestamp:1765000000\tfile:update.tar.gz\thashed", "0.2.0", false},  // minisign's own
        {"", "0.2.0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment + " / " + c.announced);
        auto checked = updater::check_trusted_comment(c.comment, c.announced, here);
        EXPECT_EQ(checked.has_value(), c.accepted);
        // If a bad comment was accepted, the line above has already failed, and there would be no
        // error() to read.
        if (!c.accepted && !checked) {
            EXPECT_NE(checked.error().find("not as \"orvel-launcher "), std::string::npos)
                << checked.error();
        }
    }
}

TEST(UpdaterSettings, PlaceholderFeedQuietlyFindsNothing) {
    updater::Settings s;
    // The .invalid top-level domain is reserved and never resolves, so an attempted request would
    // come back as an error. Success with no release shows that the address was recognised
    // instead.
    s.endpoints = {"https://updates.kelvane.invalid/release/latest.json"};
    s.current_version = *updater::parse_version("0.1.3");
    auto found = updater::check_for_update(s, {});
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_FALSE(found->has_value());
    EXPECT_FALSE(
        updater::is_placeholder_endpoint("https://updates.example.com/release/latest.json"));
    // "invalid" at the front of a host name does not make a placeholder; a real feed there must
    // still be asked.
    EXPECT_FALSE(updater::is_placeholder_endpoint("https://invalid.example.com/x"));
}

TEST(UpdaterInstallation, OnlyAnInstalledProgramCountsAsAnInstallation) {
    // Each of these two paths misses something: the first program is not in a `bin` folder, and
    // the second is not orvel-launcher.
    EXPECT_FALSE(updater::locate_installation("/work/build-dev/orvel-launcher").has_value());
    EXPECT_FALSE(updater::locate_installation("/usr/bin/orvel-host").has_value());
    // bin/orvel-launcher without the desktop entry the install step writes
    EXPECT_FALSE(updater::locate_installation("/nonexistent/bin/orvel-launcher").has_value());
}

TEST(UpdaterVersions, PrecedenceFollowsSemanticVersioning) {
    // Each is lower than the next.
    const char* ordered[] = {"0.1.3-alpha",  "0.1.3-alpha.1", "0.1.3-alpha.beta", "0.1.3-beta",
                             "0.1.3-beta.2", "0.1.3-beta.11", "0.1.3-rc.1",       "0.1.3",
                             "0.1.4",        "0.2.0",         "0.10.0",           "1.0.0"};
    // Neighbours are compared both ways round. Numeric parts count as numbers: beta.2 comes before
    // beta.11 and 0.2.0 before 0.10.0, where comparing text would reverse both.
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        auto a = *updater::parse_version(ordered[i]);
        auto b = *updater::parse_version(ordered[i + 1]);
        EXPECT_TRUE(updater::compare_versions(a, b) < 0) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_TRUE(updater::compare_versions(b, a) > 0) << ordered[i + 1] << " > " << ordered[i];
    }
    // Build metadata has no part in precedence, so build.1 and build.2 rank as equal, with or
    // without the "v".
    EXPECT_TRUE(updater::compare_versions(*updater::parse_version("1.0.0+build.1"),
                                          *updater::parse_version("v1.0.0+build.2")) == 0);
    // All three numbers are required; a missing patch number is not read as zero.
    EXPECT_FALSE(updater::parse_version("1.0").has_value());
}

}  // namespace
