// TCorvaneServer: command registry, request handling and logging. The HTTP
// layer is in http_listener_mhd.cpp.

#include "corvane_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <new>
#include <thread>

#include "answer_packing.h"
#include "base/mutex.h"
#include "digests.h"
#include "file_service.h"
#include "forwarded_for.h"
#include "http_listener.h"
#include "memory_budget.h"
#include "memory_release.h"
#include "request_decoder.h"
#include "server_counters.h"
#include "server_files.h"
#include "server_log.h"
#include "upload_store.h"
#include "work_pool.h"

namespace {

constexpr char kUploadsOff[] = "uploads are switched off on this server";

// Maps the upload options onto the store's limits. Start and UpdateLimits both go through it, so a
// start and a running change agree.
TUploadStore::TLimits UploadLimits(const TServerOptions& options) {
  TUploadStore::TLimits limits;
  limits.stream_bytes = options.upload_limit;
  limits.max_streams = options.max_upload_streams;
  limits.max_streams_per_owner = options.max_upload_streams_per_address;
  limits.idle = std::chrono::seconds(options.upload_idle_seconds);
  limits.lifetime = std::chrono::seconds(options.upload_lifetime_seconds);
  limits.disk_bytes = options.upload_disk_bytes;
  return limits;
}

// The listener limits that UpdateLimits may change while serving; Start passes the same options,
// with the rest, through TSettings.
THttpListener::TLimits ListenerLimits(const TServerOptions& options) {
  THttpListener::TLimits limits;
  limits.max_body_bytes = options.max_body_bytes;
  limits.body_memory_bytes = options.body_memory_bytes;
  limits.answer_memory_bytes = options.answer_memory_bytes;
  limits.header_timeout_seconds = options.header_timeout_seconds;
  limits.min_body_bytes_per_second = options.min_body_bytes_per_second;
  limits.min_answer_bytes_per_second = options.min_answer_bytes_per_second;
  return limits;
}

// How often the maintenance thread gives freed memory back, and how many of
// its rounds pass between two looks for idle upload streams.
constexpr std::chrono::seconds kMaintenancePeriod{2};
// With a 2 s period, idle upload streams are looked for every fifth round, about every 10 s.
constexpr int kUploadCheckRounds = 5;

}  // namespace

// A registered command. A heavy one runs on the server's work pool
// (through the listener); its quick part, when it has one, runs first on the worker thread
// and answers the cases that need no heavy work (true with the answer).
struct TCommand {
  // Runs inside Handle for a plain command, and later as heavy work when heavy is set.
  TCommandHandler handler;
  bool heavy = false;
  // Called only for a heavy command; false leaves the answer to the handler.
  std::function<bool(const TServerRequest&, TServerAnswer*)> quick;
};

struct TCorvaneServer::TImpl : public THttpHandler {
  explicit TImpl(TServerOptions opts) : options(std::move(opts)) {}

  TServerOptions options;
  TAtomicCounters counters;

  // Guards registry and health_lines: each request takes it as a reader, registration as a writer.
  mutable TSharedMutex registry_mutex;
  std::map<std::string, TCommand> registry GUARDED_BY(registry_mutex);

  // Set by ResolveServedRoot at Start and given to the file service.
  std::string real_root;
  std::string upload_dir;
  // True only for a folder Start made itself; Release removes that folder and leaves a configured
  // one.
  bool own_upload_dir = false;
  // The heavy work of requests and the file service's work ahead; outlives
  // both.
  std::unique_ptr<TWorkPool> pool;
  // Null unless uploads are on; the built-in upload commands refuse while it is null.
  std::unique_ptr<TUploadStore> uploads;
  std::unique_ptr<TFileService> files;
  std::unique_ptr<THttpListener> listener;
  // ResetCounters starts the listener's counts afresh from these.
  std::atomic<uint64_t> listener_dropped_base{0};
  std::atomic<uint64_t> listener_busy_base{0};
  std::atomic<uint64_t> listener_answer_base{0};

  TMutex maintenance_mutex;
  std::condition_variable maintenance_cv;
  // Ends the maintenance thread; Start clears it and Release sets it.
  bool maintenance_stop GUARDED_BY(maintenance_mutex) = false;
  std::thread maintenance;

  // Limits that UpdateLimits may change while serving.
  std::atomic<int64_t> max_unpacked_bytes{0};
  std::atomic<bool> log_requests{true};
  std::function<std::string()> health_lines GUARDED_BY(registry_mutex);

  void RegisterBuiltIns() EXCLUDES(registry_mutex);
  // The peer named in the log: the forwarded client for a trusted proxy.
  std::string LogPeer(const THttpRequest& http) const {
    // Any other peer is logged as it is, and an empty forwarded client falls back to the peer.
    if (options.trusted_proxy.empty() || PeerAddress(http.peer) != options.trusted_proxy) {
      return http.peer;
    }
    const std::string client = ForwardedClient(http, options.trusted_proxy);
    return client.empty() ? http.peer : client;
  }
  std::shared_ptr<const std::string> Handle(const THttpRequest& http, THeavyWork* heavy) override;
  // Runs a command's handler, turning what it throws into a refusal.
  static TServerAnswer Run(const TCommandHandler& handler, const TServerRequest& request);
  // The framed answer, counted and logged.
  std::shared_ptr<const std::string> Conclude(const std::string& peer, const std::string& command,
                                              TServerAnswer answer,
                                              std::chrono::steady_clock::time_point start);
  std::shared_ptr<const std::string> Refusal(const THttpRequest& http,
                                             const std::string& text) override;
  bool PlainPage(const std::string& url, std::string* text) override;
  TServerCounters Snapshot() const;
  void Release();
};

// Built-ins are plain registry entries, so RegisterCommand can replace or erase them.
void TCorvaneServer::TImpl::RegisterBuiltIns() {
  TWriterLock lock(registry_mutex);
  registry["TEST_SERVER_ALIVE"].handler = [](const TServerRequest&) {
    return PayloadAnswer("RESULTOK");
  };
  registry["ECHO"].handler = [](const TServerRequest& request) {
    return PayloadAnswer(request.body);
  };
  registry["GET_SERVER_STREAM_ID"].handler = [this](const TServerRequest& request) {
    std::string id, error;
    // uploads is null until Start and after Stop, so it is checked on every call.
    if (!uploads) return RefusalAnswer(kUploadsOff);
    if (!uploads->Open(request.client, &id, &error)) return RefusalAnswer(error);
    return PayloadAnswer(id);
  };
  registry["UPLOAD_STREAM_TO_SERVER"].heavy = true;  // a disk write
  registry["UPLOAD_STREAM_TO_SERVER"].handler = [this](const TServerRequest& request) {
    const std::string id = request.Item("_STREAM_ID");
    if (id.empty()) return RefusalAnswer("missing item _STREAM_ID");
    int64_t total = 0;
    std::string error;
    if (!uploads) return RefusalAnswer(kUploadsOff);
    if (!uploads->Append(id, request.body, &total, &error)) return RefusalAnswer(error);
    // The answer is the count of bytes taken from this request; the running total is not sent.
    return PayloadAnswer(std::to_string(request.body.size()));
  };
  registry["GET_SERVER_FILE_SIZE_TIME"].handler = [this](const TServerRequest& request) {
    return files ? files->SizeTime(request) : RefusalAnswer("server not started");
  };
  // Reading, packing and digests on the background threads; refusals and
  // digests confirmed from the cache at once.
  registry["GET_SERVER_FILE_STREAM"].heavy = true;
  registry["GET_SERVER_FILE_STREAM"].quick = [this](const TServerRequest& request,
                                                    TServerAnswer* answer) {
    // files is null before Start and after Stop, and the quick part then answers with a refusal
    // itself.
    if (files) return files->QuickStream(request, answer);
    *answer = RefusalAnswer("server not started");
    return true;
  };
  registry["GET_SERVER_FILE_STREAM"].handler = [this](const TServerRequest& request) {
    return files ? files->Stream(request) : RefusalAnswer("server not started");
  };
  registry["SERVER_STATS"].handler = [this](const TServerRequest&) {
    // Only the request counters; the listener's counts appear on the health page.
    const TServerCounters c = counters.Snapshot();
    return PayloadAnswer("requests=" + std::to_string(c.requests) +
                         ",data_pieces=" + std::to_string(c.data_pieces) +
                         ",digest_confirmed_pieces=" + std::to_string(c.digest_confirmed_pieces) +
                         ",file_info_requests=" + std::to_string(c.file_info_requests) +
                         ",errors=" + std::to_string(c.errors));
  };
}

TServerAnswer TCorvaneServer::TImpl::Run(const TCommandHandler& handler,
                                         const TServerRequest& request) {
  // Anything a handler throws becomes a refusal, so an exception never leaves the request
  // unanswered.
  try {
    return handler(request);
  } catch (const std::exception& e) {
    return RefusalAnswer(std::string("server error: ") + e.what());
  } catch (...) {
    return RefusalAnswer("server error");
  }
}

std::shared_ptr<const std::string> TCorvaneServer::TImpl::Handle(const THttpRequest& http,
                                                                 THeavyWork* heavy) {
  const auto start = std::chrono::steady_clock::now();
  // Counted before decoding, so refused requests count too.
  counters.requests++;
  TServerRequest request;
  TServerAnswer answer;
  std::string error;
  TDecodeSettings settings;
  settings.login_key = options.login_key;
  // The limit is read once per request. The settings point at uploads and at the listener's body
  // memory, each null when absent.
  settings.max_unpacked_bytes = max_unpacked_bytes.load();
  settings.uploads = uploads.get();
  settings.body_memory = listener ? listener->BodyMemory() : nullptr;
  bool decoded = false;
  try {
    decoded = DecodeRequest(http, settings, &request, &error);
  } catch (const std::bad_alloc&) {
    error = "server out of memory while decoding the request";
  }
  // A request that fails to decode is logged under whatever command the decoder filled in, which
  // may be empty.
  if (!decoded) return Conclude(LogPeer(http), request.command, RefusalAnswer(error), start);
  request.client = ClientAddress(http, options.trusted_proxy);

  // A copy taken under the reader lock: the registry may change while this request runs, and its
  // handler stays the same.
  TCommand command;
  {
    TReaderLock lock(registry_mutex);
    auto it = registry.find(request.command);
    if (it != registry.end()) command = it->second;
  }
  if (!command.handler) {
    // The refusal text is a fixed prefix followed by the requested name.
    return Conclude(LogPeer(http), request.command,
                    RefusalAnswer("查無此程式NOFUNCTION" + request.command), start);
  }
  // For a heavy command the quick part may answer at once; otherwise the work is handed back
  // through *heavy.
  if (command.heavy) {
    bool answered = false;
    if (command.quick) {
      try {
        answered = command.quick(request, &answer);
      } catch (const std::exception& e) {
        answer = RefusalAnswer(std::string("server error: ") + e.what());
        answered = true;
      }
    }
    // The closure holds copies of the peer and the handler and owns the request, so it uses
    // nothing of http; run later, it returns the framed answer through Conclude. nullptr, with
    // *heavy set, leaves the answer to that closure.
    if (!answered) {
      *heavy = [this, peer = LogPeer(http), request = std::move(request),
                handler = std::move(command.handler),
                start] { return Conclude(peer, request.command, Run(handler, request), start); };
      return nullptr;
    }
  } else {
    answer = Run(command.handler, request);
  }
  // Plain commands and quick answers are concluded here, at once.
  return Conclude(LogPeer(http), request.command, std::move(answer), start);
}

std::shared_ptr<const std::string> TCorvaneServer::TImpl::Conclude(
    const std::string& peer, const std::string& command, TServerAnswer answer,
    std::chrono::steady_clock::time_point start) {
  std::shared_ptr<const std::string> framed;
  if (answer.ok) {
    try {
      // A prepared frame is sent only when its check matches the payload now in the answer;
      // otherwise the payload is packed and framed afresh.
      if (answer.framed && PayloadCheck(answer.payload) == answer.framed_check) {
        framed = answer.framed;
      } else {
        framed = std::make_shared<const std::string>(FrameAnswer(answer.payload));
      }
    } catch (const std::exception& e) {
      // A packing failure, such as std::bad_alloc, turns the answer into a refusal below.
      answer = RefusalAnswer(std::string("server error: ") + e.what());
    }
  }
  // Every refusal, whether from a handler or from framing, is counted as an error and framed as
  // text.
  if (!answer.ok) {
    counters.errors++;
    framed = std::make_shared<const std::string>(FrameError(answer.error_text));
  }
  if (log_requests) {
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // The logged size is the unpacked payload size, and zero for a refusal.
    LogRequest(peer, command, answer.ok, answer.error_text, answer.ok ? answer.payload.size() : 0,
               ms);
  }
  // Never null: each path above sets framed.
  return framed;
}

// A refusal with no command: counted as a request and an error, logged with an empty command and
// zero time, and framed as error text.
std::shared_ptr<const std::string> TCorvaneServer::TImpl::Refusal(const THttpRequest& http,
                                                                  const std::string& text) {
  counters.requests++;
  counters.errors++;
  if (log_requests) LogRequest(LogPeer(http), "", false, text, 0, 0.0);
  return std::make_shared<const std::string>(FrameError(text));
}

TServerCounters TCorvaneServer::TImpl::Snapshot() const {
  TServerCounters c = counters.Snapshot();
  if (listener) {
    // The listener's own counts are never reset here; subtracting the bases taken by ResetCounters
    // makes them start from zero at that moment.
    c.connections_dropped += listener->DroppedConnections() - listener_dropped_base;
    c.busy_refusals += listener->BusyRefusals() - listener_busy_base;
    c.answer_refusals += listener->AnswerRefusals() - listener_answer_base;
  }
  return c;
}

bool TCorvaneServer::TImpl::PlainPage(const std::string& url, std::string* text) {
  // Only /healthz is served here; false for any other URL.
  if (url != "/healthz") return false;
  const TServerCounters c = Snapshot();
  *text = "ok\nrequests " + std::to_string(c.requests) + "\nerrors " + std::to_string(c.errors) +
          "\ndata_pieces " + std::to_string(c.data_pieces) + "\ndigest_confirmed_pieces " +
          std::to_string(c.digest_confirmed_pieces) + "\nfile_info_requests " +
          std::to_string(c.file_info_requests) + "\npieces_digested " +
          std::to_string(c.pieces_digested) + "\npieces_packed " + std::to_string(c.pieces_packed) +
          "\nread_ahead_files " + std::to_string(c.read_ahead_files) + "\nconnections_dropped " +
          std::to_string(c.connections_dropped) + "\nbusy_refusals " +
          std::to_string(c.busy_refusals) + "\nanswer_refusals " +
          std::to_string(c.answer_refusals) + "\nrefused_connections_per_address " +
          std::to_string(listener ? listener->PerAddressRefusals() : 0) +
          "\nrefused_upload_streams " + std::to_string(uploads ? uploads->Refusals().total : 0) +
          "\nrefused_upload_streams_per_address " +
          std::to_string(uploads ? uploads->Refusals().per_owner : 0) + "\nbody_bytes_held " +
          std::to_string(listener ? listener->BodyBytesHeld() : 0) + "\nanswer_bytes_held " +
          std::to_string(listener ? listener->AnswerMemory()->Held() : 0) + "\ncache_bytes " +
          std::to_string(files ? files->cache().UsedBytes() : 0) + "\nupload_streams " +
          std::to_string(uploads ? uploads->OpenCount() : 0) + "\n";
  // The callback is copied under the lock and called outside it, so a slow callback does not hold
  // back registration or request lookups.
  std::function<std::string()> lines;
  {
    TReaderLock lock(registry_mutex);
    lines = health_lines;
  }
  if (lines) *text += lines();
  return true;
}

// The order matters. The maintenance thread uses uploads, so it is joined first; the pool outlives
// the file service and the upload store; the private upload folder goes only once the store is
// gone.
void TCorvaneServer::TImpl::Release() {
  {
    TMutexLock lock(maintenance_mutex);
    maintenance_stop = true;
  }
  maintenance_cv.notify_all();
  if (maintenance.joinable()) maintenance.join();
  files.reset();
  uploads.reset();
  pool.reset();  // runs what is still queued
  if (own_upload_dir) RemoveFolder(upload_dir);
  own_upload_dir = false;
}

// Built-ins exist from construction, so they can be replaced before Start.
TCorvaneServer::TCorvaneServer(TServerOptions options)
    : impl_(std::make_unique<TImpl>(std::move(options))) {
  impl_->RegisterBuiltIns();
}

TCorvaneServer::~TCorvaneServer() { Stop(); }

bool TCorvaneServer::Start(std::string* error) {
  TImpl& s = *impl_;
  // A second Start while running fails; after Stop the server can start again.
  if (s.listener) {
    *error = "server already started";
    return false;
  }
  if (!ResolveServedRoot(s.options.root, &s.real_root, error)) return false;

  // Copies the live limits from the options; UpdateLimits can change them later.
  s.max_unpacked_bytes = s.options.max_unpacked_bytes;
  s.log_requests = s.options.log_requests;
  if (s.options.uploads) {
    if (s.options.upload_dir.empty()) {
      if (!MakePrivateFolder("corvane-uploads", &s.upload_dir, error)) return false;
      s.own_upload_dir = true;
    } else {
      s.upload_dir = s.options.upload_dir;
      if (!EnsureFolder(s.upload_dir, error)) return false;
    }
    s.uploads = std::make_unique<TUploadStore>(s.upload_dir, UploadLimits(s.options));
  }

  s.pool = std::make_unique<TWorkPool>(s.options.background_threads);

  THttpListener::TSettings http;
  http.address = s.options.listen_address;
  http.port = s.options.port;
  http.threads = s.options.threads;
  http.pool = s.pool.get();
  http.max_connections = s.options.max_connections;
  http.max_connections_per_address = s.options.max_connections_per_address;
  http.connection_timeout_seconds = s.options.connection_timeout_seconds;
  http.header_timeout_seconds = s.options.header_timeout_seconds;
  http.min_body_bytes_per_second = s.options.min_body_bytes_per_second;
  http.body_grace_seconds = s.options.body_grace_seconds;
  http.min_answer_bytes_per_second = s.options.min_answer_bytes_per_second;
  http.answer_grace_seconds = s.options.answer_grace_seconds;
  http.max_body_bytes = s.options.max_body_bytes;
  http.body_memory_bytes = s.options.body_memory_bytes;
  http.answer_memory_bytes = s.options.answer_memory_bytes;
  http.log_errors = s.options.log_requests;
  http.trusted_proxy = s.options.trusted_proxy;
  // Set before the listener's threads start: their requests read it (the
  // health page asks the listener for its counts, the decoder for its body
  // memory).
  s.listener = std::make_unique<THttpListener>(http, &s);

  // The file service takes the listener's answer memory, so the listener is built before it but
  // started only once the service exists.
  TFileService::TSettings settings;
  settings.real_root = s.real_root;
  settings.cache_bytes = s.options.cache_bytes;
  settings.max_piece_bytes = s.options.max_piece_bytes;
  settings.prefetch = s.options.prefetch;
  settings.pool = s.pool.get();
  settings.answer_memory = s.listener->AnswerMemory();
  s.files = std::make_unique<TFileService>(settings, &s.counters);

  // On failure nothing keeps running: Release drops the file service, uploads and pool, and the
  // listener goes after them.
  if (!s.listener->Start(error)) {
    s.Release();
    s.listener.reset();  // after the file service, which holds its answer memory
    return false;
  }

  // Periodic work: freed memory back to the system (answers of clients that
  // have gone), and idle upload streams dropped when uploads are on.
  {
    TMutexLock lock(s.maintenance_mutex);
    // Cleared for a restart after Stop, which left it set.
    s.maintenance_stop = false;
  }
  // The thread holds maintenance_mutex only while it waits; it unlocks for the work, so Release
  // can set the stop flag and notify without waiting for the work to end.
  s.maintenance = std::thread([&s] {
    TMutexLock lock(s.maintenance_mutex);
    for (int round = 1; !s.maintenance_stop; ++round) {
      // Wakes after kMaintenancePeriod or when Release notifies; the flag is checked again because
      // a wake may be spurious.
      s.maintenance_cv.wait_for(lock.Native(), kMaintenancePeriod);
      if (s.maintenance_stop) break;
      lock.Unlock();
      ReturnFreedMemory();
      // round counts from 1, so idle streams are dropped on rounds 5, 10, 15 and so on.
      if (s.uploads && round % kUploadCheckRounds == 0) s.uploads->DropIdle();
      lock.Lock();
    }
  });
  return true;
}

// Stops the listener before Release tears down what its requests use. Without a listener Stop
// returns at once, so a second call, or the destructor's call, does nothing.
void TCorvaneServer::Stop() {
  TImpl& s = *impl_;
  if (!s.listener) return;
  s.listener->Stop();
  s.Release();
  s.listener.reset();  // after the file service, which holds its answer memory
}

// Zero before Start and after Stop.
int TCorvaneServer::Port() const { return impl_->listener ? impl_->listener->Port() : 0; }

TServerCounters TCorvaneServer::Counters() const { return impl_->Snapshot(); }

// The request counters are zeroed; the listener's counts are kept and rebased, since they are not
// reset here.
void TCorvaneServer::ResetCounters() {
  impl_->counters.Reset();
  if (impl_->listener) {
    impl_->listener_dropped_base = impl_->listener->DroppedConnections();
    impl_->listener_busy_base = impl_->listener->BusyRefusals();
    impl_->listener_answer_base = impl_->listener->AnswerRefusals();
  }
}

// Only these limits change while serving; the other options keep their Start values.
void TCorvaneServer::UpdateLimits(const TServerOptions& changed) {
  TImpl& s = *impl_;
  s.max_unpacked_bytes = changed.max_unpacked_bytes;
  s.log_requests = changed.log_requests;
  if (s.files) s.files->SetMaxPieceBytes(changed.max_piece_bytes);
  if (s.uploads) s.uploads->SetLimits(UploadLimits(changed));
  if (s.listener) {
    s.listener->UpdateLimits(ListenerLimits(changed));
  }
}

// A null handler removes the command. Otherwise the entry is replaced whole, so a built-in's heavy
// flag and quick part are dropped.
void TCorvaneServer::RegisterCommand(const std::string& name, TCommandHandler handler) {
  TWriterLock lock(impl_->registry_mutex);
  if (handler) {
    impl_->registry[name] = TCommand{std::move(handler), false, nullptr};
  } else {
    impl_->registry.erase(name);
  }
}

void TCorvaneServer::RegisterHeavyCommand(const std::string& name, TCommandHandler handler) {
  TWriterLock lock(impl_->registry_mutex);
  if (handler) {
    // A heavy command registered here has no quick part.
    impl_->registry[name] = TCommand{std::move(handler), true, nullptr};
  } else {
    impl_->registry.erase(name);
  }
}

int TCorvaneServer::HeavyInFlight() const {
  return impl_->listener ? impl_->listener->HeavyInFlight() : 0;
}

// Its text is appended to /healthz as it is; an empty function adds nothing.
void TCorvaneServer::SetHealthLines(std::function<std::string()> lines) {
  TWriterLock lock(impl_->registry_mutex);
  impl_->health_lines = std::move(lines);
}

// An empty handler when the name is not registered.
TCommandHandler TCorvaneServer::Handler(const std::string& name) const {
  TReaderLock lock(impl_->registry_mutex);
  auto it = impl_->registry.find(name);
  return it == impl_->registry.end() ? TCommandHandler() : it->second.handler;
}
