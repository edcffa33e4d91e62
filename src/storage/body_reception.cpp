#include "storage/body_reception.hpp"

#include <algorithm>
#include <memory>
#include <string_view>

#include "platform/files.hpp"
#include "platform/write_back.hpp"

namespace vesk {

StorageResult<Received> receive_body_into_file(const FileSystem& file_system, ByteSource& body,
                                               int fd, std::uint64_t position, std::uint64_t length,
                                               const std::function<bool()>& stop_requested) {
    const auto stopped = [&] { return stop_requested && stop_requested(); };
    const std::size_t buffer_size =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, kBodyBufferSize));
    auto buffer = std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(buffer_size, 1));
    // The disk writes while the rest of the body arrives, so the caller's flush waits for the
    // last few MiB only.
    WriteBack write_back(fd, position);
    Received received;
    while (received.written < length) {
        if (stopped()) {
            received.reception = Reception::Stopped;
            return received;
        }
        const auto wanted = static_cast<std::size_t>(
            std::min<std::uint64_t>(length - received.written, buffer_size));
        auto got = body.read(buffer.get(), wanted);
        if (!got || *got == 0) {
            // A read woken by a stop request fails like a reset; the request tells them apart.
            received.reception = stopped() ? Reception::Stopped : Reception::Incomplete;
            return received;
        }
        const std::size_t piece = std::min(*got, wanted);
        if (auto written = write_all_at(file_system, fd, std::string_view(buffer.get(), piece),
                                        position + received.written);
            !written)
            return io_failure(written.error());
        received.written += piece;
        write_back.written_up_to(position + received.written);
    }
    return received;
}

}  // namespace vesk
