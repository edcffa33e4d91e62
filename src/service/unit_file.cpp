/*
 * Builds the text of the systemd user unit and writes it to disk. The program path and the
 * configuration override come from outside, so each is checked and escaped before it joins the
 * fixed lines. They are treated differently: the path is refused if it holds a quote that would
 * end its single quotes, while the override is escaped inside double quotes.
 */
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
        // Where plain char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a
        // control character.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

// systemd expands "%" specifiers everywhere in a unit, inside quotes too: a literal percent sign
// is written doubled.
std::string escape_specifiers(std::string_view text) {
    std::string escaped;
    for (char c : text) {
        escaped += c;
        if (c == '%') escaped += '%';
    }
    return escaped;
}

// Inside double quotes systemd also reads C escapes: a backslash and the quote itself are
// escaped with a backslash.
std::string double_quoted(std::string_view text) {
    std::string quoted = "\"";
    // The enclosing quotes are added outside the loop and so stay unescaped. For example, a"50%
    // becomes "a\"50%%".
    for (char c : escape_specifiers(text)) {
        if (c == '\\' || c == '"') quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

}  // namespace

fs::path unit_path() {
    return xdg_base("XDG_CONFIG_HOME", ".config") / "systemd" / "user" / kUnitName;
}

Result<std::string> unit_text(const fs::path& executable,
                              const std::optional<std::string>& config_override) {
    // The checks below run on the converted text, which is also what the unit receives.
    const std::string program = to_valid_utf8(executable.native());
    if (has_control_character(program))
        return fail(
            "The path of ostrel-vesk contains a control character, which a systemd unit "
            "cannot hold. Move the program to a plain path and try again.");
    // systemd does not load a unit whose program path holds either, however it is escaped.
    if (program.find_first_of("'\\") != std::string::npos)
        return fail(
            "The path of ostrel-vesk contains a single quote or a backslash, which a systemd unit "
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
        // The quotes enclose name and value together, so a value with spaces remains one
        // assignment.
        text += "Environment=" + double_quoted("OSTREL_VESK_CONFIG=" + value) + "\n";
    }
    // Single quotes keep a path with spaces in one piece. They need no escaping inside, since a
    // path holding one was refused above.
    text += "ExecStart='" + escape_specifiers(program) + "' run\n";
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
    // Appended to the file name, so the temporary file lies in the same directory and the rename
    // stays within one file system.
    temporary += ".tmp";
    return replace_atomically(path, text, 0644, temporary);
}

}  // namespace vesk
