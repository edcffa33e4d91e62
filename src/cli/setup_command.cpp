/*
 * Records a storage allocation, and optionally a data directory, name and port, in the
 * configuration file. Options are checked and questions asked first, with the answers gathered in
 * a SetupChoice; only then is the choice applied to a freshly read record inside
 * `update_config_file`, so a failed check writes nothing. A session token is required before the
 * questions and again under the lock.
 */
#include "cli/command_config.hpp"
#include "cli/commands.hpp"
#include "cli/prompts.hpp"
#include "cli/setup_summary.hpp"
#include "config/config_file.hpp"
#include "device/disk_space.hpp"
#include "platform/log.hpp"
#include "platform/numbers.hpp"
#include "platform/sizes.hpp"
#include "platform/text.hpp"

namespace vesk {

namespace {

// A bare number at the prompt means gibibytes.
std::string with_default_unit(std::string answer) {
    // "10" becomes "10g" and "1.5" becomes "1.5g", while "10GiB" contains letters and stays as
    // typed.
    if (!answer.empty() && answer.find_first_not_of("0123456789.") == std::string::npos)
        answer += "g";
    return answer;
}

// Repeats the question until the amount is above zero and within the free space, which is measured
// once at the start. Only a zero or too large amount is asked again: a failed read or text that
// does not parse as a size ends the command with that error.
Result<std::uint64_t> ask_allocation(const std::filesystem::path& data_dir) {
    const DiskSpace space = disk_space(data_dir);
    const std::string available = format_size(space.available_bytes);
    const std::string total = format_size(space.total_bytes);
    std::printf("\nStorage available: %s free of %s total.\n", available.c_str(), total.c_str());
    for (;;) {
        auto answer = prompt_line("How much should this Vesk allocate? (available " + available +
                                  " of " + total + "; e.g. 10g): ");
        if (!answer) return fail(std::move(answer.error()));
        auto bytes = parse_storage_size(with_default_unit(std::move(*answer)));
        if (!bytes) return bytes;
        if (*bytes == 0) {
            log::warning("Allocated storage must be greater than zero.");
        } else if (*bytes > space.available_bytes) {
            log::warning("That is more than the available " + available +
                         ". Choose a smaller amount.");
        } else {
            return bytes;
        }
    }
}

// The first `limit` Unicode characters of `text`.
std::string first_characters(std::string_view text, std::size_t limit) {
    std::size_t end = 0;
    for (std::size_t count = 0; end < text.size() && count < limit; ++count) {
        // Steps over one lead byte, then over the 10xxxxxx bytes that continue the same UTF-8
        // character, so the cut never splits one. For "né!" with a limit of 2, `end` goes to 1 and
        // then to 3, past both bytes of "é".
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) ++end;
    }
    return std::string(text.substr(0, end));
}

// The keys `setup` owns, as its options and the allocation chose them.
struct SetupChoice {
    // An empty optional means the option was not given; `apply_to` then leaves that key as the
    // file has it.
    std::optional<std::filesystem::path> data_dir;
    std::optional<std::string> device_name;
    std::optional<std::uint16_t> port;
    std::uint64_t allocation = 0;

    // The coordinator splits the total later; until then all of it is private.
    void apply_to(Config& config) const {
        if (data_dir) config.data_dir = *data_dir;
        if (device_name) config.device_name = *device_name;
        if (port) config.port = *port;
        // The three quotas change together because `storage_configured` requires the halves to add
        // up to the total.
        config.quota_bytes = allocation;
        config.public_quota_bytes = 0;
        config.private_quota_bytes = allocation;
    }
};

constexpr std::string_view kLoginFirst = "Run 'ostrel-vesk login' before setup.";

}  // namespace

Status setup_command(const Arguments& options) {
    auto loaded = load_command_config();
    if (!loaded) return fail(std::move(loaded.error()));
    if (!loaded->config || !loaded->config->token) return fail(std::string(kLoginFirst));

    SetupChoice choice;
    if (auto data_dir = option_value(options, "--data-dir")) choice.data_dir = *data_dir;
    // Free space is measured where the data will live: the directory given now, or else the saved
    // one.
    const std::filesystem::path data_dir = choice.data_dir.value_or(loaded->config->data_dir);
    if (option_value(options, "--public") || option_value(options, "--private"))
        return fail(
            "Public/private allocation is managed by the Ostrel client. Use only --quota on Vesk.");

    std::optional<std::uint64_t> requested;
    if (auto quota = option_value(options, "--quota")) {
        // Unlike an answer at the prompt, this text gets no default unit before it is parsed.
        auto bytes = parse_storage_size(*quota);
        if (!bytes) return fail(std::move(bytes.error()));
        requested = *bytes;
    }
    if (requested) {
        choice.allocation = *requested;
    } else {
        auto asked = ask_allocation(data_dir);
        if (!asked) return fail(std::move(asked.error()));
        choice.allocation = *asked;
    }

    // Measured afresh: a `--quota` value has not been compared with the disk yet, and space may
    // have shrunk while the prompt waited.
    const std::uint64_t available = disk_space(data_dir).available_bytes;
    if (choice.allocation == 0 || choice.allocation > available)
        return fail("Requested quota is larger than available disk space (" +
                    std::to_string(available) + " bytes).");

    // Trimming comes before the cut, so leading spaces do not use up the character limit.
    if (auto name = option_value(options, "--name"))
        choice.device_name = first_characters(trim(*name), kMaxDeviceNameCharacters);
    if (auto port_text = option_value(options, "--port")) {
        auto port = parse_unsigned<std::uint16_t>(*port_text);
        // Zero fits the 16-bit type, so it needs a test of its own.
        if (!port || *port == 0) return fail("--port must be between 1 and 65535.");
        choice.port = *port;
    }

    // The file is read again under its lock: a running node or another command may have changed
    // it while this one asked its questions, and their keys stay as they now are.
    Config saved;
    auto updated = update_config_file(loaded->path, [&](std::optional<Config>& file) -> Status {
        // A sign-out during the questions shows up here as a missing token, and the failure leaves
        // the file alone.
        if (!file || !file->token) return fail(std::string(kLoginFirst));
        choice.apply_to(*file);
        // Copied after the merge, so the summary also shows keys that others changed in the
        // meantime.
        saved = *file;
        return {};
    });
    if (!updated) return updated;

    print_setup_summary(saved);
    log::success("Vesk configuration saved. Use 'ostrel-vesk run' or 'ostrel-vesk start'.");
    return {};
}

}  // namespace vesk
