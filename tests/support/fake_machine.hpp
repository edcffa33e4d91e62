#pragma once

// Real temporary directories standing in for /proc, /sys and the data directory, and fake
// programs put first on PATH, so that probes can be tested against any machine state.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/file_contents.hpp"

namespace vesk::testing {

namespace fs = std::filesystem;

class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "vesk-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// A directory of fake programs that replaces PATH while the object lives. Each program prints
// a fixed text, records its arguments one per line and exits with a fixed status. Nothing else
// is on PATH, so a program that was not added counts as missing.
class FakePrograms {
  public:
    FakePrograms() {
        if (const char* old = std::getenv("PATH")) old_path_ = old;
        setenv("PATH", dir_.path().c_str(), 1);
    }
    ~FakePrograms() {
        if (old_path_) {
            setenv("PATH", old_path_->c_str(), 1);
        } else {
            unsetenv("PATH");
        }
    }
    FakePrograms(const FakePrograms&) = delete;
    FakePrograms& operator=(const FakePrograms&) = delete;

    void add(const std::string& name, std::string_view output, int exit_status = 0) {
        const fs::path out = dir_.path() / (name + ".out");
        write_file(out, output);
        const fs::path script = dir_.path() / name;
        write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + arguments_path(name).string() +
                               "'\n/bin/cat '" + out.string() + "'\nexit " +
                               std::to_string(exit_status) + "\n");
        fs::permissions(script, fs::perms::owner_all);
    }

    // The arguments of the last run, one per line; nothing when the program never ran.
    std::optional<std::string> arguments(const std::string& name) const {
        return read_file_if_present(arguments_path(name));
    }

  private:
    fs::path arguments_path(const std::string& name) const {
        return dir_.path() / (name + ".args");
    }

    TempDir dir_;
    std::optional<std::string> old_path_;
};

}  // namespace vesk::testing
