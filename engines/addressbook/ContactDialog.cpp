/*
 * Edits one contact in a modal Qt dialog that works on a copy. The name and first e-mail address
 * are edit fields, and certificates are added from PEM or DER files, kept as DER and shown one per
 * line by DescribeCertificate. OK runs Check, which writes the fields into the copy, and
 * EditContact copies it back to the caller only after OK.
 */
#include "engines/addressbook/ContactDialog.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <ctime>

#include "engines/addressbook/PabControls.h"
#include "engines/addressbook/PabRecipients.h"
#include "engines/common/NamePrinting.h"
#include "platform/AtomicFile.h"
#include "platform/FileDialogs.h"

namespace pab {
namespace {

// Certificate files are small; anything larger is not one.
constexpr size_t CERTIFICATE_FILE_MAX = 1024 * 1024;
// Longest name or e-mail address the fields accept.
constexpr int FIELD_MAX = 255;

// Gives the first common name of the subject, in UTF-8. When there is none or it cannot be
// converted, it gives the whole subject as compact text, built in a 1024-byte buffer.
std::string CommonName(X509* cert) {
  const X509_NAME* subject = X509_get_subject_name(cert);
  int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at >= 0) {
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
    if (length >= 0) {
      std::string name(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
      OPENSSL_free(utf8);
      return name;
    }
  }
  char text[1024];
  return X509NameToText(subject, text, sizeof text, NAME_FLAGS_DN_COMPACT);
}

// The certificate of a PEM or DER file; empty when the file holds none.
std::string ReadCertificateFile(const std::string& path) {
  std::string bytes;
  // A file that cannot be read or is over 1 MiB gives an empty result, as does one with no
  // certificate.
  if (!platform::ReadWholeFile(path, &bytes) || bytes.size() > CERTIFICATE_FILE_MAX) return {};
  // Bytes that already form a DER certificate are returned as they are. Otherwise the first PEM
  // certificate in the file is read and encoded again as DER.
  if (IsCertificateDer(bytes)) return bytes;
  BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  std::string der;
  unsigned char* out = nullptr;
  int length = cert ? i2d_X509(cert, &out) : -1;
  if (length > 0) der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(length));
  OPENSSL_free(out);
  X509_free(cert);
  return der;
}

// Works on contact_, a copy of the caller's contact, which Result gives back after OK.
class ContactDialog : public QDialog {
 public:
  ContactDialog(QWidget* parent, const Contact& contact, bool isNew) : QDialog(parent), contact_(contact) {
    setObjectName(QStringLiteral("PabContactDialog"));
    setWindowTitle(isNew ? QStringLiteral("Nuovo contatto") : QStringLiteral("Proprietà"));
    auto* layout = new QVBoxLayout(this);
    auto* grid = new QGridLayout();
    name_ = Numbered(new QLineEdit(Qs(contact.displayName), this), IDC_CONTACT_NAME);
    email_ = Numbered(new QLineEdit(contact.emails.empty() ? QString() : Qs(contact.emails.front()), this),
                      IDC_CONTACT_EMAIL);
    name_->setMaxLength(FIELD_MAX);
    email_->setMaxLength(FIELD_MAX);
    grid->addWidget(new QLabel(QStringLiteral("Nome:"), this), 0, 0);
    grid->addWidget(name_, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("E-mail:"), this), 1, 0);
    grid->addWidget(email_, 1, 1);
    layout->addLayout(grid);
    layout->addWidget(new QLabel(QStringLiteral("Certificati:"), this));
    certificates_ = Numbered(new QListWidget(this), IDC_CONTACT_CERTIFICATES);
    layout->addWidget(certificates_);
    auto* row = new QHBoxLayout();
    auto* add = Numbered(new QPushButton(QStringLiteral("Aggiungi certificato..."), this), IDC_CONTACT_ADD_CERTIFICATE);
    auto* remove =
        Numbered(new QPushButton(QStringLiteral("Rimuovi certificato"), this), IDC_CONTACT_REMOVE_CERTIFICATE);
    row->addWidget(add);
    row->addWidget(remove);
    row->addStretch();
    layout->addLayout(row);
    message_ = Numbered(new QLabel(this), IDC_CONTACT_MESSAGE);
    layout->addWidget(message_);
    QDialogButtonBox* buttons = OkCancelButtons(this);
    layout->addWidget(buttons);
    // OK goes through Check rather than accept, so the dialog stays open with a message while the
    // name is empty.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { Check(); });
    connect(add, &QPushButton::clicked, this, [this] { AddCertificate(); });
    connect(remove, &QPushButton::clicked, this, [this] { RemoveCertificate(); });
    FillCertificates();
  }

  const Contact& Result() const { return contact_; }

 private:
  void FillCertificates() {
    certificates_->clear();
    for (const std::string& der : contact_.certificates) certificates_->addItem(Qs(DescribeCertificate(der)));
    // A line tells whom a certificate names, when it expires and whether it encrypts: the list
    // is as wide as its longest line (within the screen), which the dialog grows to show.
    int wanted = certificates_->sizeHintForColumn(0) + 2 * certificates_->frameWidth() +
                 certificates_->verticalScrollBar()->sizeHint().width();
    // The width is capped at nine tenths of the screen's available width, so 1920 pixels give at
    // most 1728.
    if (const QScreen* screen = this->screen()) wanted = std::min(wanted, screen->availableGeometry().width() * 9 / 10);
    certificates_->setMinimumWidth(wanted);
  }

  // The picked file must hold a certificate, and one already present with the same DER bytes is
  // not added twice. The message is cleared in either case.
  void AddCertificate() {
    ScopedDialog<QFileDialog> dialog(this, QStringLiteral("Seleziona il certificato"), QString(),
                                     QStringLiteral("Certificati (*.cer *.crt *.der *.pem);;Tutti i file (*)"));
    dialog->setObjectName(QStringLiteral("PabCertificateFileDialog"));
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setFileMode(QFileDialog::ExistingFile);
    platform::FitFileDialog(*dialog.get());
    if (dialog->exec() != QDialog::Accepted || !dialog || dialog->selectedFiles().isEmpty()) return;
    std::string der = ReadCertificateFile(dialog->selectedFiles().first().toUtf8().toStdString());
    if (der.empty()) {
      message_->setText(QStringLiteral("Il file non contiene un certificato."));
      return;
    }
    message_->clear();
    if (std::find(contact_.certificates.begin(), contact_.certificates.end(), der) == contact_.certificates.end())
      contact_.certificates.push_back(der);
    FillCertificates();
  }

  // Rows follow contact_.certificates one to one, so the current row is the index to erase.
  void RemoveCertificate() {
    int row = certificates_->currentRow();
    if (row < 0 || row >= static_cast<int>(contact_.certificates.size())) return;
    contact_.certificates.erase(contact_.certificates.begin() + row);
    FillCertificates();
  }

  // Only the first e-mail address is edited: the field replaces it, or drops it when the field is
  // empty, and the others stay. With addresses a and b, typing c gives c and b, and clearing the
  // field gives b.
  void Check() {
    std::string name = Std(name_->text());
    if (name.empty()) {
      message_->setText(QStringLiteral("Indicare il nome del contatto."));
      return;
    }
    contact_.displayName = name;
    std::string email = Std(email_->text());
    if (!contact_.emails.empty()) contact_.emails.erase(contact_.emails.begin());
    if (!email.empty()) contact_.emails.insert(contact_.emails.begin(), email);
    accept();
  }

  Contact contact_;
  QLineEdit* name_;
  QLineEdit* email_;
  QListWidget* certificates_;
  QLabel* message_;
};

}  // namespace

// Returns "certificato non leggibile" when der does not parse. tm counts months from 0 and years
// from 1900, hence the +1 and +1900; the date part is left out when the time cannot be converted.
// The last part comes from AllowsKeyEncipherment.
std::string DescribeCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return "certificato non leggibile";
  std::string text = CommonName(cert);
  tm until{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &until) == 1) {
    char date[64];
    snprintf(date, sizeof date, " - scade il %02d/%02d/%04d", until.tm_mday, until.tm_mon + 1, until.tm_year + 1900);
    text += date;
  }
  X509_free(cert);
  text += AllowsKeyEncipherment(der) ? " - cifratura" : " - non adatto alla cifratura";
  return text;
}

// dialog is tested after exec so that Result is read only while it still exists. *contact is left
// unchanged on Cancel.
bool EditContact(QWidget* parent, Contact* contact, bool isNew) {
  ScopedDialog<ContactDialog> dialog(parent, *contact, isNew);
  if (dialog->exec() != QDialog::Accepted || !dialog) return false;
  *contact = dialog->Result();
  return true;
}

}  // namespace pab
