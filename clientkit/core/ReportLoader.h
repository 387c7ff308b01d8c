// Turns a verification report into tree items: one item per labelled node, an icon from the
// node's icon name and status, and name/value detail rows per item. The reading is generic:
// only a few element names and row labels are known to it.
//
// Reports come from files the user opens, so parsing allows no network, no entities, no DTD,
// refuses a DOCTYPE and bounds nesting and items.
#pragma once

#include <QString>

#include <memory>
#include <optional>
#include <vector>

#include "clientkit/core/ReportTree.h"
#include "clientkit/core/StrutturaDati.h"

namespace clientkit {

class CXMLTreeLoader {
public:
    static constexpr int MAX_DEPTH = 128;
    static constexpr int MAX_ITEMS = 20000;
    // Larger reports are not read: no verification writes one, and its tree would take the
    // memory of many times its size.
    static constexpr qsizetype MAX_REPORT_CHARS = qsizetype(16) << 20;

    CXMLTreeLoader(const QString& report, int callerValue, const QString& documentPath);
    virtual ~CXMLTreeLoader();
    CXMLTreeLoader(const CXMLTreeLoader&) = delete;
    CXMLTreeLoader& operator=(const CXMLTreeLoader&) = delete;

    bool LoadXml();
    bool IsLoaded() const { return loaded_; }
    // Adds the report's nodes below the tree's root; 0, or -1 when the report has no usable
    // top element. The owner clears the tree first.
    int FillTree(ReportTree& tree);
    // The record of an item's data; details is left alone when the data is 0 or unknown.
    void GetDetails(quintptr itemData, StrutturaDati*& details) const;
    // The image index for a node; program variants override it to use their own icon table.
    virtual int GetIconIndex(ReportTree& tree, const QString& icon, const QString& element, int status);
    // Deletes every detail record and the parsed document.
    void Clear();

    int CallerValue() const { return callerValue_; }

protected:
    // The label as the item shows it: "n." before a number goes ("Firmatario n.2" becomes
    // "Firmatario 2"), so that names such as "jan.rossi" stay as they are.
    virtual QString ItemLabel(const QString& label) const;
    // Whether an item gets rows for the node's "index" and "level" attributes.
    virtual bool AddsPositionRows() const { return true; }
    // Whether a detail value "0" shows as "Ok" under any row name (else only for "Codice errore").
    virtual bool ZeroIsOkInEveryRow() const { return false; }

private:
    struct Walk;
    void AddNode(Walk& walk, void* node, ReportItem parent, int depth);
    ReportItem ReadNode(Walk& walk, void* node, ReportItem parent);
    void AddDetailRows(ReportTree& tree, ReportItem item, const QString& name, const QString& value);
    void AddRow(ReportTree& tree, ReportItem item, const QString& name, const QString& value);

    QString report_;
    bool loaded_ = false;
    void* document_ = nullptr;  // xmlDocPtr
    int callerValue_;
    QString documentPath_;
    std::vector<std::unique_ptr<StrutturaDati>> details_;
};

// Rows whose value is a result code ("Codice errore", or the library's "Esito" with "code text"
// or "text(code)"): the code they carry; 0 for an "Ok" result.
// The code of the first document of a report that failed for more than a certificate no engine
// checked (its content or a signature is wrong, a signer could not be verified), judged as the
// trees draw it; none when every document verified or only warned, or the report cannot be read.
std::optional<long> DocumentFailure(const QString& report);

bool IsStatusRow(const QString& name);
bool IsSizeRow(const QString& name);
long StatusRowCode(const QString& value);

}  // namespace clientkit
