// The server's counters, kept with atomics so that any worker may count.
#pragma once

#include <atomic>
#include <cstdint>

#include "server_types.h"

// Counters that any worker may bump, one std::atomic per count, so increments from many threads
// need no lock. Snapshot copies them into a plain TServerCounters by loading each field in turn,
// so during traffic the fields may come from slightly different moments and need not add up
// exactly. Reset stores zero in each field separately, so an increment made while it runs survives
// or is lost depending on whether it lands before or after that field is cleared.
struct TAtomicCounters {
  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> errors{0};
  std::atomic<uint64_t> data_pieces{0};
  std::atomic<uint64_t> digest_confirmed_pieces{0};
  std::atomic<uint64_t> file_info_requests{0};
  std::atomic<uint64_t> pieces_digested{0};
  std::atomic<uint64_t> pieces_packed{0};
  std::atomic<uint64_t> read_ahead_files{0};
  std::atomic<uint64_t> connections_dropped{0};
  std::atomic<uint64_t> busy_refusals{0};
  std::atomic<uint64_t> answer_refusals{0};

  TServerCounters Snapshot() const {
    TServerCounters c;
    c.requests = requests.load();
    c.errors = errors.load();
    c.data_pieces = data_pieces.load();
    c.digest_confirmed_pieces = digest_confirmed_pieces.load();
    c.file_info_requests = file_info_requests.load();
    c.pieces_digested = pieces_digested.load();
    c.pieces_packed = pieces_packed.load();
    c.read_ahead_files = read_ahead_files.load();
    c.connections_dropped = connections_dropped.load();
    c.busy_refusals = busy_refusals.load();
    c.answer_refusals = answer_refusals.load();
    return c;
  }
  void Reset() {
    requests = 0;
    errors = 0;
    data_pieces = 0;
    digest_confirmed_pieces = 0;
    file_info_requests = 0;
    pieces_digested = 0;
    pieces_packed = 0;
    read_ahead_files = 0;
    connections_dropped = 0;
    busy_refusals = 0;
    answer_refusals = 0;
  }
};
