// The OCSP engine's result codes (CrlFunctions::Check), as the library maps them into its own.
#pragma once

constexpr int OCSP_STORE_FAILED = 12001;           // no certificate store to verify the response
constexpr int OCSP_NO_RESPONDER_ANSWERED = 12003;  // every responder of the list failed to answer
constexpr int OCSP_NO_CERTS_IN_RESPONSE = 12004;
constexpr int OCSP_NO_CERT_ID = 12005;             // the request holds no identifier to look up
constexpr int OCSP_NO_STATUS = 12006;              // the response has no status for the certificate
constexpr int OCSP_RESPONSE_NOT_SUCCESSFUL = 12007;
constexpr int OCSP_NO_BASIC_RESPONSE = 12008;
constexpr int OCSP_EMPTY_RESPONDER_LIST = 12010;   // the list holds separators only
constexpr int OCSP_RESPONDER_WRONG_USAGE = 12011;  // extended key usage without OCSP signing
constexpr int OCSP_BAD_RESPONSE_SIGNATURE = 12012;
constexpr int OCSP_NONCE_MISMATCH = 12014;
constexpr int OCSP_VALIDITY_OUT_OF_RANGE = 12015;  // this update or next update
constexpr int OCSP_CERT_ID_FAILED = 12016;
constexpr int OCSP_NO_RESPONDER = 12017;
constexpr int OCSP_CERT_RESPONDERS_UNREADABLE = 12018;

// The reason output besides RFC 5280's reasons.
constexpr int OCSP_REASON_NOT_REVOKED = -1;
constexpr int OCSP_REASON_UNKNOWN = -2;
