// The certificate view and the list of the session's keys for looking only.
#pragma once
#include <openssl/x509.h>

#include <functional>

#include "platform/Hwnd.h"

// The certificate view's object name and control identifiers.
#define CERTIFICATE_DIALOG_NAME "CertificateDialog"
#define IDC_CERT_SUBJECT 1001
#define IDC_CERT_ISSUER 1002
#define IDC_CERT_VALID_FROM 1003
#define IDC_CERT_VALID_TO 1004
#define IDC_CERT_SERIAL 1005
#define IDC_CERT_DETAILS 1010

// Shows the certificate (a summary, and OpenSSL's full print-out) modally on the GUI thread,
// owned by owner, while the calling thread waits; read-only. opened, when given, runs on the GUI
// thread once the dialog is on screen. Nothing is shown for a certificate without a DER
// encoding, or without a GUI. Always 0.
int ShowCertificateDialog(HWND owner, X509* cert, const std::function<void()>& opened = {});
