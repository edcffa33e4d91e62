#include "service/unit_file.hpp"

#include <algorithm>

#include "config/paths.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace fs = std::filesystem;

namespace vesk {

namespace {

bool has_control_character(std::string_view text) {
    return std::ranges::any_of(text, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

// systemd reads C escapes and "%" specifiers inside quoted values too, so a literal backslash or
// percent sign in a path must be written doubled or the unit names a different file.
std::string escape_for_systemd(std::string_view text, char quote) {
    std::string escaped;
    for (char c : text) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '%')
            escaped += "%%";
        else if (c == quote)
            escaped += quote == '\'' ? "'\\''" : "\\\"";
        else
            escaped += c;
    }
    return escaped;
}

}  // namespace

fs::path unit_path() {
    return xdg_base("XDG_CONFIG_HOME", ".config") / "systemd" / "user" / kUnitName;
}

Result<std::string> unit_text(const fs::path& executable,
                              const std::optional<std::string>& config_override) {
    const std::string program = to_valid_utf8(executable.native());
    if (has_control_character(program))
        return fail(
            "The path of ostrel-vesk contains a control character, which a systemd unit "
            "cannot hold. Move the program to a plain path and try again.");
    std::string text =
        "[Unit]\n"
        "Description=Ostrel Vesk (headless Linux host)\n"
        "After=network-online.target\n"
        "Wants=network-online.target\n"
        "\n"
        "[Service]\n"
        "Type=simple\n";
    if (config_override) {
        const std::string value = to_valid_utf8(*config_override);
        if (has_control_character(value))
            return fail(
                "OSTREL_VESK_CONFIG contains a control character, which a systemd unit "
                "cannot hold.");
        text += "Environment=\"OSTREL_VESK_CONFIG=" + escape_for_systemd(value, '"') + "\"\n";
    }
    text += "ExecStart='" + escape_for_systemd(program, '\'') + "' run\n";
    text +=
        "Restart=on-failure\n"
        "RestartSec=5\n"
        "NoNewPrivileges=true\n"
        "PrivateTmp=true\n"
        "\n"
        "[Install]\n"
        "WantedBy=default.target\n";
    return text;
}

Status write_unit_file(const fs::path& path, std::string_view text) {
    fs::path temporary = path;
    temporary += ".tmp";
    return replace_atomically(path, text, 0644, temporary);
}

}  // namespace vesk
