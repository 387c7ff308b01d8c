/*
 * Holds the helper's texts in one table keyed by the STR_ numbers, with lookup and
 * single-placeholder filling built on top.
 */
#include "shellext/helper/ShellStrings.h"

namespace shellext {

const std::map<int, QString>& ShellStrings()
{
    // Built once, on the first call, and shared by every later lookup.
    static const std::map<int, QString> table{
        {142, QStringLiteral("Function disabled")},
        {143, QStringLiteral("It was installed a software update of %s.\n\nPlease reboot the machine.")},
        {144, QStringLiteral("You can not select simultaneously\n\n objects of file-type and objects of folder-type")},
        {145, QStringLiteral("Do you want to group the selected documents?")},
        {146, QStringLiteral("Error opening CORE framework")},
        {148, QStringLiteral("Controfirma operation is enabled only for Digital Signature\n\nand Digital Qualified Signature")},
        {149, QStringLiteral("To verify this timestamp\n\n you must provide the original (clear) document.\n\nDo you want to "
                             "continue?\n\n(Press YES to select the file;\n\nPress NO for exit)")},
        {150, QStringLiteral("The information contained in the protected file is corrupt.")},
        {151, QStringLiteral("Some information contained in the protected file \n is already present on this PC in the same "
                             "path \n Do you want overwrite these files?")},
        {152, QStringLiteral("Error managing data")},
        {153, QStringLiteral("There aren't any details available to show")},
        {154, QStringLiteral("Operation canceled")},
        {155, QStringLiteral("%s operation completed Successfully!")},
        {156, QStringLiteral("Do you want to confirm the safe deletion of selected items?")},
        {157, QStringLiteral("%s already exists. Overwrite it?")},
    };
    return table;
}

QString ShellString(int id)
{
    // An id not in the table, such as 147, yields an empty string rather than an error.
    const auto it = ShellStrings().find(id);
    return it == ShellStrings().end() ? QString() : it->second;
}

QString ShellString(int id, const QString& value)
{
    QString text = ShellString(id);
    // Only the first "%s" is replaced; for example, 155 with "Sign" gives "Sign operation
    // completed Successfully!". A text without one, or an unknown id, comes back unchanged, and a
    // "%s" inside value itself is left as it is.
    const qsizetype at = text.indexOf(QStringLiteral("%s"));
    if (at >= 0) text.replace(at, 2, value);
    return text;
}

}  // namespace shellext
