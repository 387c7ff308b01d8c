/*
 * Reads and writes update lists. The text is cut into lines, and a LineSource hands them out one
 * by one, recording where and why a reading stops. ReadHeader and ReadFileBlock fill an updMaincls
 * and its updFilesCol in order. Records live in a vector with a case-folded key index that every
 * removal rebuilds. UPDText writes the fields back in the order the readers take them, and
 * ReadUPDText compares its output with the text read to note the first line that would be lost.
 */
#include "updater/UpdateList.h"

#include <QString>

#include <algorithm>
#include <limits>

#include "platform/AtomicFile.h"
#include "platform/OutsideFile.h"
#include "updater/Numbers.h"
#include "updater/TextFile.h"

namespace updatra {
namespace {

// A list is a few hundred lines; anything far larger is not one.
constexpr size_t MAX_LIST_BYTES = 16u << 20;
// Checked before each Add, so a list holds at most 65535 records and the next block is refused.
constexpr size_t MAX_RECORDS = 65535;
// The lines passed over after the header's extension, and the trailing lines of each file block;
// UPDText writes as many.
constexpr int SKIPPED_LINES = 4;

// Keys are compared after Unicode case folding, so "Setup" and "SETUP" count as one key.
std::string Folded(const std::string& key) { return QString::fromUtf8(key).toCaseFolded().toUtf8().toStdString(); }

template <typename T>
std::optional<T> RoundedTo(double value) {
  // T's own limits bound the result; nothing comes back when Rounded yields nothing.
  auto r = Rounded(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  return r ? std::optional<T>(static_cast<T>(*r)) : std::nullopt;
}

std::string NumberText(long long value) {
  std::string digits = std::to_string(value);
  // Non-negative values get a leading space and every value a trailing one: 5 gives " 5 ", -3
  // gives "-3 ".
  return (value < 0 ? digits : " " + digits) + " ";
}

bool HasControlCharacter(const std::string& line) {
  return std::any_of(line.begin(), line.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// Walks the lines; every read fails at the end of the list or on a line no list holds.
class LineSource {
 public:
  explicit LineSource(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  bool AtEnd() const { return next_ >= lines_.size(); }
  bool Next(std::string* line) {
    if (AtEnd()) return Refuse(ReadingStop::EndsInsideBlock, "the list ends inside a block");
    *line = lines_[next_++];
    // A refused line is still stored and counted, so LineNumber and the stop both name it.
    return !HasControlCharacter(*line) || Refuse(ReadingStop::ControlCharacter, "control character");
  }
  // The line read last, from 1.
  size_t LineNumber() const { return next_; }
  // The line read last is a block's marker.
  void BlockStarts() { block_ = next_; }
  // Why the reading stops, at the line read last; always false. The line at fault, when it is
  // an earlier one, goes to the stop only: the log has always named the line read last.
  bool Refuse(ReadingStop::Kind kind, const std::string& why, size_t atFault = 0) {
    // The message always names the line read last, and next_ already holds its 1-based number.
    refusal_ = "line " + std::to_string(next_) + ": " + why;
    size_t line = atFault ? atFault : next_;
    stop_ = {kind, line, block_, line ? lines_[line - 1] : std::string()};
    return false;
  }
  const std::string& Refusal() const { return refusal_; }
  const ReadingStop& Stop() const { return stop_; }

 private:
  std::vector<std::string> lines_;
  size_t next_ = 0;
  size_t block_ = 0;
  std::string refusal_;
  ReadingStop stop_;
};

bool ReadHeader(LineSource& in, updMaincls& list, size_t* extensionLine) {
  std::string servicePack;
  if (!in.Next(&list.ApplicationName) || !in.Next(&list.ApplicationTitle) || !in.Next(&list.ApplicationVersion) ||
      !in.Next(&list.ApplicationLanguage) || !in.Next(&servicePack))
    return false;
  auto sp = RoundedTo<int16_t>(LeadingNumber(servicePack));
  if (!sp) return in.Refuse(ReadingStop::ServicePack, "service pack not a number: " + servicePack);
  list.CurrentServicePack = *sp;
  if (!in.Next(&list.UPDFileName) || !in.Next(&list.UPDFilePath) || !in.Next(&list.UPDLocation) ||
      !in.Next(&list.UPDPassword) || !in.Next(&list.ZipExtension))
    return false;
  *extensionLine = in.LineNumber();
  // Names that become part of a local path must stay one component.
  if (!list.UPDFileName.empty() && !IsPlainName(list.UPDFileName))
    return in.Refuse(ReadingStop::ListName, "list name not usable: " + list.UPDFileName);
  if (!list.ZipExtension.empty() && !IsPlainName(list.ZipExtension))
    return in.Refuse(ReadingStop::Extension, "extension not usable: " + list.ZipExtension);
  std::string skipped;
  for (int i = 0; i < SKIPPED_LINES; ++i)
    if (!in.Next(&skipped)) return false;
  return true;
}

// One of the trailing lines of a file block, the line read last: old lists leave them empty;
// newer ones carry the file's digest and size, which must then be well formed.
bool ReadFileExtra(LineSource& in, const std::string& line, updFilecls& record, RecordLines& lines) {
  static const std::string SHA = "SHA256=", SIZE = "SIZE=";
  const std::string unusable = "digest or size not usable: " + line;
  // A line with neither prefix, such as the empty lines old lists carry, is accepted and ignored.
  if (line.compare(0, SHA.size(), SHA) == 0) {
    std::string digest = line.substr(SHA.size());
    if (!IsSha256Hex(digest)) return in.Refuse(ReadingStop::Digest, unusable);
    record.Sha256 = digest;
    lines.digest = in.LineNumber();
  } else if (line.compare(0, SIZE.size(), SIZE) == 0) {
    std::string size = line.substr(SIZE.size());
    // At most 19 digits keep stoull within 64 bits (9999999999999999999 is below 2^64), so it
    // cannot throw.
    if (size.empty() || size.size() > 19 || !std::all_of(size.begin(), size.end(), [](char c) { return isdigit(static_cast<unsigned char>(c)); }))
      return in.Refuse(ReadingStop::Size, unusable);
    record.Size = std::stoull(size);
    lines.size = in.LineNumber();
  }
  return true;
}

bool ReadFileBlock(LineSource& in, updFilesCol& files, std::vector<RecordLines>* recordLines) {
  RecordLines found;
  found.block = in.LineNumber();
  std::string key, fileName;
  if (!in.Next(&key)) return false;
  found.key = in.LineNumber();
  if (!in.Next(&fileName)) return false;
  found.fileName = in.LineNumber();
  // The key line is no longer the last one read, so its number goes to the stop as the line at
  // fault.
  if (!IsPlainName(key)) return in.Refuse(ReadingStop::Key, "key not usable: " + key, found.key);
  if (!IsPlainName(fileName)) return in.Refuse(ReadingStop::FileName, "file name not usable: " + fileName);
  if (files.Count() >= MAX_RECORDS)
    return in.Refuse(ReadingStop::TooManyFiles, "more than " + std::to_string(MAX_RECORDS) + " files");
  // The pointer stays valid only until the next Add or Remove reallocates or shifts the vector; it
  // is used within this block alone.
  updFilecls* record = files.Add(key, fileName);
  // Add leaves the collection untouched on a duplicate; the stop points back at the key line.
  if (!record) return in.Refuse(ReadingStop::KeyTwice, "key given twice: " + key, found.key);
  // From here on the record stays in the list whatever stops the reading: so do its lines.
  RecordLines& lines = recordLines->emplace_back(found);
  std::string fileType, lastRelease;
  if (!in.Next(&record->Path) || !in.Next(&fileType)) return false;
  auto type = RoundedTo<int32_t>(LeadingNumber(fileType));
  if (!type) return in.Refuse(ReadingStop::FileType, "file type not a number: " + fileType);
  record->FileType = *type;
  if (!in.Next(&record->PositionFinal)) return false;
  lines.destination = in.LineNumber();
  if (!in.Next(&record->PositionLocal) || !in.Next(&record->Version) || !in.Next(&lastRelease)) return false;
  lines.release = in.LineNumber();
  auto number = WholeNumber(lastRelease);
  // The release must first be a whole number and then fit in 32 bits; either failure gives the
  // same stop.
  auto release = number ? RoundedTo<int32_t>(*number) : std::nullopt;
  if (!release) return in.Refuse(ReadingStop::Release, "release not a whole number: " + lastRelease);
  record->LastRelease = *release;
  if (!in.Next(&record->Changes) || !in.Next(&record->DateLastModified)) return false;
  std::string extra;
  // Each trailing line may carry the digest or the size; a later SHA256= or SIZE= line overwrites
  // an earlier one.
  for (int i = 0; i < SKIPPED_LINES; ++i)
    if (!in.Next(&extra) || !ReadFileExtra(in, extra, *record, lines)) return false;
  return true;
}

// False, with the reason for whoever asked for one: a file refused as a whole.
bool Refuse(std::string* refusal, ReadingNotes* notes, const std::string& why, ReadingStop::Kind kind) {
  // Notes are reset, so a file refused as a whole reports no header or records, and stop.line
  // stays 0.
  if (refusal) *refusal = why;
  if (notes) {
    *notes = ReadingNotes();
    notes->stop.kind = kind;
  }
  return false;
}

}  // namespace

bool IsSha256Hex(const std::string& text) {
  if (text.size() != 64) return false;
  // Only lower-case a to f count, so a digest written in upper case is refused.
  return std::all_of(text.begin(), text.end(), [](char c) { return isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'); });
}

updFilecls* updFilesCol::Add(const std::string& key, const std::string& fileName) {
  // The index is tried first, so a duplicate key leaves records_ unchanged; the new record's index
  // is the current size.
  if (!positions_.emplace(Folded(key), records_.size()).second) return nullptr;
  updFilecls record;
  record.Key = key;
  record.FileName = fileName;
  records_.push_back(std::move(record));
  return &records_.back();
}

updFilecls* updFilesCol::Item(size_t position) {
  // Positions are 1-based: 0 and anything past Count give null.
  return position >= 1 && position <= records_.size() ? &records_[position - 1] : nullptr;
}
const updFilecls* updFilesCol::Item(size_t position) const { return const_cast<updFilesCol*>(this)->Item(position); }

updFilecls* updFilesCol::Item(const std::string& key) {
  auto found = positions_.find(Folded(key));
  return found == positions_.end() ? nullptr : &records_[found->second];
}
const updFilecls* updFilesCol::Item(const std::string& key) const { return const_cast<updFilesCol*>(this)->Item(key); }

bool updFilesCol::Remove(const std::string& key) {
  const updFilecls* r = Item(key);
  // The record's position comes from its distance into the vector, plus one for the 1-based count.
  return r && Remove(static_cast<size_t>(r - records_.data()) + 1);
}

bool updFilesCol::Remove(size_t position) {
  if (!Item(position)) return false;
  records_.erase(records_.begin() + static_cast<long>(position - 1));
  // Erasing shifts every later record down one, so the whole index is rebuilt.
  Reindex();
  return true;
}

void updFilesCol::Reindex() {
  positions_.clear();
  for (size_t i = 0; i < records_.size(); ++i) positions_.emplace(Folded(records_[i].Key), i);
}

bool updMaincls::ReadUPDFile(const std::string& path, std::string* refusal, ReadingNotes* notes) {
  std::string text;
  const int64_t limit = static_cast<int64_t>(MAX_LIST_BYTES);
  // Only a read that finished reaches the parser; a file too large or unreadable leaves the object
  // as it was.
  switch (platform::ReadOutsideFile(path.c_str(), limit, text, platform::OutsideLinks::REFUSE)) {
    case platform::ReadOutcome::DONE: return ReadUPDText(text, refusal, notes);
    case platform::ReadOutcome::TOO_LARGE: return Refuse(refusal, notes, "larger than a list", ReadingStop::TooLarge);
    case platform::ReadOutcome::UNREADABLE: break;
  }
  return Refuse(refusal, notes, "no readable file", ReadingStop::NoFile);
}

bool updMaincls::ReadUPDText(const std::string& text, std::string* refusal, ReadingNotes* notes) {
  // Checked again for text handed in directly, which no reader capped.
  if (text.size() > MAX_LIST_BYTES)
    return Refuse(refusal, notes, "larger than a list", ReadingStop::TooLarge);
  // Only the records are cleared; header fields keep their values until an [UPD] block replaces
  // them.
  if (files_.Count() > 0) files_ = updFilesCol();
  LineSource in(SplitLines(text));
  ReadingNotes seen;
  seen.byteOrderMark = text.rfind("\xEF\xBB\xBF", 0) == 0;
  // On a stop the notes keep what was read so far, the header flag and records included, but lost
  // is not computed.
  auto stopped = [&] {
    if (refusal) *refusal = in.Refusal();
    if (notes) {
      seen.stop = in.Stop();
      *notes = std::move(seen);
    }
    return false;
  };
  std::string line;
  while (!in.AtEnd()) {
    in.Next(&line);  // a stray line between blocks is dropped whatever it holds
    if (line == "[UPD]") {
      in.BlockStarts();
      // A later [UPD] block reads over the same fields, so the last header wins, its extension
      // line too.
      if (!ReadHeader(in, *this, &seen.extensionLine)) return stopped();
      seen.header = true;
    } else if (line == "[FILE]") {
      in.BlockStarts();
      if (!ReadFileBlock(in, files_, &seen.records)) return stopped();
    }
  }
  if (notes) {
    // The text is written again and compared, so lost names the first line the writer would not
    // reproduce.
    seen.lost = FirstLineLost(text, UPDText());
    *notes = std::move(seen);
  }
  return true;
}

std::string updMaincls::UPDText() const {
  std::string out;
  auto line = [&out](const std::string& text) { out += text + LINE_END; };
  line("[UPD]");
  line(ApplicationName);
  line(ApplicationTitle);
  line(ApplicationVersion);
  line(ApplicationLanguage);
  line(NumberText(CurrentServicePack));
  line(UPDFileName);
  line(UPDFilePath);
  line(UPDLocation);
  line(UPDPassword);
  line(ZipExtension);
  for (int i = 0; i < SKIPPED_LINES; ++i) line("");
  for (const updFilecls& r : files_) {
    line("[FILE]");
    line(r.Key);
    line(r.FileName);
    line(r.Path);
    line(NumberText(r.FileType));
    line(r.PositionFinal);
    line(r.PositionLocal);
    line(r.Version);
    line(NumberText(r.LastRelease));
    line(r.Changes);
    line(r.DateLastModified);
    // The four trailing lines are the digest, the size, then two empty ones, matching
    // SKIPPED_LINES; a Size of 0 still writes "SIZE=0".
    line(r.Sha256.empty() ? "" : "SHA256=" + r.Sha256);
    line(r.Size ? "SIZE=" + std::to_string(*r.Size) : "");
    line("");
    line("");
  }
  return out;
}

bool updMaincls::WriteUPDFile() const {
  // An empty or multi-component name is refused before anything is written.
  if (!IsPlainName(UPDFileName)) return false;
  return platform::WriteFileAtomically(UPDFilePath + "/" + UPDFileName, UPDText());
}

}  // namespace updatra
