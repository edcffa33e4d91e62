/*
 * Compares generated systemd unit text character by character with a template, so any change to a
 * directive, its order or its quoting shows up. Paths that cannot be written into a unit must come
 * back as errors, and those are checked by message. The remaining tests cover where the unit goes,
 * as derived from the environment, and how an existing unit file is replaced on disk.
 */
#include "service/unit_file.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/storage_fixture.hpp"

namespace vesk {
namespace {

// Both arguments bring their own newline, so an empty `environment_line` adds nothing, not even a
// blank line.
std::string expected_unit(const std::string& environment_line, const std::string& exec_start) {
    return "[Unit]\n"
           "Description=Ostrel Vesk (headless Linux host)\n"
           "After=network-online.target\n"
           "Wants=network-online.target\n"
           "\n"
           "[Service]\n"
           "Type=simple\n" +
           environment_line + exec_start +
           "Restart=on-failure\n"
           "RestartSec=5\n"
           "NoNewPrivileges=true\n"
           "PrivateTmp=true\n"
           "\n"
           "[Install]\n"
           "WantedBy=default.target\n";
}

TEST(UnitText, PlainPathWithoutConfigurationOverride) {
    auto text = unit_text("/opt/vesk/ostrel-vesk", std::nullopt);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, expected_unit("", "ExecStart='/opt/vesk/ostrel-vesk' run\n"));
}

// A raw path and the complete line expected for it, final newline included.
struct EscapeCase {
    std::string executable;
    std::string exec_start;
};

class ExecStartEscaping : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(ExecStartEscaping, WritesThePathSoSystemdReadsItBack) {
    auto text = unit_text(GetParam().executable, std::nullopt);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, expected_unit("", GetParam().exec_start));
}

// systemd expands `%` specifiers, so each percent sign is doubled: `100%` becomes `100%%`. Inside
// single quotes, spaces and double quotes stand as they are. The byte 0xFF is not valid UTF-8 and
// becomes U+FFFD, written EF BF BD.
INSTANTIATE_TEST_SUITE_P(
    Paths, ExecStartEscaping,
    ::testing::Values(
        EscapeCase{"/srv/my apps/ostrel-vesk", "ExecStart='/srv/my apps/ostrel-vesk' run\n"},
        EscapeCase{"/srv/%h/100%/ostrel-vesk", "ExecStart='/srv/%%h/100%%/ostrel-vesk' run\n"},
        EscapeCase{"/srv/\"q\"/ostrel-vesk", "ExecStart='/srv/\"q\"/ostrel-vesk' run\n"},
        EscapeCase{"/srv/\xff/ostrel-vesk", "ExecStart='/srv/\xef\xbf\xbd/ostrel-vesk' run\n"}));

TEST(UnitText, ConfigurationOverrideIsQuotedAndEscaped) {
    auto text = unit_text("/usr/bin/ostrel-vesk", std::string("/etc/my \"vesk\"\\%i.json"));
    ASSERT_TRUE(text) << text.error();
    // Without the C++ escapes, the input `my "vesk"\%i.json` comes out as `my \"vesk\"\\%%i.json`:
    // inside double quotes, quotes and backslashes each gain a backslash, and the percent sign is
    // doubled.
    EXPECT_EQ(*text,
              expected_unit("Environment=\"OSTREL_VESK_CONFIG=/etc/my \\\"vesk\\\"\\\\%%i.json\"\n",
                            "ExecStart='/usr/bin/ostrel-vesk' run\n"));
}

TEST(UnitText, ControlCharactersAreRefusedInBothPaths) {
    // A newline would end the directive, and the rest of the path would be read as a line of its
    // own. Tab and DEL are refused by the same rule.
    for (const char* bad :
         {"/srv/a\nExecStartPre=/bin/evil\n/ostrel-vesk", "/srv/tab\there", "/srv/\x7f"}) {
        auto from_program = unit_text(bad, std::nullopt);
        ASSERT_FALSE(from_program) << bad;
        EXPECT_NE(from_program.error().find("control character"), std::string::npos);
        auto from_override = unit_text("/usr/bin/ostrel-vesk", std::string(bad));
        ASSERT_FALSE(from_override) << bad;
        // The error names the variable, which tells the reader that the configuration path is at
        // fault and not the program path.
        EXPECT_NE(from_override.error().find("OSTREL_VESK_CONFIG"), std::string::npos);
    }
}

// systemd does not load a unit whose program path holds a single quote or a backslash, however
// they are escaped; in the configuration path, inside double quotes, both are fine.
TEST(UnitText, QuoteOrBackslashInTheProgramPathIsRefused) {
    // The second path holds a backslash followed by the letter t, not a tab, so it gets past the
    // control character check.
    for (const char* bad : {"/home/o'neil/ostrel-vesk", "/srv/a\\tb/ostrel-vesk", "/srv/\\"}) {
        auto text = unit_text(bad, std::nullopt);
        ASSERT_FALSE(text) << bad;
        EXPECT_EQ(text.error(),
                  "The path of ostrel-vesk contains a single quote or a backslash, which a systemd "
                  "unit cannot hold. Move the program to a plain path and try again.");
        EXPECT_TRUE(unit_text("/usr/bin/ostrel-vesk", std::string(bad))) << bad;
    }
}

TEST(UnitPath, FollowsTheConfigurationBase) {
    ::setenv("XDG_CONFIG_HOME", "/x/config", 1);
    ::setenv("HOME", "/x/home", 1);
    // The variables are removed one at a time to reach each fallback: first XDG_CONFIG_HOME, then
    // `.config` under HOME, and last the current directory. The path is worked out anew on each
    // call.
    EXPECT_EQ(unit_path(), "/x/config/systemd/user/ostrel-vesk.service");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(unit_path(), "/x/home/.config/systemd/user/ostrel-vesk.service");
    ::unsetenv("HOME");
    EXPECT_EQ(unit_path(), "./.config/systemd/user/ostrel-vesk.service");
}

mode_t permissions(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Drops the file type but keeps the setuid, setgid and sticky bits, so comparing with 0644
    // rules those out too.
    return info.st_mode & 07777;
}

TEST(UnitFile, ReplacesTheUnitWholeWritableByItsOwnerOnly) {
    testing::TemporaryDirectory directory;
    const std::filesystem::path unit = directory.path() / "ostrel-vesk.service";
    // The old text is longer than the new one, so overwriting it in place without truncating would
    // leave a tail behind.
    testing::write_file(unit,
                        "[Unit]\nDescription=an older unit that is longer than the new one\n");
    // Starts from the widest mode, so a writer that kept the old file's permissions would fail the
    // check for 0644.
    std::filesystem::permissions(unit, std::filesystem::perms::all);

    // Even a umask that lets everybody write does not open the unit to others.
    const mode_t previous = ::umask(0);
    // The umask belongs to the whole process, so it is restored before the ASSERT below can leave
    // the test.
    auto written = write_unit_file(unit, "[Unit]\n");
    ::umask(previous);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(testing::read_file(unit), "[Unit]\n");
    EXPECT_EQ(permissions(unit), 0644u);
    EXPECT_FALSE(std::filesystem::exists(directory.path() / "ostrel-vesk.service.tmp"));
}

}  // namespace
}  // namespace vesk
