// What `corvane-server --check-config` checks beyond the syntax of the
// settings: that a server started with them could serve.
#pragma once

#include <string>
#include <vector>

#include "server_types.h"

struct TSettingFindings {
  std::vector<std::string> problems;  // the server would not start or would serve nothing
  std::vector<std::string> notes;     // worth knowing, not a failure
};

// Looks, without changing anything, at
//   - the served folder: present, a folder, readable and searchable; run as
//     root (as for the packaged service, which runs as a user of its own),
//     readable and searchable by other users along its whole path;
//   - the browser file <root>/_WEBPATH/CorvanePage/Nimbara.exe: present,
//     a regular file, readable (by other users when run as root);
//   - the log file: present and writable, or its folder writable;
//   - the listening address: it can be bound now (one in use is a note: a
//     running server holds it);
//   - the memory limits: an answer memory smaller than the largest piece
//     (such pieces would always be refused), a body memory smaller than the
//     largest upload stream when uploads are on (such streams could never be
//     taken); no minimum answer rate is a note.
TSettingFindings CheckServerSettings(const TServerOptions& options);
