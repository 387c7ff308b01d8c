// The certificate view: a summary of the certificate and OpenSSL's full print-out, read-only.
// Here rather than in the security library so that programs which never load the library (the
// viewers, the basket server) show the same view.
#pragma once
#include <openssl/x509.h>

#include <QByteArray>

#include <functional>

#include "platform/Hwnd.h"

// The view's object name and control identifiers.
#define CERTIFICATE_DIALOG_NAME "CertificateDialog"
#define IDC_CERT_SUBJECT 1001
#define IDC_CERT_ISSUER 1002
#define IDC_CERT_VALID_FROM 1003
#define IDC_CERT_VALID_TO 1004
#define IDC_CERT_SERIAL 1005
#define IDC_CERT_DETAILS 1010

namespace platform {

// Shows the certificate modally on the GUI thread, owned by owner, while the calling thread
// waits. opened, when given, runs on the GUI thread once the view is on screen. Nothing is shown
// for a certificate without a DER encoding, or without a GUI. Always 0.
int ShowCertificateView(HWND owner, X509* cert, const std::function<void()>& opened = {});
// The same for a DER certificate; false (nothing shown) when the bytes are not one.
bool ShowCertificateView(HWND owner, const QByteArray& der, const std::function<void()>& opened = {});

}  // namespace platform
