// The server's defaults and fixed numbers, defined once. TServerOptions, the
// parts' settings, the usage text and docs/server.md all take them from here.
#pragma once

#include <cstdint>

namespace server_defaults {

constexpr char kListenAddress[] = "127.0.0.1";
constexpr int kPort = 8080;
// The login key is the launchers' own, kLoginKey in base/wire_format.h.

// HTTP layer.
constexpr int kMaxConnections = 4096;           // open at once, over all clients
constexpr int kMaxConnectionsPerAddress = 256;  // open at once from one client address
constexpr int kIdleTimeoutSeconds = 60;         // a connection with no traffic this long is closed
constexpr int kHeaderTimeoutSeconds = 15;       // the whole request head must arrive within this
constexpr int64_t kMinBodyBytesPerSecond = 4096;   // slower bodies are dropped (after a grace)
constexpr int kBodyGraceSeconds = 5;               // time before the body rate is enforced
constexpr int64_t kMaxBodyBytes = 32LL << 20;      // one request body
constexpr int64_t kBodyMemoryBytes = 512LL << 20;  // all request bodies held at once
// Answers queued and not yet sent, all connections together; also what the
// pieces packed ahead may take while they are made.
constexpr int64_t kAnswerMemoryBytes = 256LL << 20;
constexpr int64_t kMinAnswerBytesPerSecond = 4096;  // slower takers of an answer are dropped
constexpr int kAnswerGraceSeconds = 5;              // time before the answer rate is enforced
constexpr int kListenBacklog = 1024;
// On stop: requests in flight may finish for this long; one that makes no
// progress (no handler running, no byte received) for kStopIdleSeconds is cut.
constexpr int kStopWaitSeconds = 30;
constexpr int kStopIdleSeconds = 3;

// Decoding.
constexpr int64_t kMaxUnpackedBytes = 64LL << 20;  // one unpacked request part
// What decoding one request may create, in multiples of kMaxUnpackedBytes
// (unpacked parts plus a charge per entry, see request_decoder.h).
constexpr int64_t kDecodeBudgetFactor = 2;

// Files.
constexpr int64_t kCacheBytes = 256LL << 20;
constexpr int64_t kMaxPieceBytes = 1LL << 20;     // launchers ask 512 KiB
constexpr int64_t kReadAheadPieceBytes = 524288;  // the launcher's piece size
constexpr int kPrefetchDepth = 4;                 // pieces packed ahead of the one served
constexpr int kReadAheadPackedPieces = 4;         // first pieces packed after a file information

// Divided uploads.
constexpr int64_t kUploadStreamBytes = 256LL << 20;
constexpr int kMaxUploadStreams = 64;
constexpr int kMaxUploadStreamsPerAddress = 8;   // open at once for one client address
constexpr int kUploadIdleSeconds = 600;          // a stream without a piece this long is dropped
constexpr int kUploadLifetimeSeconds = 3600;     // a stream older than this is dropped
constexpr int64_t kUploadDiskBytes = 2LL << 30;  // all upload streams together

}  // namespace server_defaults

// Worker threads by default: one per core, at least 2.
int DefaultWorkerThreads();
// Background threads for packing and digests by default: one per core, 2 to 8.
int DefaultBackgroundThreads();
