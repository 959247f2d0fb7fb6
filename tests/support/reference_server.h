// The reference server a download test talks to: one in this process (the
// server library; Linux only), or one that runs already, named by
// CORVANE_SERVER_PORT with its served folder in CORVANE_SERVER_ROOT (as in
// the Windows test stage, where the server is the Linux program beside the
// Windows test under wine, and the folder a path that wine maps, Z:/...).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class TCorvaneServer;
class TTempDir;

// What the server counted since the counts were last reset.
struct TServerCounts {
  uint64_t requests = 0;  // not counting the questions for these counts
  uint64_t data_pieces = 0;
  uint64_t digest_confirmed_pieces = 0;
  uint64_t file_info_requests = 0;
};

class TReferenceServer {
 public:
  TReferenceServer();
  ~TReferenceServer();  // stops a server of this process
  TReferenceServer(const TReferenceServer&) = delete;
  TReferenceServer& operator=(const TReferenceServer&) = delete;

  // True when both variables name a running server.
  static bool ExternalNamed();

  // Takes the running server, or starts one in this process (on a free
  // port, serving a new temporary folder); false with a message.
  bool Start(std::string* error);
  // Starts one in this process whatever the variables name, for a test
  // that changes the server's commands (in_process() is then not null);
  // false with a message in a build without the server library.
  // Background_threads above 0 sizes the server's work pool (the threads
  // that answer piece requests at once).
  bool StartInProcess(std::string* error, int background_threads = 0);
  int port() const { return port_; }
  // The served folder, as this program names it.
  const std::string& root() const { return root_; }
  // The server of this process, or null for a running one.
  TCorvaneServer* in_process() { return server_.get(); }

  // Counts since Start or the last ResetCounts (a running server is asked
  // with "SERVER_STATS"). False with a message when it cannot be asked.
  bool Counts(TServerCounts* counts, std::string* error);
  bool ResetCounts(std::string* error);

 private:
  bool AskCounts(TServerCounts* counts, std::string* error);

  int port_ = 0;
  std::string root_;
  std::unique_ptr<TCorvaneServer> server_;
  std::unique_ptr<TTempDir> own_root_;  // the folder a server of this process serves
  TServerCounts base_;                  // a running server's counts at the last reset
  uint64_t questions_ = 0;              // "SERVER_STATS" asked since (each counts itself)
};
