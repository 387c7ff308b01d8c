/*
 * Builds the one-node XML report for an unsigned document, escaping every value it inserts.
 */
#include "clientkit/widgets/PreviewDescription.h"

#include <QRegularExpression>

namespace clientkit {

bool IsPlainExtension(const QString& extension)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_-]{1,16}$"));
    return plain.match(extension).hasMatch();
}

QString PreviewDescription(const QString& path, qint64 size)
{
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    QString type = dot < 0 ? QString() : path.mid(dot + 1);
    if (!IsPlainExtension(type)) type.clear();
    // The label takes the last three characters of the path, whatever they are. For example,
    // "a.pdf" gives the label "Documento pdf" and the type "pdf".
    const QString label = QStringLiteral("Documento ") + path.right(3);
    return QStringLiteral("<PKCS7DATA icon=\"IDIP7DATA2\" label=\"%1\" status=\"0\" level=\"1\">"
                          "<STATUS label=\"Tipo File\">%2</STATUS><LENGTH label=\"dimensione\">%3</LENGTH></PKCS7DATA>")
        .arg(label.toHtmlEscaped(), type.toHtmlEscaped(), QString::number(size));
}

}  // namespace clientkit
