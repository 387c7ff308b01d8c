// OpenSSL start and stop, and the object identifiers the library adds to OpenSSL's table.
#pragma once

// The library's object identifiers. OpenSSL already knows some of them: those keep OpenSSL's
// own NID; the rest are created at start. Never rely on a NID's numeric value.
enum class LumadexOid {
  TsToken,        // 1.2.840.113549.1.9.16.2.14, the time-stamp token attribute of a signer
  Dir,            // 2.5.29.28, issuing distribution point
  SubjDirAttrs,   // 2.5.29.9
  QcCompliance,   // 0.4.0.1862.1.1
  QcLimitValue,   // 0.4.0.1862.1.2
  QcRetentionPeriod,  // 0.4.0.1862.1.3
  QcSSCD,         // 0.4.0.1862.1.4
};

int LumadexNid(LumadexOid oid);

void StartOpenSsl();
void StopOpenSsl();
