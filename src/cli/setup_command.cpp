#include "cli/command_config.hpp"
#include "cli/commands.hpp"
#include "platform/log.hpp"
#include "cli/prompts.hpp"
#include "cli/setup_summary.hpp"
#include "cli/sizes.hpp"
#include "platform/disk_space.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"

namespace vesk {

namespace {

constexpr std::size_t kMaxDeviceNameCharacters = 80;

// A bare number at the prompt means gibibytes.
std::string with_default_unit(std::string answer) {
    if (!answer.empty() && answer.find_first_not_of("0123456789.") == std::string::npos) answer += "g";
    return answer;
}

Result<std::uint64_t> ask_allocation(const std::filesystem::path& data_dir) {
    const DiskSpace space = disk_space(data_dir);
    const std::string available = format_size(space.available_bytes);
    const std::string total = format_size(space.total_bytes);
    std::printf("\nStorage available: %s free of %s total.\n", available.c_str(), total.c_str());
    for (;;) {
        auto answer = prompt_line("How much should this Vesk allocate? (available " + available + " of " +
                                  total + "; e.g. 10g): ");
        if (!answer) return fail(std::move(answer.error()));
        auto bytes = parse_storage_size(with_default_unit(std::move(*answer)));
        if (!bytes) return bytes;
        if (*bytes == 0) {
            log::warning("Allocated storage must be greater than zero.");
        } else if (*bytes > space.available_bytes) {
            log::warning("That is more than the available " + available + ". Choose a smaller amount.");
        } else {
            return bytes;
        }
    }
}

// The first `limit` Unicode characters of `text`.
std::string first_characters(std::string_view text, std::size_t limit) {
    std::size_t end = 0;
    for (std::size_t count = 0; end < text.size() && count < limit; ++count) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) ++end;
    }
    return std::string(text.substr(0, end));
}

}  // namespace

Status setup_command(const Arguments& options) {
    auto loaded = load_command_config();
    if (!loaded) return fail(std::move(loaded.error()));
    Config config = loaded->config ? std::move(*loaded->config) : default_config();
    if (!config.token) return fail("Run 'ostrel-vesk login' before setup.");
    normalize_identity(config);

    if (auto data_dir = option_value(options, "--data-dir")) config.data_dir = *data_dir;
    if (option_value(options, "--public") || option_value(options, "--private"))
        return fail("Public/private allocation is managed by the Ostrel client. Use only --quota on Vesk.");

    std::optional<std::uint64_t> requested;
    if (auto quota = option_value(options, "--quota")) {
        auto bytes = parse_storage_size(*quota);
        if (!bytes) return fail(std::move(bytes.error()));
        requested = *bytes;
    }
    std::uint64_t allocation;
    if (requested) {
        allocation = *requested;
    } else {
        auto asked = ask_allocation(config.data_dir);
        if (!asked) return fail(std::move(asked.error()));
        allocation = *asked;
    }

    const std::uint64_t available = disk_space(config.data_dir).available_bytes;
    if (allocation == 0 || allocation > available)
        return fail("Requested quota is larger than available disk space (" + std::to_string(available) +
                    " bytes).");

    if (auto name = option_value(options, "--name"))
        config.device_name = first_characters(trim(*name), kMaxDeviceNameCharacters);
    if (auto port_text = option_value(options, "--port")) {
        auto port = parse_unsigned<std::uint16_t>(*port_text);
        if (!port || *port == 0) return fail("--port must be between 1 and 65535.");
        config.port = *port;
    }

    config.quota_bytes = allocation;
    config.public_quota_bytes = 0;
    config.private_quota_bytes = allocation;
    if (auto saved = save_config(loaded->path, config); !saved) return saved;

    print_setup_summary(config);
    log::success("Vesk configuration saved. Use 'ostrel-vesk run' or 'ostrel-vesk start'.");
    return {};
}

}  // namespace vesk
