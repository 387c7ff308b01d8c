#include "library/core/CertificateDialogs.h"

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

#include "engines/common/CertUtil.h"
#include "library/core/KeyChooser.h"
#include "library/core/Log.h"
#include "library/core/SecurityCore.h"
#include "platform/DialogControls.h"
#include "platform/GuiThread.h"

namespace {

const int IDC_OK = 1;

std::string NameText(const X509_NAME* name) {
  char text[1024];
  return X509NameToTextSpaced(name, text, sizeof text);
}

std::string TimeText(const ASN1_TIME* time) {
  char text[64];
  return FormatAsn1Time(time, text, sizeof text);
}

std::string SerialText(const X509* cert) {
  std::string text;
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  char* hex = serial ? BN_bn2hex(serial) : nullptr;
  if (hex) text = hex;
  OPENSSL_free(hex);
  BN_free(serial);
  return text;
}

// OpenSSL's own print-out of every field and extension.
std::string PrintOut(X509* cert) {
  std::string text;
  BIO* out = BIO_new(BIO_s_mem());
  if (!out) return text;
  if (X509_print_ex(out, cert, NAME_FLAGS_SPACED, X509_FLAG_COMPAT) > 0) {
    char* data = nullptr;
    long length = BIO_get_mem_data(out, &data);
    if (data && length > 0) text.assign(data, static_cast<size_t>(length));
  }
  BIO_free(out);
  return text;
}

QLabel* ValueLabel(QWidget* parent, int id, const std::string& text) {
  auto* label = new QLabel(QString::fromUtf8(text.c_str()), parent);
  platform::SetControlId(label, id);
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
    form->addRow(QStringLiteral("Valido dal:"), ValueLabel(general, IDC_CERT_VALID_FROM, TimeText(X509_get0_notBefore(cert))));
    form->addRow(QStringLiteral("Valido fino al:"), ValueLabel(general, IDC_CERT_VALID_TO, TimeText(X509_get0_notAfter(cert))));
    form->addRow(QStringLiteral("Numero di serie:"), ValueLabel(general, IDC_CERT_SERIAL, SerialText(cert)));
    tabs->addTab(general, QStringLiteral("Generale"));

    auto* details = new QPlainTextEdit(tabs);
    platform::SetControlId(details, IDC_CERT_DETAILS);
    details->setReadOnly(true);
    details->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    details->setPlainText(QString::fromUtf8(PrintOut(cert).c_str()));
    tabs->addTab(details, QStringLiteral("Dettagli"));

    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    platform::SetControlId(ok, IDC_OK);
    ok->setDefault(true);
    buttons->addWidget(ok);
    layout->addLayout(buttons);
    QObject::connect(ok, &QPushButton::clicked, this, [this] { done(IDC_OK); });
  }
};

}  // namespace

int ShowCertificateDialog(HWND owner, X509* cert, const std::function<void()>& opened) {
  if (!cert || i2d_X509(cert, nullptr) <= 0) {
    if (opened) platform::RunOnGuiThread(opened);
    return 0;
  }
  bool shown = platform::RunOnGuiThread([&] {
    CertificateDialog dialog(platform::WidgetFromHwnd(owner), cert);
    dialog.show();
    if (opened) QTimer::singleShot(0, &dialog, opened);
    dialog.exec();
  });
  if (!shown) WriteLog(LOG_LEVEL_WARNING, 0, "Visualizzazione certificato: nessuna interfaccia grafica");
  return 0;
}

void CSecurityCore::ViewUserCertsList() {
  // For looking only: what the chooser answers (11108 for a session without usable keys) is
  // of no use to the caller.
  SelectUserKey(owner, engineName, session, KEY_USAGE_ANY, nullptr, nullptr, nullptr, nullptr, 0);
}
