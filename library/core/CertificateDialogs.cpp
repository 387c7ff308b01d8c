// The list of the session's keys, for looking only; the certificate view itself is the
// platform's.
#include "library/core/KeyChooser.h"
#include "library/core/SecurityCore.h"

void CSecurityCore::ViewUserCertsList() {
  // For looking only: what the chooser answers (11108 for a session without usable keys) is
  // of no use to the caller.
  SelectUserKey(owner, engineName, session, KEY_USAGE_ANY, nullptr, nullptr, nullptr, nullptr, 0);
}
