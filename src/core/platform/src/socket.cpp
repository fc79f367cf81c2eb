/*
 * Checks whether the other end of a connected socket has closed, without blocking or consuming
 * data.
 */
#include "ostrel/platform/socket.hpp"

#include <cerrno>

#include <sys/socket.h>

namespace ostrel::platform {

bool socket_peer_closed(int fd) {
    char byte = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        // No data yet (EAGAIN) means still open; any other error counts as closed.
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

} // namespace ostrel::platform
