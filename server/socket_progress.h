// What the system knows of a connected socket's progress.
#pragma once

#include <cstdint>

// The bytes the peer of a connected TCP socket has acknowledged since the
// connection began: what it has really taken, whatever the writes into the
// socket's buffer did. False when the system cannot tell (not TCP, closed).
bool BytesAcknowledged(int fd, int64_t* bytes);

// The bytes written into a connected TCP socket that its peer has not yet
// acknowledged. False when the system cannot tell.
bool BytesUnacknowledged(int fd, int64_t* bytes);
