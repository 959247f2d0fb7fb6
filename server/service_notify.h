// Telling the service manager about the server's state (a systemd unit of
// Type=notify waits for "ready" before it counts the service as started).
//
// Both calls do nothing and succeed when the process was not started by a
// service manager that asked for notifications (NOTIFY_SOCKET unset). On
// failure they return false with a message in *error; the server keeps
// running either way. Any thread may call them.
#pragma once

#include <string>

// The server listens and answers: "READY=1" with status as the status text.
bool NotifyServiceReady(const std::string& status, std::string* error);

// The server has begun to stop: "STOPPING=1".
bool NotifyServiceStopping(std::string* error);
