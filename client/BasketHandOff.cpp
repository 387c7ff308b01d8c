#include "client/BasketHandOff.h"

#include <QItemSelection>

#include <algorithm>
#include <QItemSelectionModel>
#include <QStandardItemModel>

#include <climits>

#include "client/KdlApp.h"
#include "client/OperationStates.h"
#include "client/RowListView.h"
#include "clientkit/core/BusFailureText.h"
#include "clientkit/core/ClientResources.h"
#include "clientkit/core/FileNames.h"
#include "com.vantorel.Lumadex.IWrapperCom2_proxy.h"
#include "platform/MessageBox.h"
#include "service/BusFailure.h"
#include "service/ReplyWait.h"

namespace kdl {

namespace {

constexpr const char* BASKET_NAME = "com.vantorel.Lumadex.Batchor";
constexpr const char* BASKET_PATH = "/com/vantorel/Lumadex/WrapperCom2";
constexpr int MORE_FOLLOW = 6020;
constexpr int LAST_ONE = 6021;

using BasketProxy = ComVantorelLumadexIWrapperCom2Interface;

// The kind a selection must share for the add-signature question: signed, signed XML, signed PDF.
int SignedKindFor(int operation) {
  switch (operation) {
    case 10: case 40: return 1;
    case 110: case 120: return 5;
    case 130: case 140: return 7;
    default: return -2;
  }
}

// The code of a reply; failure: the bus failure (0 when the server answered). The wait takes no
// user input: the server's frame has the person now.
int Code(QDBusPendingReply<int> reply, int& failure) {
  failure = wrapperbus::WaitForReply(reply);
  return failure ? 0 : reply.value();
}

// What a bus failure of the hand-off lost: the bus, and with it the basket and the service, or
// the basket.
QString Lost(int failure) {
  return clientkit::BusFailureText(failure, failure == wrapperbus::BUS_DISCONNECTED
                                                ? QStringLiteral("il server del basket e il servizio di firma")
                                                : QStringLiteral("il server del basket"));
}

QString Text(int id) { return clientkit::LoadResString(id); }

}  // namespace

int BasketOperationType(int operation) {
  switch (operation) {
    case 10: return 0;
    case 40: return 3;
    case 110: return 4;
    case 120: return 5;
    case 130: return 6;
    case 140: return 7;
    default: return -1;
  }
}

void SendToBasket(CKDLApp& app, CRowListView& list, int operation, const QDBusConnection& bus) {
  auto box = [&app](const QString& text, unsigned flags = platform::MB_OK) { return app.MessageBoxHidingSplash(text, flags); };
  QItemSelectionModel* selection = list.Selection();
  QModelIndexList rows = selection ? selection->selectedRows(CRowListView::NAME) : QModelIndexList();
  if (rows.size() < 2) {
    box(Text(236));
    return;
  }

  int addSign = 0;
  const KindSummary& summary = list.Summary();
  if (summary.allOfOneKind && summary.commonKind == SignedKindFor(operation)) {
    const int answer = box(Text(237), platform::MB_YESNOCANCEL);
    if (answer == platform::IDCANCEL) {
      box(Text(238));
      return;
    }
    addSign = answer == platform::IDYES ? 1 : 0;
  }

  // The basket lists the documents in the list's order, whatever order they were clicked in.
  std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  QStringList paths, names;
  QItemSelection handed;  // deselected in one change: the commands follow it once
  bool folder = false;
  for (const QModelIndex& index : rows) {
    handed.select(index, index);
    QStandardItemModel& model = list.Model();
    if (model.item(index.row(), CRowListView::SIZE)->text() == QLatin1String("-")) {
      folder = true;
      break;
    }
    names << model.item(index.row(), CRowListView::NAME)->text();
    paths << list.PathOf(index.row());
  }
  selection->select(handed, QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
  if (folder) {
    box(Text(239));
    return;
  }

  BasketProxy basket(QString::fromLatin1(BASKET_NAME), QString::fromLatin1(BASKET_PATH), bus);
  basket.setTimeout(INT_MAX);
  {
    QDBusPendingReply<> attach = basket.Attach();  // may start the server
    if (wrapperbus::WaitForReply(attach) != 0) {
      box(Text(240));
      return;
    }
  }
  auto release = [&basket] {
    QDBusPendingReply<> call = basket.Release();
    wrapperbus::WaitForReply(call);
  };
  const int opType = BasketOperationType(operation);
  if (opType < 0) {
    box(Text(241));
    return release();
  }

  int failure = 0;
  const int opened = Code(basket.OpenBasketSign(int(paths.size()), 2, addSign, opType, 1, 1), failure);
  if (failure) {
    box(QStringLiteral("Il basket non è stato aperto: %1.").arg(Lost(failure)));
    return release();
  }
  // Refused (another program's basket is open): that basket is not ours to close.
  if (opened != 0) {
    box(Text(243).replace(QLatin1String("%d"), QString::number(opened)));
    return release();
  }
  auto close = [&] {
    int ignored = 0;
    Code(basket.CloseBasketSign(), ignored);
    release();
  };

  for (int i = 0; i < paths.size(); ++i) {
    const int written = Code(basket.WriteBasketSign(paths[i].toUtf8(), clientkit::GetAllExtensions(names[i]), names[i],
                                                    QString::number(i)),
                             failure);
    if (failure || written != 0) {
      // A basket short of one document would never be signed: say which and stop.
      box(failure ? QStringLiteral("Il documento %1 non è stato accettato dal basket: %2.").arg(paths[i], Lost(failure))
                  : QStringLiteral("Il documento %1 non è stato accettato dal basket: %2 (codice %3).")
                        .arg(paths[i], app.Client().Error2String(written))
                        .arg(written));
      return close();
    }
  }

  bool cameBack = false;
  int last = 0;
  for (;;) {
    QDBusPendingReply<QByteArray, QString, int> reply = basket.ReadBasketSign();
    if ((failure = wrapperbus::WaitForReply(reply)) != 0) break;
    last = reply.argumentAt<2>();
    if (last != MORE_FOLLOW && last != LAST_ONE) break;
    QByteArray content = reply.argumentAt<0>();
    if (const qsizetype nul = content.indexOf('\0'); nul >= 0) content.truncate(nul);
    if (!content.isEmpty()) {
      cameBack = true;
      list.AddFileItem(QString::fromUtf8(content), -1);
    }
    if (last == LAST_ONE) break;
  }
  // A lost bus or basket has no code of the basket's to tell: what was lost is told instead.
  if (failure && cameBack) {
    box(Text(242) + QStringLiteral("\n\nNessun altro documento può tornare dal basket: %1.").arg(Lost(failure)));
  } else if (failure) {
    box(QStringLiteral("Nessun documento firmato è tornato dal basket: %1.").arg(Lost(failure)));
  } else if (cameBack) {
    box(Text(242));
  } else {
    box(Text(243).replace(QLatin1String("%d"), QString::number(last)));
  }
  close();
}

}  // namespace kdl
