/*
 * Shows a certificate in a modal Qt dialog with two tabs: a General tab with subject, issuer,
 * validity and serial, and a Details tab with OpenSSL's full text dump. Values are printed into
 * memory BIOs, copied out as strings, and placed in selectable labels tagged with control ids.
 * ShowCertificateView runs the dialog on the GUI thread and calls the opened callback once the
 * dialog is on screen. The DER overload parses the bytes first and hands the result to the X509
 * one.
 */
#include "platform/CertificateView.h"

#include <openssl/bio.h>
#include <openssl/bn.h>

#include <QDialog>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <string>

#include "platform/CertificateTime.h"
#include "platform/DialogControls.h"
#include "platform/GuiThread.h"

namespace platform {
namespace {

// Id of the OK button, and the dialog's result when it is pressed.
const int IDC_OK = 1;

// RDNs in the name's order, " = " and ", "; values that need RFC 2253 escaping are quoted.
constexpr unsigned long NAME_FLAGS = XN_FLAG_SPC_EQ | XN_FLAG_SEP_CPLUS_SPC | ASN1_STRFLGS_ESC_2253 |
                                     ASN1_STRFLGS_ESC_CTRL | ASN1_STRFLGS_ESC_QUOTE | ASN1_STRFLGS_UTF8_CONVERT |
                                     ASN1_STRFLGS_DUMP_UNKNOWN | ASN1_STRFLGS_DUMP_DER;

// Copies everything written to a memory BIO; the result is empty when nothing was written.
std::string BioText(BIO* out) {
  std::string text;
  char* data = nullptr;
  long length = BIO_get_mem_data(out, &data);
  if (data && length > 0) text.assign(data, static_cast<size_t>(length));
  return text;
}

std::string NameText(const X509_NAME* name) {
  std::string text;
  BIO* out = BIO_new(BIO_s_mem());
  if (!out) return text;
  // X509_NAME_print_ex returns -1 on failure, so an empty name still gives a valid, empty text.
  if (X509_NAME_print_ex(out, name, 0, NAME_FLAGS) >= 0) text = BioText(out);
  BIO_free(out);
  return text;
}

std::string SerialText(const X509* cert) {
  std::string text;
  // The serial goes through a BIGNUM because BN_bn2hex writes it as upper-case hex of any length;
  // the text is empty when either conversion fails.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  char* hex = serial ? BN_bn2hex(serial) : nullptr;
  if (hex) text = hex;
  // Both free functions accept null, so a failed conversion needs no separate path.
  OPENSSL_free(hex);
  BN_free(serial);
  return text;
}

std::string PrintOut(X509* cert) {
  std::string text;
  BIO* out = BIO_new(BIO_s_mem());
  if (!out) return text;
  // X509_FLAG_COMPAT prints every section, with names in the same style as the General tab.
  if (X509_print_ex(out, cert, NAME_FLAGS, X509_FLAG_COMPAT) > 0) text = BioText(out);
  BIO_free(out);
  return text;
}

// Labels wrap and can be selected with the mouse, so long names can be read and copied; each is
// tagged with its id through SetControlId.
QLabel* ValueLabel(QWidget* parent, int id, const std::string& text) {
  auto* label = new QLabel(QString::fromUtf8(text.c_str()), parent);
  SetControlId(label, id);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

class CertificateDialog : public QDialog {
 public:
  CertificateDialog(QWidget* parent, X509* cert) : QDialog(parent) {
    setObjectName(QStringLiteral(CERTIFICATE_DIALOG_NAME));
    setWindowTitle(QStringLiteral("Certificato"));
    resize(560, 460);
    auto* layout = new QVBoxLayout(this);
    auto* tabs = new QTabWidget(this);
    layout->addWidget(tabs);

    auto* general = new QWidget(tabs);
    auto* form = new QFormLayout(general);
    form->addRow(QStringLiteral("Rilasciato a:"),
                 ValueLabel(general, IDC_CERT_SUBJECT, NameText(X509_get_subject_name(cert))));
    form->addRow(QStringLiteral("Rilasciato da:"),
                 ValueLabel(general, IDC_CERT_ISSUER, NameText(X509_get_issuer_name(cert))));
    form->addRow(QStringLiteral("Valido dal:"), ValueLabel(general, IDC_CERT_VALID_FROM, CertificateTimeText(X509_get0_notBefore(cert))));
    form->addRow(QStringLiteral("Valido fino al:"), ValueLabel(general, IDC_CERT_VALID_TO, CertificateTimeText(X509_get0_notAfter(cert))));
    form->addRow(QStringLiteral("Numero di serie:"), ValueLabel(general, IDC_CERT_SERIAL, SerialText(cert)));
    tabs->addTab(general, QStringLiteral("Generale"));

    auto* details = new QPlainTextEdit(tabs);
    SetControlId(details, IDC_CERT_DETAILS);
    details->setReadOnly(true);
    details->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    details->setPlainText(QString::fromUtf8(PrintOut(cert).c_str()));
    tabs->addTab(details, QStringLiteral("Dettagli"));

    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    SetControlId(ok, IDC_OK);
    ok->setDefault(true);
    buttons->addWidget(ok);
    layout->addLayout(buttons);
    // Pressing OK ends exec with IDC_OK; Escape goes through QDialog's own reject.
    QObject::connect(ok, &QPushButton::clicked, this, [this] { done(IDC_OK); });
  }
};

}  // namespace

int ShowCertificateView(HWND owner, X509* cert, const std::function<void()>& opened) {
  // i2d_X509 with a null buffer only measures the DER encoding, so a certificate that cannot be
  // encoded shows nothing; the opened callback runs in this case as well.
  if (!cert || i2d_X509(cert, nullptr) <= 0) {
    if (opened) RunOnGuiThread(opened);
    return 0;
  }
  bool shown = RunOnGuiThread([&] {
    CertificateDialog dialog(WidgetFromHwnd(owner), cert);
    dialog.show();
    // The zero-delay timer fires only after exec has started its event loop, so opened runs while
    // the dialog is visible; because the timer is tied to the dialog, it is dropped if the dialog
    // goes first.
    if (opened) QTimer::singleShot(0, &dialog, opened);
    dialog.exec();
  });
  // The result is 0 in every case; only a failed hand-off to the GUI thread is reported, on
  // stderr.
  if (!shown) std::fprintf(stderr, "Visualizzazione certificato: nessuna interfaccia grafica\n");
  return 0;
}

// Returns false only when the bytes are empty or do not parse as a certificate; the parsed
// certificate is freed after the dialog closes.
bool ShowCertificateView(HWND owner, const QByteArray& der, const std::function<void()>& opened) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.constData());
  X509* cert = der.isEmpty() ? nullptr : d2i_X509(nullptr, &bytes, der.size());
  if (!cert) return false;
  ShowCertificateView(owner, cert, opened);
  X509_free(cert);
  return true;
}

}  // namespace platform
