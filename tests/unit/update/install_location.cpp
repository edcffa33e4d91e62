/*
 * Checks how the dpkg package that owns a program is found from the file lists in a package
 * database, and how the environment says where that database is. Each parameterised case builds a
 * temporary tree with the program, an unrelated list and one list of its own, then compares the
 * owner found. Listed paths are taken relative to the database's root, and the owner's name comes
 * from the list's file name.
 */
#include "update/install_location.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/storage_fixture.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryDirectory;
using testing::write_file;

// The program at <directory>/opt/bin/ostrel-vesk, with <directory>/linked leading to its folder,
// and the package database at <directory>/db.
struct OwnershipCase {
    // Becomes part of the test's name, so it must be unique and use only letters, digits and
    // underscores.
    const char* name;
    const char* list_file;
    // One path a line; "@" stands for the temporary directory.
    const char* listed;
    bool relative_to_directory;  // the database's root is the directory, not "/"
    // The expected owner, or nullopt when no list claims the program. It is the list's file name
    // without ".list", so "vesk:amd64.list" gives "vesk:amd64".
    std::optional<std::string> package;
};

class Ownership : public ::testing::TestWithParam<OwnershipCase> {};

// Takes the text by value, so it can be edited in place and returned.
std::string with_directory(std::string text, const fs::path& directory) {
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at))
        text.replace(at, 1, directory.string());
    return text;
}

TEST_P(Ownership, FindsThePackageThatListsTheFile) {
    const OwnershipCase& c = GetParam();
    TemporaryDirectory directory;
    const fs::path program = directory.path() / "opt/bin/ostrel-vesk";
    write_file(program, "program");
    // The target is relative to the folder that holds the link, so it resolves wherever the
    // temporary directory lies.
    fs::create_directory_symlink("opt/bin", directory.path() / "linked");
    // Present in each case as a decoy: it lists the same file name in another folder, so a match
    // on the name alone would report "other".
    write_file(directory.path() / "db/info/other.list", "/.\n/usr\n/usr/bin/ostrel-vesk\n");
    write_file(directory.path() / "db/info" / c.list_file,
               with_directory(c.listed, directory.path()));

    // With the directory as root, a listed "/opt/bin/ostrel-vesk" means that path below the
    // directory. With "/" as root, the lists need the full path.
    const DpkgDatabase database{c.relative_to_directory ? directory.path() : fs::path("/"),
                                directory.path() / "db"};
    EXPECT_EQ(owning_package(program, database), c.package);
}

// The linked folder shows that paths match by the file they lead to, not by spelling. The
// architecture case also has no final newline, so the last line must still count. Outside the
// root, the full path is looked up below the directory a second time and leads nowhere. The
// .conffiles case names the right path, but only .list files are read.
INSTANTIATE_TEST_SUITE_P(
    Lists, Ownership,
    ::testing::Values(OwnershipCase{"Exact", "ostrel-vesk.list",
                                    "/.\n@/opt\n@/opt/bin\n@/opt/bin/ostrel-vesk\n", false,
                                    "ostrel-vesk"},
                      OwnershipCase{"ThroughALinkedFolder", "ostrel-vesk.list",
                                    "@/linked/ostrel-vesk\n", false, "ostrel-vesk"},
                      OwnershipCase{"UnderTheDatabaseRoot", "ostrel-vesk.list",
                                    "/.\n/opt/bin/ostrel-vesk\n", true, "ostrel-vesk"},
                      OwnershipCase{"WithAnArchitecture", "vesk:amd64.list",
                                    "@/opt/bin/ostrel-vesk", false, "vesk:amd64"},
                      OwnershipCase{"AnotherFileOfTheSameName", "ostrel-vesk.list",
                                    "@/ostrel-vesk\n", false, std::nullopt},
                      OwnershipCase{"OutsideTheDatabaseRoot", "ostrel-vesk.list",
                                    "@/opt/bin/ostrel-vesk\n", true, std::nullopt},
                      OwnershipCase{"NotAFileList", "ostrel-vesk.conffiles",
                                    "@/opt/bin/ostrel-vesk\n", false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Ownership, NoDatabaseOwnsNothing) {
    TemporaryDirectory directory;
    const fs::path program = directory.path() / "ostrel-vesk";
    write_file(program, "program");
    // A database folder that does not exist gives no owner rather than an error.
    EXPECT_EQ(owning_package(program, {"/", directory.path() / "missing"}), std::nullopt);
}

// An empty variable counts as unset. DPKG_ROOT alone also moves the default database below it,
// giving "/target/var/lib/dpkg", while an explicit DPKG_ADMINDIR is used as it stands: "/target"
// with "/db" gives "/db", not "/target/db".
TEST(DpkgDatabase, FollowsDpkgsVariables) {
    struct Case {
        const char* root;  // nullptr: unset
        const char* admin_dir;
        fs::path expected_root;
        fs::path expected_admin_dir;
    } cases[] = {
        {nullptr, nullptr, "/", "/var/lib/dpkg"},
        {"", "", "/", "/var/lib/dpkg"},
        {"/target", nullptr, "/target", "/target/var/lib/dpkg"},
        {nullptr, "/db", "/", "/db"},
        {"/target", "/db", "/target", "/db"},
    };
    // A null value removes the variable instead of emptying it, which keeps the first two rows
    // distinct. The final 1 lets setenv overwrite what an earlier row left.
    const auto set = [](const char* name, const char* value) {
        if (value == nullptr)
            ::unsetenv(name);
        else
            ::setenv(name, value, 1);
    };
    // The environment belongs to the whole process. Each row sets or removes both variables, so
    // none inherits from the row before, and the calls after the loop keep the last row from
    // reaching later tests.
    for (const Case& c : cases) {
        set("DPKG_ROOT", c.root);
        set("DPKG_ADMINDIR", c.admin_dir);
        const DpkgDatabase database = dpkg_database_from_environment();
        // Streaming a null const char* is undefined, so an unset variable is printed as a word.
        EXPECT_EQ(database.root, c.expected_root) << (c.root ? c.root : "unset");
        EXPECT_EQ(database.admin_dir, c.expected_admin_dir)
            << (c.admin_dir ? c.admin_dir : "unset");
    }
    ::unsetenv("DPKG_ROOT");
    ::unsetenv("DPKG_ADMINDIR");
}

}  // namespace
}  // namespace vesk
