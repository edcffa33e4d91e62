/*
 * Signs in against a coordinator run by the test and checks both sides of the exchange: what
 * sign_in() returns and what the coordinator received. Each test gets its own coordinator with a
 * single account and a scratch directory. The device label sent along comes from the hostname
 * program, so PathOverride changes PATH for a while to hide or replace that program.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "coordinator/sign_in.hpp"
#include "support/dev_coordinator.hpp"
#include "platform/text.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::DevCoordinator;

// Puts a directory of our own first on PATH (or alone on it) for the lifetime of the object.
class PathOverride {
  public:
    // The old value is saved by the member initialiser, before the body overwrites it. With
    // `alone` set, programs elsewhere on the system cannot be found.
    PathOverride(const fs::path& directory, bool alone) : saved_(environment("PATH")) {
        const std::string path =
            alone ? directory.string() : directory.string() + ":" + saved_.value_or("");
        ::setenv("PATH", path.c_str(), 1);
    }
    ~PathOverride() {
        if (saved_)
            ::setenv("PATH", saved_->c_str(), 1);
        else
            ::unsetenv("PATH");
    }

  private:
    // Empty when PATH was not set at all, in which case the destructor removes the variable
    // instead of leaving an empty one.
    std::optional<std::string> saved_;
};

class SignInAgainstDevCoordinator : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // directory.
        directory_ = fs::temp_directory_path() / ("vesk-sign-in-" + std::to_string(::getpid()));
        fs::create_directories(directory_);
    }
    void TearDown() override { fs::remove_all(directory_); }

    DevCoordinator coordinator_{{{"Alice", "pässwörd 1"}}};
    fs::path directory_;
};

TEST_F(SignInAgainstDevCoordinator, AccountSignsInWithItsNameInAnyAsciiCase) {
    // The slash after the origin and the spaces around the name are tolerated. The spaces are gone
    // from the request but the spelling is kept, aLiCe, and the answer brings the account's own
    // spelling, Alice.
    auto signed_in = sign_in(coordinator_.origin() + "/", "  aLiCe  ", "pässwörd 1");
    ASSERT_TRUE(signed_in) << signed_in.error();
    EXPECT_EQ(signed_in->session_token.size(), 43u);
    EXPECT_EQ(signed_in->user.username, "Alice");
    EXPECT_EQ(signed_in->user.role, "user");

    const auto requests = coordinator_.requests("/api/auth/desktop/login");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(requests[0].headers.at("user-agent"), "Ostrel-Vesk-Linux/0.2.6");
    EXPECT_FALSE(requests[0].headers.contains("authorization"));
    const auto body = requests[0].json_body();
    EXPECT_EQ(body["username"], "aLiCe");
    EXPECT_EQ(body["deviceName"], device_label());
    // The password must not appear in readable form anywhere in the body.
    EXPECT_EQ(body.dump().find("pässwörd"), std::string::npos);

    // The session works for the coordinator's other endpoints.
    coordinator_.clear_requests();
    // Built by hand, with the new token as bearer, to prove that the token is accepted beyond the
    // login itself.
    HttpRequest heartbeat;
    heartbeat.method = HttpRequest::Method::Post;
    heartbeat.url = coordinator_url(coordinator_.origin(), "/api/nodes/heartbeat");
    heartbeat.bearer_token = signed_in->session_token;
    heartbeat.json_body = R"({"deviceKey":"k","quotaBytes":10})";
    auto client = https_client(std::chrono::seconds(30));
    ASSERT_TRUE(client);
    auto answer = client->send(heartbeat);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 200);
}

TEST_F(SignInAgainstDevCoordinator, WrongPasswordShowsTheCoordinatorsMessage) {
    auto signed_in = sign_in(coordinator_.origin(), "alice", "pässwörd 2");
    ASSERT_FALSE(signed_in);
    EXPECT_EQ(signed_in.error(), "Invalid username or password.");
}

TEST_F(SignInAgainstDevCoordinator, DeviceLabelComesFromTheHostnameProgram) {
    {
        // No hostname program at all.
        PathOverride path(directory_, true);
        // The system's name stands in when the program cannot be run.
        EXPECT_EQ(device_label(), "Vesk on Linux (Linux)");
    }
    const fs::path fake = directory_ / "hostname";
    // Prints spaces around the name, which the label must not contain.
    std::ofstream(fake) << "#!/bin/sh\nprintf '  box-7 \\n'\n";
    fs::permissions(fake, fs::perms::owner_all);
    {
        // The directory comes first on PATH, so the fake is found before a real hostname. The
        // sign-in happens inside this scope because the label is read at the time of the call.
        PathOverride path(directory_, false);
        EXPECT_EQ(device_label(), "Vesk on Linux (box-7)");
        ASSERT_TRUE(sign_in(coordinator_.origin(), "alice", "pässwörd 1"));
    }
    const auto requests = coordinator_.requests("/api/auth/desktop/login");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].json_body()["deviceName"], "Vesk on Linux (box-7)");
}

}  // namespace
}  // namespace vesk
