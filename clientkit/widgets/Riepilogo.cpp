/*
 * Embeds dialog template 10188 as a child form that shows the basket counts. Sign runs the signing
 * loop, and Back returns the frame to the document pane. Without a parent no form is built, and
 * only the loop and OutputName are used.
 */
#include "clientkit/widgets/Riepilogo.h"

#include <QDialog>
#include <QPushButton>

#include "clientkit/core/BasketStruct.h"
#include "clientkit/core/QVWrapperClient.h"
#include "clientkit/widgets/BasketSigning.h"
#include "clientkit/widgets/MultipleSignFrame.h"
#include "platform/DialogBuilder.h"
#include "platform/DialogControls.h"
#include "platform/ResourceLibrary.h"

namespace clientkit {
namespace {

constexpr int IDC_COUNTS = 10166;
constexpr int IDC_SIGN = 10167;
constexpr int IDC_BACK = 10168;

}  // namespace

CIRiepilogo::CIRiepilogo(CMultipleSignFrame* frame, QWidget* parent) : QWidget(parent), frame_(frame)
{
    setObjectName(QStringLiteral("SummaryPane"));
    if (!parent) return;
    QDialog* form = platform::BuildDialog(10188, this);
    if (!form) return;
    form->setWindowFlags(Qt::Widget);
    form->move(0, 0);
    form->show();
    form_ = form;
    if (auto* sign = qobject_cast<QPushButton*>(platform::FindControl(form_, IDC_SIGN)))
        connect(sign, &QPushButton::clicked, this, [this] { SignBasket(); });
    if (auto* back = qobject_cast<QPushButton*>(platform::FindControl(form_, IDC_BACK)))
        connect(back, &QPushButton::clicked, this, [this] { frame_->ShowDocumentPane(); });
}

QString CIRiepilogo::CountsText() const
{
    int accepted = 0, skipped = 0, other = 0;
    const BasketStruct& basket = frame_->Basket();
    basket.CountByStatus(accepted, skipped, other);
    QString text = QString::fromStdString(platform::ResourceString(316));
    // The %d markers of resource string 316 are filled in order: total documents, accepted
    // documents, and skipped plus any other status. For example, 5 documents with 3 accepted give
    // 5, 3 and 2.
    for (int value : {basket.nDoc, accepted, skipped + other}) text.replace(text.indexOf(QLatin1String("%d")), 2, QString::number(value));
    return text;
}

void CIRiepilogo::OnInitialUpdate()
{
    if (form_) platform::SetControlText(form_, IDC_COUNTS, CountsText().toStdString());
}

QString CIRiepilogo::OutputName(const QString& input, int operation)
{
    switch (operation) {
        case 0:
        case 3: return input + QStringLiteral(".p7m");
        case 1: return input + QStringLiteral(".enc");
        case 2: return input + QStringLiteral(".tsr");
        default: return input;
    }
}

void CIRiepilogo::SignBasket()
{
    // The loop is given this as its owner only when a form exists. Its return value becomes the
    // frame's new state.
    frame_->ChangeState(SignAcceptedDocuments(frame_->Basket(), frame_->Client(), form_ ? this : nullptr));
}

void CIRiepilogo::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (!form_) return;
    // The counts line stretches to keep equal side margins and is never narrower than 10 pixels.
    // Both buttons sit 12 pixels above the bottom edge.
    form_->resize(size());
    // The counts line above, the buttons along the bottom edge.
    if (QWidget* counts = platform::FindControl(form_, IDC_COUNTS))
        counts->setGeometry(counts->x(), counts->y(), std::max(10, width() - 2 * counts->x()), counts->height());
    for (int id : {IDC_SIGN, IDC_BACK})
        if (QWidget* b = platform::FindControl(form_, id)) b->move(b->x(), height() - b->height() - 12);
}

}  // namespace clientkit
