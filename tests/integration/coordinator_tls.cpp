// The client's server authentication, against `openssl s_server` with a throwaway self-signed
// certificate on loopback: refused by default, trusted through SSL_CERT_FILE.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/node_settings.hpp"
#include "coordinator/client.hpp"
#include "device/coordinator_latency.hpp"
#include "support/eventually.hpp"
#include "support/throwaway_certificate.hpp"
#include "support/vesk_process.hpp"

// Declared by the program itself, as POSIX expects; it hands the test's own environment to the
// spawned server.
extern char** environ;

namespace vesk {
namespace {

// Tells whether something is listening on the loopback port. It completes a TCP connection and
// closes it again without any TLS exchange.
bool accepts_connections(std::uint16_t port) {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected =
        ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return connected;
}

// Gives each test its own certificate and its own server process on a free port, and ends that
// process afterwards.
class SelfSignedServer : public ::testing::Test {
  protected:
    void SetUp() override {
        try {
            certificate_ = std::make_unique<testing::ThrowawayCertificate>();
        } catch (const std::runtime_error& error) {
            // Skipping returns from SetUp and the test body does not run. TearDown still does,
            // with server_ at -1.
            GTEST_SKIP() << error.what();
        }
        cert_ = certificate_->certificate_file().string();
        port_ = testing::free_port();
        std::vector<std::string> arguments = {"openssl", "s_server",
                                              "-quiet",  "-www",
                                              "-accept", "127.0.0.1:" + std::to_string(port_),
                                              "-cert",   cert_,
                                              "-key",    certificate_->key_file().string()};
        std::vector<char*> argv;
        // These pointers refer to the strings in `arguments`, which must stay alive and unchanged
        // until the spawn has returned.
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        ASSERT_EQ(::posix_spawnp(&server_, "openssl", nullptr, nullptr, argv.data(), environ), 0);
        // Spawning returns before the server listens, so a test that connected at once could be
        // refused for the wrong reason.
        ASSERT_TRUE(test::eventually([this] { return accepts_connections(port_); }));
    }
    void TearDown() override {
        // The guard matters: kill with -1 would signal every process this user may signal. Waiting
        // after the kill reaps the child.
        if (server_ > 0) {
            ::kill(server_, SIGKILL);
            ::waitpid(server_, nullptr, 0);
        }
        ::unsetenv("SSL_CERT_FILE");
    }

    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

    std::unique_ptr<testing::ThrowawayCertificate> certificate_;
    std::string cert_;
    std::uint16_t port_ = 0;
    pid_t server_ = -1;
};

TEST_F(SelfSignedServer, UntrustedCertificateIsRefused) {
    ::unsetenv("SSL_CERT_FILE");
    auto latency =
        measure_coordinator_latency(origin(), NodeSettings{}.latency_probe_limit, system_clock());
    ASSERT_FALSE(latency);
    // The error has to mention the certificate, so a server that merely could not be reached does
    // not pass for a refusal.
    EXPECT_NE(latency.error().find("certificate"), std::string::npos) << latency.error();
}

TEST_F(SelfSignedServer, CertificateFileFromTheEnvironmentIsTrusted) {
    ::setenv("SSL_CERT_FILE", cert_.c_str(), 1);
    // The variable is set before the call that connects. The added slash also checks that an
    // origin ending in one is accepted.
    auto latency = measure_coordinator_latency(origin() + "/", NodeSettings{}.latency_probe_limit,
                                               system_clock());
    EXPECT_TRUE(latency) << latency.error();
}

}  // namespace
}  // namespace vesk
