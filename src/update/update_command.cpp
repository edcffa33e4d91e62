/*
 * Goes step by step from the configuration through the replaceability check, the manifest and the
 * version comparison to the download, and returns the first error it meets. Without --apply the
 * replaceability check is skipped and the run ends after the announcement, before any release is
 * downloaded.
 */
#include "update/update_command.hpp"

// `update`: compares the program with the published release and, with --apply, installs it.

#include <chrono>
#include <cstdio>
#include <string>

#include "cli/command_config.hpp"
#include "cli/console.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/running_executable.hpp"
#include "platform/version.hpp"
#include "update/install_location.hpp"
#include "update/release_install.hpp"
#include "update/release_manifest.hpp"
#include "update/release_version.hpp"

namespace vesk {

namespace {

constexpr std::chrono::milliseconds kManifestTimeLimit = std::chrono::seconds(8);
constexpr std::chrono::milliseconds kDownloadTimeLimit = std::chrono::seconds(120);

Result<ReleaseManifest> fetch_manifest(const std::string& location) {
    auto client = https_client(kManifestTimeLimit);
    if (!client) return fail(std::move(client.error()));
    HttpRequest request;
    request.url = location;
    request.fail_on_error_status = true;
    // The manifest names the digest the download is checked against; it must not be replaceable
    // on the way.
    request.https_only = true;
    auto response = client->send(request);
    if (!response) return fail(std::move(response.error()));
    return json::read<ReleaseManifest>(response->body);
}

void print_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Flushing makes the announcement visible before a long download starts.
    std::fflush(stdout);
}

}  // namespace

Status update_command(const Arguments& options) {
    auto loaded = require_config("Vesk is not configured yet.");
    if (!loaded) return fail(std::move(loaded.error()));
    // A copy that cannot be replaced is known before anything is fetched.
    const bool apply = has_switch(options, "--apply");
    std::filesystem::path executable;
    if (apply) {
        auto running = running_executable();
        if (!running) return fail(std::move(running.error()));
        executable = std::move(*running);
        if (auto replaceable = check_replaceable(executable, dpkg_database_from_environment());
            !replaceable)
            return replaceable;
    }
    const std::string location = manifest_location(loaded->second.update_manifest_url);
    // manifest_location() can pass a configured address through unchanged, so its scheme is
    // checked here, before a request is made.
    if (!location.starts_with("https://")) return fail("Update manifest must use HTTPS.");

    auto manifest = fetch_manifest(location);
    if (!manifest) return fail(std::move(manifest.error()));
    const std::string current(kVersion);
    // An equal or newer running version stops here, even with --apply: 1.3.0 is not replaced by a
    // published 1.2.9.
    if (parse_release_version(current) >= parse_release_version(manifest->version)) {
        log::success("Vesk is up to date (" + current + ")");
        return {};
    }

    std::string announcement = "Update available: " + current + " → " + manifest->version + "\n";
    if (manifest->notes) announcement += "  " + *manifest->notes + "\n";
    print_line(announcement);
    // The path in executable is filled in only with --apply, so the install below must stay behind
    // this return.
    if (!apply) {
        print_line("Run 'ostrel-vesk update --apply' to install it.\n");
        return {};
    }

    // This address comes from the manifest and not from the configuration, so it needs a check of
    // its own.
    if (!manifest->linux_url.starts_with("https://"))
        return fail("Update artifact must use HTTPS.");
    auto client = https_client(kDownloadTimeLimit);
    if (!client) return fail(std::move(client.error()));
    if (auto installed = install_release(*client, manifest->linux_url, manifest->sha256, executable,
                                         system_clock());
        !installed)
        return installed;
    // A running process keeps the old file it was started from after the rename, so the new
    // program takes effect only at the next start.
    log::success("Update installed. Restart the background service to activate it.");
    return {};
}

}  // namespace vesk
