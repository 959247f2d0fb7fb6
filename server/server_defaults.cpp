/*
 * Default thread counts from the reported core count; a report of 0 (unknown) gives 2.
 */
#include "server_defaults.h"

#include <algorithm>
#include <thread>

int DefaultWorkerThreads() {
  return static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
}

int DefaultBackgroundThreads() {
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
}
