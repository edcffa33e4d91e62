#include "coordinator/sign_in.hpp"

#include <array>
#include <cstdint>

#include <openssl/evp.h>

#include "coordinator/answer.hpp"
#include "coordinator/client.hpp"
#include "platform/crypto.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace vesk {

namespace {

constexpr std::string_view kProofSaltPrefix = "quillobarten:mirthcob:r8:";
constexpr int kProofIterations = 600000;
constexpr std::size_t kProofKeyBytes = 32;
constexpr std::chrono::seconds kSignInLimit{30};
constexpr std::size_t kMinPasswordLength = 6;
constexpr std::size_t kMaxPasswordLength = 128;

// Counts Unicode scalar values; the password arrives as UTF-8 from the terminal, so every byte
// that does not continue a sequence starts a character.
std::size_t character_count(std::string_view text) {
    std::size_t count = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++count;
    return count;
}

}  // namespace

std::string password_proof(std::string_view username, std::string_view password) {
    const std::string salt = std::string(kProofSaltPrefix) + ascii_lower(username);
    std::array<std::uint8_t, kProofKeyBytes> key{};
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()),
                          static_cast<int>(salt.size()), kProofIterations, EVP_sha256(),
                          static_cast<int>(key.size()), key.data()) != 1)
        std::abort();  // only fails when the library cannot allocate
    return base64url_encode(key);
}

std::string device_label() {
    std::string host;
    if (auto ran = run_process("hostname", {}))
        host = std::string(trim(to_valid_utf8(ran->output)));
    if (host.empty()) host = "Linux";
    return "Vesk on Linux (" + host + ")";
}

Result<LoginResponse> sign_in(std::string_view api_origin, std::string_view username,
                              std::string_view password) {
    const std::string_view name = trim(username);
    if (name.empty()) return fail("Username is required.");
    const std::size_t length = character_count(password);
    // No UTF-8 text of more than 4 bytes per character fits the limit; the byte bound also keeps
    // the key length within what the key derivation accepts.
    const bool too_many_bytes = password.size() > 4 * kMaxPasswordLength;
    if (length < kMinPasswordLength || length > kMaxPasswordLength || too_many_bytes)
        return fail("Password must be 6–128 characters.");

    const json::Json body = {{"deviceName", device_label()},
                             {"passwordProof", password_proof(name, password)},
                             {"username", std::string(name)}};
    auto client = https_client(kSignInLimit);
    if (!client) return fail(std::move(client.error()));
    HttpRequest request;
    request.method = HttpRequest::Method::Post;
    request.url = coordinator_url(api_origin, "/api/auth/desktop/login");
    request.json_body = json::dump(body);
    auto response = client->send(request);
    if (!response) return fail(std::move(response.error()));
    return read_explained_answer<LoginResponse>(*response, "Login failed.");
}

}  // namespace vesk
