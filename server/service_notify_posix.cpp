// Notifications to the service manager through libsystemd's sd_notify.

#include <systemd/sd-daemon.h>

#include <string>

#include "base/error.h"
#include "service_notify.h"

namespace {

bool Notify(const std::string& state, std::string* error) {
  // sd_notify answers 0 when NOTIFY_SOCKET is unset, > 0 when sent.
  const int result = sd_notify(0, state.c_str());
  if (result >= 0) return true;
  *error = "cannot notify the service manager: " + ErrnoText(-result);
  return false;
}

}  // namespace

bool NotifyServiceReady(const std::string& status, std::string* error) {
  return Notify("READY=1\nSTATUS=" + status, error);
}

bool NotifyServiceStopping(std::string* error) { return Notify("STOPPING=1", error); }
