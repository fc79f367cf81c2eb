#pragma once

// Socket queries that the portable layers cannot make themselves.

namespace ostrel::platform {

// True when the connected stream socket has been closed by the peer or has
// failed: a peek finds the end of the stream or a hard error. Pending data and
// "nothing to read yet" count as open. Never blocks and consumes nothing.
bool socket_peer_closed(int fd);

} // namespace ostrel::platform
