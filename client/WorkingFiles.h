// The client's private working files.
#pragma once

#include <QString>
#include <QStringList>

namespace kdl {

// The name's last extension, dot included ("/d/a.pdf.p7m" gives ".p7m"), else empty: what a
// working file takes so that it reads as the file it copies.
QString LastExtension(const QString& path);
// Creates "kdltmpXXXXXX<extension>" (extension lower-cased, dot included) in the clients'
// temporary folder with mode 0600 and leaves it empty: the name stays reserved until the caller
// removes it. False when the folder is missing or no name can be made.
bool CreateWorkingFile(const QString& extension, QString& name);
// A private copy of source in the temporary folder ending in extension; false (nothing left)
// when source cannot be read whole.
bool MakeWorkingCopy(const QString& source, const QString& extension, QString& copy);

// The working outputs of the roads under way: files that the service writes for a road, or that a
// road copies into place, each of which the road removes as it goes on. A road notes each one for
// as long as it needs it; an end at once, which leaves the road where it stands, removes them in
// its place (RemoveWorkingOutputs). Used on the GUI thread, where the roads and the end run.
class WorkingOutputNote {
public:
    WorkingOutputNote() = default;
    ~WorkingOutputNote();
    WorkingOutputNote(const WorkingOutputNote&) = delete;
    WorkingOutputNote& operator=(const WorkingOutputNote&) = delete;

    // A working output's name, made unique by this program (CreateWorkingFile, or a name the road
    // derives from one for the service), noted until this note goes.
    void Add(const QString& name);

private:
    QStringList names_;
};
void RemoveWorkingOutputs();

}  // namespace kdl
