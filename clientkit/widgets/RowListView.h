// The list of the basket's documents in the signing frame: one row per document with its status
// image, index text and label. A row carries its document's position in the basket; the index
// text is only shown, so two documents with the same index text stay apart.
#pragma once

#include <QIcon>
#include <QTreeWidget>

#include <array>

namespace clientkit {

class CMultipleSignFrame;
struct ElementStruct;

class CRowListView : public QTreeWidget {
public:
    enum Image { PENDING = 0, SKIPPED = 1, ACCEPTED = 2 };

    explicit CRowListView(CMultipleSignFrame* frame, QWidget* parent = nullptr);

    void FillList();
    // Deletes every row: the basket they stood for is gone.
    void Empty();
    // Previews row (the current row when -1) in the document pane and the tree. A row that cannot
    // be shown empties both panes and is the one a decision then applies to.
    void ShowPreview(int row = -1);
    void SelectRow(int row);
    void AcceptDocument(bool all);
    void SkipDocument();
    void OnCancelBasket();
    // The first row after row, wrapping to the top, whose image is PENDING; -1 when none.
    int FindNextPending(int row) const;

    int RowImage(int row) const;
    // The basket element of a row; null when the basket no longer has it.
    ElementStruct* ElementOfRow(int row) const;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void SetRowImage(int row, Image image);
    void Decide(int status, Image image);
    int ShownRow() const;
    // The preview of row; false when it could not be shown. generation tells whether the list
    // was emptied or refilled while the service was asked (then nothing more may be touched).
    bool Preview(int row, unsigned generation);

    CMultipleSignFrame* frame_;
    std::array<QIcon, 3> images_;
    // Raised whenever the rows stop standing for the basket they were made from.
    unsigned generation_ = 0;
    int failedRow_ = -1;
};

}  // namespace clientkit
