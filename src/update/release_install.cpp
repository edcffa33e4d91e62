/*
 * Streams a release into a temporary file beside the program and moves it over the program once
 * the size, the sync to disk and the digest have passed. download() hands received pieces to
 * ReleaseWriter::take(), which counts, hashes and buffers them, and flushes the tail after a
 * successful transfer. PendingFile unlinks the temporary file on an early return, until keep() is
 * called after the rename.
 */
#include "update/release_install.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/crypto.hpp"
#include "platform/os_error.hpp"
#include "platform/sha256_stream.hpp"
#include "platform/sizes.hpp"
#include "platform/text.hpp"
#include "platform/unique_fd.hpp"
#include "update/download_progress.hpp"

namespace fs = std::filesystem;

namespace vesk {

namespace {

constexpr std::size_t kWriteBuffer = 131072;

// Deletes the download unless it has become the program.
class PendingFile {
  public:
    explicit PendingFile(fs::path path) : path_(std::move(path)) {}
    ~PendingFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    void keep() { path_.clear(); }

  private:
    fs::path path_;
};

// Writes the body through one fixed buffer and hashes every byte on its way to the file.
class ReleaseWriter {
  public:
    ReleaseWriter(int fd, std::uint64_t max_bytes) : fd_(fd), max_bytes_(max_bytes) {
        buffer_.reserve(kWriteBuffer);
    }

    Status take(std::string_view piece) {
        // The limit is checked before anything else, so no byte of the piece that crosses it
        // reaches the buffer or the file.
        received_ += piece.size();
        if (received_ > max_bytes_)
            return fail("The update is larger than " + format_size(max_bytes_) +
                        "; it was not installed.");
        digest_.update(piece);
        // A piece may straddle the buffer's end: with 131000 bytes held, a 200-byte piece adds 72,
        // triggers a flush and leaves 128 behind.
        while (!piece.empty()) {
            const std::size_t room = kWriteBuffer - buffer_.size();
            buffer_.append(piece.substr(0, room));
            piece.remove_prefix(std::min(room, piece.size()));
            if (buffer_.size() == kWriteBuffer) {
                if (auto written = flush(); !written) return written;
            }
        }
        return {};
    }

    Status flush() {
        std::string_view rest = buffer_;
        // write() may accept only part of the data or be interrupted by a signal, so the loop goes
        // on from the first unwritten byte.
        while (!rest.empty()) {
            const ssize_t written = ::write(fd_, rest.data(), rest.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                return fail(last_os_error());
            }
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
        buffer_.clear();
        return {};
    }

    std::string hex_digest() { return to_hex(digest_.finish()); }

  private:
    int fd_;
    std::uint64_t max_bytes_;
    std::uint64_t received_ = 0;
    std::string buffer_;
    Sha256Stream digest_;
};

bool digest_matches(const std::string& actual, std::string_view expected) {
    const std::string wanted = ascii_lower(trim(expected));
    // The length check makes an empty digest fail even against an equally empty expected text.
    return actual.size() == kSha256HexLength && wanted == actual;
}

void sync_directory(const fs::path& directory) {
    // The rename is an entry in the directory, which needs its own sync to survive a crash. A
    // failure is ignored, as the new program is already in place.
    UniqueFd handle(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (handle) (void)::fsync(handle.get());
}

Status download(const HttpClient& client, const std::string& url, ReleaseWriter& writer,
                const Clock& clock) {
    DownloadProgress progress(clock);
    HttpRequest request;
    request.url = url;
    request.fail_on_error_status = true;
    request.https_only = true;
    request.progress = [&progress](std::uint64_t received, std::uint64_t total) {
        progress.update(received, total);
    };
    auto response =
        client.send(request, [&writer](std::string_view piece) { return writer.take(piece); });
    progress.clear();
    if (!response) return fail(std::move(response.error()));
    // The last partly filled buffer has not been written yet.
    return writer.flush();
}

}  // namespace

Status install_release(const HttpClient& client, const std::string& url,
                       std::string_view expected_sha256, const fs::path& executable,
                       const Clock& clock, std::uint64_t max_bytes) {
    fs::path temporary = executable;
    // rename() cannot cross file systems, hence a sibling name: /opt/vesk becomes
    // /opt/vesk.download.<uuid>.tmp.
    temporary.replace_extension("download." + random_uuid() + ".tmp");
    UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!file) return fail(last_os_error());
    // Created only after the open succeeded, so a file that O_EXCL found already there is not
    // deleted.
    PendingFile pending(temporary);

    ReleaseWriter writer(file.get(), max_bytes);
    if (auto downloaded = download(client, url, writer, clock); !downloaded) return downloaded;
    // The contents must reach the disk before the rename, or a crash could leave the program's
    // name on incomplete data.
    if (::fsync(file.get()) != 0) return fail(last_os_error());
    if (!digest_matches(writer.hex_digest(), expected_sha256))
        return fail("Downloaded update failed SHA-256 verification.");
    if (auto closed = file.close(); !closed) return closed;

    struct stat current {};
    if (::stat(executable.c_str(), &current) != 0) return fail(last_os_error());
    // The file was created without execute bits; the mask copies the permission, setuid, setgid
    // and sticky bits but not the file type.
    if (::chmod(temporary.c_str(), current.st_mode & 07777) != 0) return fail(last_os_error());
    if (::rename(temporary.c_str(), executable.c_str()) != 0) return fail(last_os_error());
    pending.keep();
    sync_directory(executable.parent_path());
    return {};
}

}  // namespace vesk
