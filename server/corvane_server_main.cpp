// corvane-server: the reference server as a program. Options: --help.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corvane_server.h"
#include "corvane_version.h"
#include "memory_release.h"
#include "origin_mirror.h"
#include "server_log.h"
#include "server_options.h"
#include "service_notify.h"
#include "setting_checks.h"

namespace {

// What the launchers fetch; a root without it serves them nothing.
constexpr char kBrowserFile[] = "_WEBPATH/CorvanePage/Nimbara.exe";

int Fail(int status, const std::string& message, bool point_to_help) {
  std::fprintf(stderr, "corvane-server: %s\n%s", message.c_str(),
               point_to_help ? "(see corvane-server --help)\n" : "");
  return status;
}

// Every connection holds a descriptor: let the connection limit, not the
// default descriptor limit, decide how many are served.
void RaiseDescriptorLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

void WarnWithoutBrowserFile(const std::string& root) {
  struct stat st;
  const std::string path = root + "/" + kBrowserFile;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    LogLine("warning: " + path + " is missing: launchers will find nothing to fetch");
  }
}

// --check-config: the settings parsed; now what a server started with them
// would meet. Problems on standard error (exit status 1), notes on standard
// output.
int CheckConfig(const TServerProgramOptions& program) {
  const TSettingFindings found = CheckServerSettings(program.server);
  for (const std::string& note : found.notes)
    std::printf("corvane-server: note: %s\n", note.c_str());
  for (const std::string& problem : found.problems)
    std::fprintf(stderr, "corvane-server: %s\n", problem.c_str());
  const std::string file = program.config_file.empty() ? "" : " (" + program.config_file + ")";
  if (!found.problems.empty()) {
    std::fprintf(stderr, "corvane-server: configuration%s not usable\n", file.c_str());
    return 1;
  }
  std::printf("corvane-server: configuration ok%s\n", file.c_str());
  return 0;
}

// The settings a running server keeps until it is started again, by the
// names of their options, where reread differs from running.
std::string SettingsNeedingRestart(const TServerOptions& running, const TServerOptions& reread) {
  const struct {
    const char* name;
    bool changed;
  } settings[] = {
      {"root", running.root != reread.root},
      {"listen", running.listen_address != reread.listen_address || running.port != reread.port},
      {"login-key", running.login_key != reread.login_key},
      {"threads", running.threads != reread.threads},
      {"max-connections", running.max_connections != reread.max_connections},
      {"max-connections-per-address",
       running.max_connections_per_address != reread.max_connections_per_address},
      {"timeout", running.connection_timeout_seconds != reread.connection_timeout_seconds},
      {"cache", running.cache_bytes != reread.cache_bytes},
      {"no-uploads", running.uploads != reread.uploads},
      {"upload-dir", running.upload_dir != reread.upload_dir},
      {"trusted-proxy", running.trusted_proxy != reread.trusted_proxy},
      {"no-prefetch", running.prefetch != reread.prefetch},
      {"mirror-of",
       running.mirror_host != reread.mirror_host || running.mirror_port != reread.mirror_port},
      {"mirror-check", running.mirror_check_seconds != reread.mirror_check_seconds},
      {"mirror-publisher-key", running.mirror_publisher_key != reread.mirror_publisher_key},
  };
  std::string names;
  for (const auto& setting : settings) {
    if (setting.changed) names += (names.empty() ? "" : ", ") + std::string(setting.name);
  }
  return names;
}

// SIGHUP: the log file is reopened and the configuration file's limits are
// taken again (the command line still wins).
void Reload(const std::vector<std::string>& args, const TServerOptions& running,
            TCorvaneServer* server) {
  TServerProgramOptions reread;
  std::string error;
  if (!ParseServerProgramOptions(args, &reread, &error)) {
    LogLine("SIGHUP: configuration not taken: " + error);
    return;
  }
  if (!reread.server.log_file.empty() && !OpenLogFile(reread.server.log_file, &error)) {
    LogLine("SIGHUP: " + error);
  }
  server->UpdateLimits(reread.server);
  LogLine("SIGHUP: log reopened, limits re-read");
  const std::string kept = SettingsNeedingRestart(running, reread.server);
  if (!kept.empty()) {
    LogLine("SIGHUP: changed but kept until the server is started again (restart it): " + kept);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  TServerProgramOptions program;
  std::string error;
  if (!ParseServerProgramOptions(args, &program, &error)) return Fail(2, error, true);
  if (program.help) {
    std::fputs(ServerUsageText().c_str(), stdout);
    return 0;
  }
  if (program.version) {
    std::fputs(VersionText("corvane-server").c_str(), stdout);
    return 0;
  }
  const TServerOptions& options = program.server;
  if (program.check_config) return CheckConfig(program);
  if (!options.log_file.empty() && !OpenLogFile(options.log_file, &error)) {
    return Fail(1, error, false);
  }
  ConfigureMemoryRelease();
  RaiseDescriptorLimit();

  // The signals are taken by sigwait below; every thread started from here
  // on inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal_number : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&signals, signal_number);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  TCorvaneServer server(options);
  std::unique_ptr<TOriginMirror> mirror;
  if (!options.mirror_host.empty()) {
    TMirrorSettings settings;
    settings.origin_host = options.mirror_host;
    settings.origin_port = options.mirror_port;
    settings.login_key = options.login_key;
    settings.publisher_key = options.mirror_publisher_key;
    settings.root = options.root;
    settings.check_interval = std::chrono::seconds(options.mirror_check_seconds);
    mirror = std::make_unique<TOriginMirror>(std::move(settings));
    if (!mirror->Start(&error)) return Fail(1, error, false);
    mirror->Install(&server);
  }
  if (!server.Start(&error)) return Fail(1, error, false);
  LogLine(
      "corvane-server serving " + options.root + " on " + options.listen_address + ":" +
      std::to_string(server.Port()) +
      (mirror ? " as a mirror of " + options.mirror_host + ":" + std::to_string(options.mirror_port)
              : std::string()));
  if (!mirror) WarnWithoutBrowserFile(options.root);  // a mirror fetches it on demand
  if (!NotifyServiceReady("serving on port " + std::to_string(server.Port()), &error)) {
    LogLine(error);
  }

  int signal_number = 0;
  while (sigwait(&signals, &signal_number) == 0 && signal_number == SIGHUP)
    Reload(args, options, &server);
  LogLine(std::string("stopping on ") + (signal_number == SIGINT    ? "SIGINT"
                                         : signal_number == SIGTERM ? "SIGTERM"
                                                                    : "SIGQUIT"));
  if (!NotifyServiceStopping(&error)) LogLine(error);
  if (mirror) mirror->Stop();  // wakes launchers waiting for a first fetch
  server.Stop();
  LogLine("stopped");
  return 0;
}
