#include "service/util/stdio/stdio.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace service::stdio {

namespace {

std::mutex& LockOf(Stream stream) {
    // Never destroyed: tasks may still write while the process ends.
    static auto* locks = new std::mutex[2];
    return locks[stream == kOut ? 0 : 1];
}

}  // namespace

Error Write(Stream stream, std::string_view text) {
    std::lock_guard<std::mutex> lock(LockOf(stream));
    while (!text.empty()) {
        ssize_t n = ::write(stream, text.data(), text.size());
        if (n >= 0) {
            text.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A stream left non-blocking by whoever started the process: wait until it takes more.
            pollfd p{stream, POLLOUT, 0};
            if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
        }
        return errors::Plain(fmt::format("write: {}", std::strerror(errno)));
    }
    return {};
}

}  // namespace service::stdio
