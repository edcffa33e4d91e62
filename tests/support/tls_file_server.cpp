/*
 * Prepares a temporary directory with a certificate, a configuration and a folder of files, then
 * runs nginx on it with an HTTPS and a plain HTTP listener. The constructor returns only after
 * both ports accept connections, so a test can publish files and request their addresses straight
 * away. Files can be added while nginx runs, because both listeners read the same folder. The
 * destructor stops nginx before it removes the directory.
 */
#include "support/tls_file_server.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "platform/process.hpp"
#include "support/loopback.hpp"

namespace fs = std::filesystem;

namespace vesk::testing {

namespace {

fs::path find_nginx() {
    // The first path that exists wins; PATH is not searched.
    for (const char* candidate : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"})
        if (fs::exists(candidate)) return candidate;
    throw std::runtime_error("nginx is not installed (scripts/install-deps adds it)");
}

bool accepts(std::uint16_t port) {
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // A completed connect shows that something is listening; a refused one gives false, so the
    // constructor can poll this.
    return ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

TlsFileServer::TlsFileServer() {
    const fs::path nginx = find_nginx();
    char pattern[] = "/tmp/vesk-tls-files-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;
    fs::create_directories(directory_ / "files");
    fs::create_directories(directory_ / "temp");
    certificate_ = directory_ / "cert.pem";
    const fs::path key = directory_ / "key.pem";
    // The address is also given as a subject alternative name, since clients check an IP address
    // in a URL against that field.
    auto made =
        run_process("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                                "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                                "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                "-keyout", key.string(), "-out", certificate_.string()});
    if (!made || !made->succeeded()) throw std::runtime_error("openssl cannot make a certificate");

    https_port_ = free_port();
    http_port_ = free_port();
    const std::string files = (directory_ / "files").string();
    const std::string temp = (directory_ / "temp").string();
    const std::string https_port = std::to_string(https_port_);
    const std::string http_port = std::to_string(http_port_);
    // The temporary stream is closed at the end of this statement, so the configuration is written
    // out before nginx starts. With daemon and master_process off, nginx stays the one process
    // that ChildProcess started, and the temp paths keep it out of system folders that an ordinary
    // user may not write.
    std::ofstream(directory_ / "nginx.conf")
        << "daemon off;\nmaster_process off;\npid " << (directory_ / "nginx.pid").string() << ";\n"
        << "error_log " << (directory_ / "error.log").string() << ";\n"
        << "events {}\nhttp {\n  access_log off;\n  default_type application/octet-stream;\n"
        << "  client_body_temp_path " << temp << "/body;\n  proxy_temp_path " << temp << "/proxy;\n"
        << "  fastcgi_temp_path " << temp << "/fastcgi;\n  uwsgi_temp_path " << temp << "/uwsgi;\n"
        << "  scgi_temp_path " << temp << "/scgi;\n"
        << "  server {\n    listen 127.0.0.1:" << https_port << " ssl;\n"
        << "    ssl_certificate " << certificate_.string() << ";\n"
        << "    ssl_certificate_key " << key.string() << ";\n    root " << files << ";\n"
        << "    location /to-http/ { rewrite ^/to-http/(.*)$ http://127.0.0.1:" << http_port
        << "/$1 redirect; }\n"
        << "    location /to-https/ { rewrite ^/to-https/(.*)$ https://127.0.0.1:" << https_port
        << "/$1 redirect; }\n  }\n"
        << "  server {\n    listen 127.0.0.1:" << http_port << ";\n    root " << files
        << ";\n  }\n}\n";

    // The -e option names the error log for messages written before the configuration is read.
    nginx_ = std::make_unique<ChildProcess>(
        nginx.string(),
        std::vector<std::string>{"-p", directory_.string(), "-e",
                                 (directory_ / "error.log").string(), "-c",
                                 (directory_ / "nginx.conf").string()},
        std::map<std::string, std::string>{});
    if (!test::eventually([this] { return accepts(https_port_) && accepts(http_port_); },
                          std::chrono::seconds(10)))
        throw std::runtime_error("nginx did not start: " + nginx_->collected_errors());
}

TlsFileServer::~TlsFileServer() {
    nginx_.reset();
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
}

void TlsFileServer::publish(const std::string& name, const std::string& content) const {
    // An existing file of that name is replaced.
    std::ofstream(directory_ / "files" / name, std::ios::binary | std::ios::trunc) << content;
}

std::string TlsFileServer::https_url(const std::string& name) const {
    return "https://127.0.0.1:" + std::to_string(https_port_) + "/" + name;
}

std::string TlsFileServer::http_url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + "/" + name;
}

std::string TlsFileServer::redirect_to_http(const std::string& name) const {
    // For a.bin the request goes to /to-http/a.bin on the HTTPS port; the rewrite rule captures
    // a.bin and answers 302 with /a.bin on the HTTP port.
    return https_url("to-http/" + name);
}

std::string TlsFileServer::redirect_to_https(const std::string& name) const {
    return https_url("to-https/" + name);
}

}  // namespace vesk::testing
