/*
 * Runs the real status command in a prepared home and compares its exit code, output and error
 * text. The fixture writes a configuration and two small files whose sizes the command has to add
 * up, and its expected text is built from the same home and port. No node is started: a bare
 * listener on the configured port is enough to turn the answer from offline to online. The last
 * test skips the fixture, because it needs a home without a configuration.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/config_file.hpp"
#include "support/loopback_listener.hpp"
#include "support/vesk_process.hpp"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;

const std::string kNotReachable = "The local listener is not reachable.";

class Status : public ::testing::Test {
  protected:
    void SetUp() override {
        write_config_file(home_, ready_config(home_, "http://127.0.0.1:9", port_));
        store("private/files/a.data", "hello");          // 5 bytes
        store("public/zuno-posts/p.json", "{\"a\":1}");  // 7 bytes
    }

    void store(const std::string& relative, const std::string& content) {
        const fs::path path = home_.data_dir() / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }

    // Only the parts that vary between tests are parameters. The limits are fixed, with the total
    // of 3.0 GiB being 2.0 private plus 1.0 public.
    std::string view(const std::string& state, const std::string& node_id, const std::string& used,
                     const std::string& private_used, const std::string& public_used,
                     bool with_note) const {
        std::string text = "Ostrel Vesk  " + state +
                           "\n"
                           "  Name       Test node\n"
                           "  Node ID    " +
                           node_id + "\n  Endpoint   0.0.0.0:" + std::to_string(port_) +
                           "\n  Data       " + home_.data_dir().string() + "\n  Used       " +
                           used + " / 3.0 GiB\n  Private    " + private_used +
                           " / 2.0 GiB\n  Public     " + public_used + " / 1.0 GiB\n";
        if (with_note) text += "  Note       " + kNotReachable + "\n";
        return text;
    }

    TestHome home_;
    // Chosen once per test, so that the configuration, the expected endpoint and the listener all
    // use the same port.
    std::uint16_t port_ = free_port();
};

TEST_F(Status, OfflineInBothForms) {
    CommandResult result = run_vesk(home_, {"status"});
    // Being offline is a result and not a failure: the exit code stays 0 and the note goes to
    // standard output.
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, view("offline", "pending heartbeat", "12 B", "5 B", "7 B", true));
    EXPECT_EQ(result.err, "");

    result = run_vesk(home_, {"status", "--json"});
    EXPECT_EQ(result.exit_code, 0);
    // Compared as text, which also fixes the indentation and the order of the members.
    EXPECT_EQ(result.out,
              "{\n"
              "  \"online\": false,\n"
              "  \"usedBytes\": 12,\n"
              "  \"privateUsedBytes\": 5,\n"
              "  \"publicUsedBytes\": 7,\n"
              "  \"message\": \"The local listener is not reachable.\"\n"
              "}\n");
    EXPECT_EQ(result.err, "");
}

TEST_F(Status, OnlineWhenEitherLoopbackAddressAnswers) {
    json::Json config = ready_config(home_, "http://127.0.0.1:9", port_);
    config["nodeId"] = "node-42";
    write_config_file(home_, config);
    for (const char* address : {"127.0.0.1", "::1"}) {
        // Lives for one round of the loop, so only one of the two addresses answers at a time.
        LoopbackListener listener(address, port_);
        CommandResult result = run_vesk(home_, {"status"});
        EXPECT_EQ(result.exit_code, 0) << address;
        EXPECT_EQ(result.out, view("online", "node-42", "12 B", "5 B", "7 B", false)) << address;

        result = run_vesk(home_, {"status", "--json"});
        EXPECT_EQ(result.exit_code, 0) << address;
        EXPECT_EQ(json::Json::parse(result.out),
                  json::Json::parse(R"({"online": true, "usedBytes": 12, "privateUsedBytes": 5,
                                        "publicUsedBytes": 7, "message": null})"))
            << address;
    }
}

TEST_F(Status, RemovedDataDirectoryIsRecreatedEmpty) {
    fs::remove_all(home_.data_dir());
    const CommandResult result = run_vesk(home_, {"status"});
    EXPECT_EQ(result.exit_code, 0);
    // The configuration is still there, so the command succeeds and counts from zero.
    EXPECT_EQ(result.out, view("offline", "pending heartbeat", "0 B", "0 B", "0 B", true));
    for (const char* area : {"private", "public"})
        for (const char* kind :
             {"files", "records", "zuno-posts", "mivo-envelopes", "kesta-spaces"})
            EXPECT_TRUE(fs::is_directory(home_.data_dir() / area / kind)) << area << "/" << kind;
}

TEST(StatusWithoutConfiguration, FailsAsNotConfigured) {
    TestHome home;
    for (const char* form : {"", "--json"}) {
        // An empty form means no second argument at all; passing "" would hand the command an
        // empty argument instead.
        const CommandResult result = run_vesk(home, *form ? std::vector<std::string>{"status", form}
                                                          : std::vector<std::string>{"status"});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "✗ Vesk is not configured yet.\n");
    }
}

}  // namespace
}  // namespace vesk::testing
