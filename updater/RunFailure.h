// What a run that did not end as it should, or a mirror that ends without a check that did,
// tells whoever started the program: the reason in Italian, with the window's own words for the
// step that failed and, where they do not tell it, the log's, and where the log is when one was
// written.
#pragma once
#include <string>
#include <vector>

#include "updater/ActivityList.h"

namespace updatra {

// failed: the run's failed rows in list order. A row that only says it was aborted is named
// when no other row tells why. logFile: empty when the run wrote no log.
std::string RunFailureText(const std::vector<FailedRow>& failed, const std::string& logFile);

}  // namespace updatra
