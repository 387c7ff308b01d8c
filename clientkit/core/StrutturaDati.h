// The detail rows (name, value) of one node of the signature tree, and a marked node.
#pragma once

#include <QString>

#include <array>
#include <cstdint>

namespace clientkit {

struct StrutturaDati {
    static constexpr int MAX_ROWS = 20;
    std::array<QString, MAX_ROWS> values;
    std::array<QString, MAX_ROWS> names;
    int32_t count = 0;  // rows 0 to count - 1 are meaningful

    // False (row dropped) when the record is full.
    bool AddRow(const QString& name, const QString& value);
    // The value of the first row of that name among the rows in use; null when none.
    QString Value(const QString& name) const;
};

// Rows whose value is a certificate in base64 DER: the library writes "Cert.", older reports
// and the programs' own fragments "Certificato" and "Certificato Firmatario".
bool IsCertificateRow(const QString& name);
bool HasCertificateRow(const StrutturaDati& rows);

// A marked node of the signature tree: its item and the signer index of its "Indice" row.
struct TreeItemData {
    quintptr item = 0;
    int32_t index = 0;
};

}  // namespace clientkit
