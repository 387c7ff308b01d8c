// The library's cached configuration files in the all-users data folder.
#pragma once

namespace wrapperservice {

// Deletes every "*ConfigDbDefault.cfg", then every "*ConfigDb.cfg", of the folder itself (not of
// its subfolders), so that the next start reads the configuration afresh.
void DeleteConfigurationFiles();

}  // namespace wrapperservice
