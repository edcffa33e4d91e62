// `update` against nginx over HTTPS with a throwaway certificate, installing into a copy of the
// binary so that the real one stays as built.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "platform/text.hpp"
#include "support/config_file.hpp"
#include "support/file_contents.hpp"
#include "support/loopback.hpp"
#include "support/tls_file_server.hpp"
#include "support/vesk_process.hpp"
#include "update/release_install.hpp"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the `update` command as a child process and checks its exit code, its two output streams
// and the program file it may replace. The Update fixture starts an HTTPS file server, points the
// configuration at a manifest there and publishes a release; its tests then publish manifests and
// run the command, from a copy of the binary where a replacement is at stake. Refusals must leave
// that copy unchanged and alone in its folder, where a leftover temporary would show by name. The
// UnreplaceableCopy tests put a bare listening socket in the server's place and poll it to show
// that no connection was made. One test calls install_release in its own process, to pass a small
// size limit.
std::vector<std::string> names_in(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename());
    std::ranges::sort(names);
    return names;
}

// The digests in the manifests are taken from these bytes. The tests compare the installed file
// with them and never run it.
const std::string kRelease = "#!/bin/sh\necho 'the new release'\n";

// A copy of the binary with `mode` in a directory of its own, to be replaced by `update --apply`.
fs::path copy_binary(const TestHome& home, fs::perms mode) {
    const fs::path directory = home.root() / "bin";
    fs::create_directories(directory);
    const fs::path copy = directory / "ostrel-vesk";
    // Without options copy_file fails if the target exists, so a home can hold one such copy.
    fs::copy_file(VESK_BINARY, copy);
    // Setting the mode explicitly makes it exact, whatever the built binary has, so that a test
    // can compare it after the update.
    fs::permissions(copy, mode);
    return copy;
}

// Takes the program's path, so that the command can be started from the copy it is to replace, or
// through another program such as setpriv.
CommandResult run_program(const std::string& program, const std::vector<std::string>& arguments,
                          const std::map<std::string, std::string>& environment) {
    ChildProcess process(program, arguments, environment);
    const int status = process.wait(60s);
    return {status, process.collected_output(), process.collected_errors()};
}

class Update : public ::testing::Test {
  protected:
    void SetUp() override {
        try {
            // If the server cannot be set up, its exception becomes a skip. The skip also keeps
            // the test body from running, so the bodies can use `server_` without checking it.
            server_ = std::make_unique<TlsFileServer>();
        } catch (const std::exception& missing) {
            GTEST_SKIP() << missing.what();
        }
        // Makes the child processes accept the server's throwaway certificate; the variable
        // reaches them through the environment they are started with.
        home_.environment["SSL_CERT_FILE"] = server_->certificate().string();
        use_manifest(server_->https_url("vesk-linux.json"));
        server_->publish("release.bin", kRelease);
    }

    // Writes the whole configuration again, so a test can call this after SetUp and the later
    // location counts.
    void use_manifest(const std::string& location) {
        json::Json config = ready_config(home_, "http://127.0.0.1:9", free_port());
        config["updateManifestUrl"] = location;
        write_config_file(home_, config);
    }

    // The digest and the URL go into the manifest unchecked, which lets tests publish wrong ones.
    // Without notes the key is left out altogether instead of being written empty.
    void publish_manifest(const std::string& version, const std::string& url,
                          const std::string& digest, const std::string& notes = "") {
        json::Json manifest = {{"version", version}, {"linux_x86_64_url", url}, {"sha256", digest}};
        if (!notes.empty()) manifest["notes"] = notes;
        server_->publish("vesk-linux.json", manifest.dump());
    }

    // The mode is 0750, which a file newly created with the usual 0644 or 0755 would not have, so
    // a mode that was not carried over shows.
    fs::path installed_copy() {
        return copy_binary(home_,
                           fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }

    // Held by pointer because constructing the server can throw: SetUp can turn that into a skip,
    // which a plain member would not allow.
    std::unique_ptr<TlsFileServer> server_;
    TestHome home_;
};

TEST_F(Update, ReportsUpToDateOrTheAvailableRelease) {
    // The expected texts contain 0.2.6 as the version of the binary under test, so they have to
    // change together with that version.
    publish_manifest("0.2.6", server_->https_url("release.bin"), sha256_hex(kRelease));
    const CommandResult current = run_vesk(home_, {"update"});
    EXPECT_EQ(current.exit_code, 0) << current.err;
    EXPECT_EQ(current.out, "✓ Vesk is up to date (0.2.6)\n");

    // The minor version decides here, 3 against 2, so the pre-release suffix does not keep this
    // from being newer. Without --apply the command only reports, and exits with 0 in both cases.
    publish_manifest("0.3.0-beta.1", server_->https_url("release.bin"), sha256_hex(kRelease),
                     "Faster uploads.");
    const CommandResult available = run_vesk(home_, {"update"});
    EXPECT_EQ(available.exit_code, 0) << available.err;
    EXPECT_EQ(available.out,
              "Update available: 0.2.6 → 0.3.0-beta.1\n  Faster uploads.\n"
              "Run 'ostrel-vesk update --apply' to install it.\n");
    EXPECT_EQ(available.err, "");
}

TEST_F(Update, ApplyReplacesTheProgramKeepingItsMode) {
    // Through an HTTPS redirect, with the digest in capitals and padded.
    publish_manifest("1.0.0", server_->redirect_to_https("release.bin"),
                     "  " + ascii_upper(sha256_hex(kRelease)) + "\n");
    const fs::path copy = installed_copy();
    // The command replaces the file it is itself running from, which is why it starts from the
    // copy and not through run_vesk.
    const CommandResult applied = run_program(copy, {"update", "--apply"}, home_.environment);
    EXPECT_EQ(applied.exit_code, 0) << applied.err;
    EXPECT_EQ(applied.out,
              "Update available: 0.2.6 → 1.0.0\n"
              "✓ Update installed. Restart the background service to activate it.\n");
    EXPECT_EQ(applied.err, "");  // no progress line: standard error is not a terminal
    EXPECT_EQ(read_file(copy), kRelease);
    // The mask keeps the nine permission bits and drops the set-id and sticky bits from the
    // comparison.
    EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // A temporary file left beside the program would appear as a second name.
    EXPECT_EQ(names_in(copy.parent_path()), std::vector<std::string>{"ostrel-vesk"});
}

// The URL and the digest are functions because the server's address is known only after SetUp,
// while the parameters are made before any fixture exists. `error` is matched as a part of the
// message, so it can be as short as "404".
struct Refusal {
    const char* name;
    std::string (*artifact)(const TlsFileServer&);
    std::string (*digest)();
    const char* error;
};

class RefusedInstall : public Update, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedInstall, LeavesTheProgramAndNoTemporary) {
    publish_manifest("1.0.0", GetParam().artifact(*server_), GetParam().digest());
    const fs::path copy = installed_copy();
    // Size and time are read after the copy is made and before the command runs, so any later
    // difference comes from the command.
    const auto size = fs::file_size(copy);
    const auto modified = fs::last_write_time(copy);

    const CommandResult applied = run_program(copy, {"update", "--apply"}, home_.environment);
    EXPECT_EQ(applied.exit_code, 1);
    // The release is still announced: the manifest was accepted, and the refusal concerns the
    // artifact.
    EXPECT_EQ(applied.out, "Update available: 0.2.6 → 1.0.0\n");
    EXPECT_TRUE(applied.err.starts_with("✗ ")) << applied.err;
    EXPECT_NE(applied.err.find(GetParam().error), std::string::npos) << applied.err;
    EXPECT_EQ(fs::file_size(copy), size);
    EXPECT_EQ(fs::last_write_time(copy), modified);
    EXPECT_EQ(names_in(copy.parent_path()), std::vector<std::string>{"ostrel-vesk"});
}

// Each case spoils one thing. The redirect, plain HTTP and missing-file cases carry the right
// digest, so the digest cannot be the reason for the refusal. ShortDigest gives the first 32 of
// the 64 hex digits of the right digest, which a comparison of prefixes would accept.
INSTANTIATE_TEST_SUITE_P(
    Installs, RefusedInstall,
    ::testing::Values(
        Refusal{"DigestMismatch", [](const TlsFileServer& s) { return s.https_url("release.bin"); },
                [] { return sha256_hex("another release"); },
                "Downloaded update failed SHA-256 verification."},
        Refusal{"ShortDigest", [](const TlsFileServer& s) { return s.https_url("release.bin"); },
                [] { return sha256_hex(kRelease).substr(0, 32); },
                "Downloaded update failed SHA-256 verification."},
        Refusal{"RedirectToPlainHttp",
                [](const TlsFileServer& s) { return s.redirect_to_http("release.bin"); },
                [] { return sha256_hex(kRelease); },
                "refused to follow a redirect away from HTTPS"},
        Refusal{"PlainHttpArtifact",
                [](const TlsFileServer& s) { return s.http_url("release.bin"); },
                [] { return sha256_hex(kRelease); }, "Update artifact must use HTTPS."},
        Refusal{"Missing", [](const TlsFileServer& s) { return s.https_url("missing.bin"); },
                [] { return sha256_hex(kRelease); }, "404"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Update, ManifestRedirectedToPlainHttpIsRefused) {
    publish_manifest("1.0.0", server_->https_url("release.bin"), sha256_hex(kRelease));
    // The manifest published above is valid; only the way to it, from HTTPS to plain HTTP, is to
    // be refused.
    use_manifest(server_->redirect_to_http("vesk-linux.json"));
    const CommandResult checked = run_vesk(home_, {"update"});
    EXPECT_EQ(checked.exit_code, 1);
    // Nothing is announced, in contrast to a refused artifact, because no version was learned.
    EXPECT_EQ(checked.out, "");
    // The message names the address that was asked for first, not the one the redirect leads to.
    EXPECT_EQ(checked.err, "✗ error sending request for url (" +
                               server_->redirect_to_http("vesk-linux.json") +
                               "): refused to follow a redirect away from HTTPS\n");
}

TEST_F(Update, PlainHttpManifestIsRefusedBeforeAnyConnection) {
    // The socket listens but is never accepted from, so a connection by the command would stay in
    // its queue.
    const test::Listening listener = test::listen_loopback();
    use_manifest("http://127.0.0.1:" + std::to_string(listener.port) + "/vesk-linux.json");
    const CommandResult checked = run_vesk(home_, {"update", "--apply"});
    EXPECT_EQ(checked.exit_code, 1);
    EXPECT_EQ(checked.err, "✗ Update manifest must use HTTPS.\n");
    // A pending connection makes a listening socket readable. The command has already exited, so
    // the poll needs no waiting time: a result of 0 means that nothing was queued.
    pollfd pending{.fd = listener.socket.get(), .events = POLLIN, .revents = 0};
    EXPECT_EQ(::poll(&pending, 1, 0), 0) << "the command connected";
}

TEST_F(Update, ReleaseLargerThanTheBoundIsNotInstalled) {
    // The file is four times the limit of 1024 bytes passed below, and its digest is the right
    // one, so the size alone can be the reason for the refusal.
    server_->publish("large.bin", std::string(4096, 'x'));
    const fs::path directory = home_.root() / "bin";
    fs::create_directories(directory);
    const fs::path target = directory / "ostrel-vesk";
    std::ofstream(target) << "old program";
    ::setenv("SSL_CERT_FILE", server_->certificate().c_str(), 1);
    // This client runs in the test's own process, so it needs the certificate in that process's
    // environment and not in `home_.environment`.
    auto client = https_client(std::chrono::seconds(30));
    ASSERT_TRUE(client);
    auto installed =
        install_release(*client, server_->https_url("large.bin"),
                        sha256_hex(std::string(4096, 'x')), target, system_clock(), 1024);
    ::unsetenv("SSL_CERT_FILE");
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().find("larger than 1.0 KiB"), std::string::npos)
        << installed.error();
    // The old content must survive, and the listing below shows that the partial download did not
    // stay behind.
    EXPECT_EQ(read_file(target), "old program");
    EXPECT_EQ(names_in(directory), std::vector<std::string>{"ostrel-vesk"});
}

// A copy that may not be replaced is refused before the manifest is asked for: the manifest lies
// on a loopback port that keeps any connection pending, and the copy stays as it was.
class UnreplaceableCopy : public ::testing::Test {
  protected:
    void SetUp() override {
        json::Json config = ready_config(home_, "http://127.0.0.1:9", free_port());
        // The address uses HTTPS so that its scheme gives no reason to refuse it; what has to stop
        // the command is the state of the copy.
        config["updateManifestUrl"] =
            "https://127.0.0.1:" + std::to_string(listener_.port) + "/vesk-linux.json";
        write_config_file(home_, config);
        copy_ = copy_binary(home_, fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
        // Read once the copy is complete, as the reference for expect_refused.
        modified_ = fs::last_write_time(copy_);
    }

    void TearDown() override {
        // A folder made read-only must be writable again for the home to be removed.
        std::error_code ignored;
        // The error_code form does not throw, so a SetUp that ended before the copy was made
        // causes no second failure here.
        fs::permissions(copy_.parent_path(), fs::perms::owner_all, ignored);
    }

    // Standard output must be empty, without even the announcement of a release, because the
    // refusal comes before the manifest is fetched. Call this once the command has ended: the poll
    // does not wait for a late connection.
    void expect_refused(const CommandResult& applied, const std::string& message) {
        EXPECT_EQ(applied.exit_code, 1);
        EXPECT_EQ(applied.out, "");
        EXPECT_EQ(applied.err, "✗ " + message + "\n");
        EXPECT_EQ(fs::last_write_time(copy_), modified_);
        EXPECT_EQ(names_in(copy_.parent_path()), std::vector<std::string>{"ostrel-vesk"});
        pollfd pending{.fd = listener_.socket.get(), .events = POLLIN, .revents = 0};
        EXPECT_EQ(::poll(&pending, 1, 0), 0) << "the command connected";
    }

    TestHome home_;
    // Opened with the fixture, so SetUp can write its port into the configuration, and kept open
    // until the poll has looked at it.
    test::Listening listener_ = test::listen_loopback();
    fs::path copy_;
    fs::file_time_type modified_;
};

// Follows dpkg's layout: one path per line in info/<package>.list. The file's name supplies the
// package name that the expected message contains.
void write_file_list(const fs::path& admin_dir, const std::string& listed) {
    fs::create_directories(admin_dir / "info");
    std::ofstream(admin_dir / "info/ostrel-vesk.list") << "/.\n/usr\n" << listed << "\n";
}

// The writer is a function because the home and the copy get their paths only when a test runs.
struct PackageDatabase {
    const char* name;
    // Writes a package database under `home` that lists `copy`; returns the variables that lead
    // dpkg's tools to it.
    std::map<std::string, std::string> (*write)(const fs::path& home, const fs::path& copy);
};

class PackagedCopy : public UnreplaceableCopy,
                     public ::testing::WithParamInterface<PackageDatabase> {};

TEST_P(PackagedCopy, IsLeftToThePackageManager) {
    // The database has to exist, and the variables have to be in the environment, before the
    // command starts.
    for (const auto& [name, value] : GetParam().write(home_.root(), copy_))
        home_.environment[name] = value;
    expect_refused(run_program(copy_, {"update", "--apply"}, home_.environment),
                   "This copy of Vesk is managed by the package manager (" + copy_.string() +
                       " belongs to the package ostrel-vesk); update it through the package "
                       "manager instead.");
}

INSTANTIATE_TEST_SUITE_P(
    Databases, PackagedCopy,
    ::testing::Values(
        PackageDatabase{"InAnAdminDirectory",
                        [](const fs::path& home, const fs::path& copy) {
                            // Here the variable names the database folder directly, so the list
                            // holds the full path of the copy.
                            write_file_list(home / "dpkg", copy.string());
                            return std::map<std::string, std::string>{
                                {"DPKG_ADMINDIR", (home / "dpkg").string()}};
                        }},
        PackageDatabase{"UnderAnInstallationRoot",
                        [](const fs::path& home, const fs::path&) {
                            // Under an installation root the listed paths are relative to that
                            // root: /bin/ostrel-vesk stands for bin/ostrel-vesk in the home, which
                            // is where the copy lies. The database is then looked for in
                            // var/lib/dpkg below the same root.
                            write_file_list(home / "var/lib/dpkg", "/bin/ostrel-vesk");
                            return std::map<std::string, std::string>{{"DPKG_ROOT", home.string()}};
                        }}),
    [](const auto& info) { return std::string(info.param.name); });

// Gives everything under `root` to the unprivileged account `nobody`.
void hand_to_nobody(const fs::path& root) {
    constexpr uid_t kNobody = 65534;
    // The root is changed separately because the iterator yields only what lies below it. lchown
    // changes a symbolic link itself and not its target, which may lie outside the tree.
    ASSERT_EQ(::lchown(root.c_str(), kNobody, kNobody), 0);
    for (const auto& entry : fs::recursive_directory_iterator(root))
        ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
}

TEST_F(UnreplaceableCopy, InAFolderTheUserCannotWriteIsLeftAsItIs) {
    std::string program = copy_.string();
    std::vector<std::string> arguments = {"update", "--apply"};
    if (::geteuid() == 0) {
        // Mode bits do not stop root from writing, so the command runs as an ordinary user.
        const std::string setpriv = "/usr/bin/setpriv";
        if (!fs::exists(setpriv)) GTEST_SKIP() << "setpriv is needed to give up root's rights";
        // The command, no longer root, must still be able to use its home and the copy, so
        // ownership is handed over before it starts.
        ASSERT_NO_FATAL_FAILURE(hand_to_nobody(home_.root()));
        // The resulting command line is setpriv, its three options, the path of the copy, then
        // update --apply. `program` still holds the copy's path at this point, so it may be
        // reassigned only afterwards.
        arguments.insert(arguments.begin(),
                         {"--reuid=65534", "--regid=65534", "--clear-groups", program});
        program = setpriv;
    }
    const fs::path folder = copy_.parent_path();
    // Mode 0555 lets the copy be found and started but no entry be added or replaced. The copy
    // itself stays writable for its owner, so the refusal must come from the folder.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec);
    expect_refused(run_program(program, arguments, home_.environment),
                   "This copy of Vesk cannot be replaced: " + folder.string() +
                       " is read-only (Permission denied).");
}

}  // namespace
}  // namespace vesk::testing
