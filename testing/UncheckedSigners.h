// Reads a verification report as the library writes it: how many signers carry, as their own
// outcome, "no certificate-verification engine" (20127), which every signer gets while the suite
// ships no such engine.
#pragma once

#include <QRegularExpression>
#include <QString>

namespace lumadex::testsupport {

inline int UncheckedSigners(const QString& report)
{
    static const QRegularExpression signer(
        QStringLiteral(R"(<SIGNER [^>]*><STATUS label="Esito">20127 Verifica certificato non abilitata<)"));
    int count = 0;
    for (auto it = signer.globalMatch(report); it.hasNext(); it.next()) ++count;
    return count;
}

}  // namespace lumadex::testsupport
