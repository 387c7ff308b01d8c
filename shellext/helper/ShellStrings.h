// The helper's own English texts, by their numbers; the failure text of an operation is the only
// Italian one and is made by the command run.
#pragma once

#include <QString>

#include <map>

namespace shellext {

enum : int {
    STR_FUNCTION_DISABLED = 142,
    STR_FILES_AND_FOLDERS = 144,
    STR_GROUP_QUESTION = 145,
    STR_SERVICE_MISSING = 146,
    STR_COUNTERSIGN_ONLY_SIGN = 148,
    STR_CLEAR_DOCUMENT = 149,
    STR_ARCHIVE_CORRUPT = 150,
    STR_OVERWRITE_ARCHIVE_FILES = 151,
    STR_DATA_ERROR = 152,
    STR_NO_DETAILS = 153,
    STR_CANCELED = 154,
    STR_COMPLETED = 155,
    STR_CONFIRM_WIPE = 156,
    STR_OVERWRITE_OUTPUT = 157,
};

// Number to text; 143, 155 and 157 hold one "%s" each, the others none.
const std::map<int, QString>& ShellStrings();
QString ShellString(int id);
// The string with its one "%s" replaced by value.
QString ShellString(int id, const QString& value);

}  // namespace shellext
