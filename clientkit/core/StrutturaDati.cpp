/*
 * Fills and reads the fixed-size row record of one tree node, and picks out the rows that carry a
 * certificate by their name alone.
 */
#include "clientkit/core/StrutturaDati.h"

namespace clientkit {

bool StrutturaDati::AddRow(const QString& name, const QString& value)
{
    // A full record keeps its 20 rows unchanged; the new row is dropped and the caller only sees
    // false.
    if (count >= MAX_ROWS) return false;
    names[count] = name;
    values[count] = value;
    ++count;
    return true;
}

QString StrutturaDati::Value(const QString& name) const
{
    for (int i = 0; i < count; ++i)
        if (names[i] == name) return values[i];
    return {};
}

bool IsCertificateRow(const QString& name)
{
    return name == u"Cert." || name == u"Certificato" || name == u"Certificato Firmatario";
}

bool HasCertificateRow(const StrutturaDati& rows)
{
    for (int i = 0; i < rows.count; ++i)
        if (IsCertificateRow(rows.names[size_t(i)])) return true;
    return false;
}

}  // namespace clientkit
