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
    // Previews row (the current row when -1) in the document pane and the tree.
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

    CMultipleSignFrame* frame_;
    std::array<QIcon, 3> images_;
};

}  // namespace clientkit
