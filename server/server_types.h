// The server's value types: its options, a decoded request, a handler's
// answer and the counters. Every part of the server includes this header;
// corvane_server.h (the facade) builds on it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/wire_format.h"
#include "server_defaults.h"

struct TServerOptions {
  std::string listen_address = server_defaults::kListenAddress;
  int port = server_defaults::kPort;         // 0: any free port (see TCorvaneServer::Port)
  std::string root;                          // folder the server file names map below
  std::string login_key = kLoginKey.narrow;  // the key every launcher sends
  int threads = DefaultWorkerThreads();
  int background_threads = DefaultBackgroundThreads();  // the work pool: heavy commands, work ahead
  int max_connections = server_defaults::kMaxConnections;
  int max_connections_per_address = server_defaults::kMaxConnectionsPerAddress;
  std::string upload_dir;  // empty: a private folder below $TMPDIR
  bool uploads = true;     // false: divided uploads are refused
  int64_t upload_limit = server_defaults::kUploadStreamBytes;
  int64_t cache_bytes = server_defaults::kCacheBytes;
  bool log_requests = true;  // one line per request on the log
  // A peer at this address is a reverse proxy: the log names the client of
  // its X-Forwarded-For header instead. Empty: no proxy is trusted.
  std::string trusted_proxy;
  std::string log_file;  // empty: standard error (the program reopens it on SIGHUP)

  // Safety limits.
  int64_t max_body_bytes = server_defaults::kMaxBodyBytes;            // one HTTP request body
  int64_t body_memory_bytes = server_defaults::kBodyMemoryBytes;      // all bodies held at once
  int64_t answer_memory_bytes = server_defaults::kAnswerMemoryBytes;  // all answers waiting
  int64_t max_unpacked_bytes = server_defaults::kMaxUnpackedBytes;    // one unpacked request part
  int64_t max_piece_bytes = server_defaults::kMaxPieceBytes;          // largest "_LEN" served
  int connection_timeout_seconds = server_defaults::kIdleTimeoutSeconds;  // idle connections
  int header_timeout_seconds = server_defaults::kHeaderTimeoutSeconds;    // whole request head
  int64_t min_body_bytes_per_second = server_defaults::kMinBodyBytesPerSecond;
  int body_grace_seconds = server_defaults::kBodyGraceSeconds;  // before the rate counts
  int64_t min_answer_bytes_per_second = server_defaults::kMinAnswerBytesPerSecond;
  int answer_grace_seconds = server_defaults::kAnswerGraceSeconds;  // before the rate counts
  int max_upload_streams = server_defaults::kMaxUploadStreams;      // upload streams open at once
  int max_upload_streams_per_address = server_defaults::kMaxUploadStreamsPerAddress;
  int upload_idle_seconds = server_defaults::kUploadIdleSeconds;
  int upload_lifetime_seconds = server_defaults::kUploadLifetimeSeconds;
  int64_t upload_disk_bytes = server_defaults::kUploadDiskBytes;  // all upload streams together
  bool prefetch = true;  // pack the next pieces ahead, digest a file after its information
  // A mirror of another server (the origin): empty host for none.
  std::string mirror_host;
  int mirror_port = 0;
  int mirror_check_seconds = 30;  // the origin is asked about a file at most this often
  // The publisher's public key (32 raw bytes) a mirror checks new versions
  // with; empty: not checked.
  std::string mirror_publisher_key;
};

// A decoded request, as handlers see it.
struct TServerRequest {
  std::string command;                                      // "CORVNAECOMMAND"
  std::vector<std::pair<std::string, std::string>> fields;  // decoded header fields
  std::vector<std::pair<std::string, std::string>> items;   // OTHERHEAD NAME=VALUE lines
  std::string body;                                         // the unpacked caller body
  std::string peer;
  // The address the per-address limits count: the peer's, or the client's
  // behind a trusted proxy.
  std::string client;
  // The value of the first OTHERHEAD item of that name, or empty.
  std::string Item(const std::string& name) const;
};

// What a handler answers: a payload (framed as KVSTART + packed payload) or
// an error text (framed as KVERR + the UTF-8 text).
struct TServerAnswer {
  bool ok = true;
  std::string payload;
  std::string error_text;
  // Optional, set by handlers that keep prepared answers: the complete framed
  // answer for exactly these payload bytes. It is sent only while payload
  // still has the checksum recorded in framed_check (a wrapping handler may
  // have changed payload; the answer is then framed afresh).
  std::shared_ptr<const std::string> framed;
  uint64_t framed_check = 0;
};

// A refusal: ok false, the text to be framed as KVERR.
TServerAnswer RefusalAnswer(std::string text);
// A payload to be framed as KVSTART.
TServerAnswer PayloadAnswer(std::string payload);

using TCommandHandler = std::function<TServerAnswer(const TServerRequest&)>;

struct TServerCounters {
  uint64_t requests = 0;
  uint64_t errors = 0;
  uint64_t data_pieces = 0;              // GET_SERVER_FILE_STREAM answered with bytes
  uint64_t digest_confirmed_pieces = 0;  // ... answered with the digest text
  uint64_t file_info_requests = 0;       // GET_SERVER_FILE_SIZE_TIME
  uint64_t pieces_digested = 0;          // piece digests computed (once per piece and file)
  uint64_t pieces_packed = 0;            // pieces packed (once per piece and file)
  uint64_t read_ahead_files = 0;         // files digested ahead after a file information
  uint64_t connections_dropped = 0;      // slow request heads, bodies or answer takers cut off
  uint64_t busy_refusals = 0;            // bodies refused because the body memory was spent
  uint64_t answer_refusals = 0;          // answers refused because the answer memory was spent
};
