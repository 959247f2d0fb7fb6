/*
 * Gives the POSIX forms of the work-file queries.
 */
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "platform/native_path.h"
#include "platform/work_file.h"

bool WorkPathTaken(const std::u16string& path) {
  struct stat st;
  // lstat does not follow links, so a link to a folder counts as taken; a path that cannot be
  // examined counts as free.
  if (lstat(NativePath(path).c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

double LocalTimeOfDay() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  const double seconds = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec +
                         static_cast<double>(now.tv_nsec) / 1e9;
  const double fraction = seconds / 86400.0;
  // A leap second (tm_sec 60 at 23:59) can give 86400 seconds or more, so the fraction is held
  // below 1.
  return fraction < 1.0 ? fraction : 0.999999999;
}

// gettid through syscall gives the kernel's own thread number.
uint64_t CurrentThreadNumber() { return static_cast<uint64_t>(syscall(SYS_gettid)); }
