// An update list (".upd"): a header with the application's title, service pack and locations, and
// one record per file. The reader is the only parser of the format: it never throws, and stops at
// the first error keeping what it read so far.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "updater/ListRewrite.h"

namespace updatra {

// One file of the list. Sha256 (lower-case hex) and Size travel in two of the block's trailing
// lines ("SHA256=...", "SIZE=..."), which readers of the older format skip.
struct updFilecls {
  std::string Key;
  std::string Path;
  std::string FileName;
  int32_t LastRelease = 0;
  int32_t FileType = 0;
  std::string PositionFinal;
  std::string PositionLocal;
  std::string Version;
  std::string Changes;
  std::string DateLastModified;
  std::string Sha256;
  std::optional<uint64_t> Size;

  bool operator==(const updFilecls&) const = default;
};

// The records in insertion order, each under a key unique without regard to case. Positions
// count from 1.
class updFilesCol {
 public:
  // Null (nothing added) when the key is already present.
  updFilecls* Add(const std::string& key, const std::string& fileName);
  updFilecls* Item(size_t position);
  updFilecls* Item(const std::string& key);
  const updFilecls* Item(size_t position) const;
  const updFilecls* Item(const std::string& key) const;
  bool ItemExist(const std::string& key) const { return Item(key) != nullptr; }
  bool ItemExist(size_t position) const { return Item(position) != nullptr; }
  bool Remove(const std::string& key);
  bool Remove(size_t position);
  size_t Count() const { return records_.size(); }

  std::vector<updFilecls>::const_iterator begin() const { return records_.begin(); }
  std::vector<updFilecls>::const_iterator end() const { return records_.end(); }
  bool operator==(const updFilesCol& other) const { return records_ == other.records_; }

 private:
  void Reindex();

  std::vector<updFilecls> records_;
  std::unordered_map<std::string, size_t> positions_;  // case-folded key -> index in records_
};

// The lines of the text read, from 1, that hold a record's block and the fields a rule may
// refuse; 0 for a line not read.
struct RecordLines {
  size_t block = 0;  // its "[FILE]" marker
  size_t key = 0;
  size_t fileName = 0;
  size_t destination = 0;
  size_t release = 0;
  size_t digest = 0;  // its "SHA256=" line
  size_t size = 0;    // its "SIZE=" line
};

// Why a reading stopped, for a caller that says it in words of its own.
struct ReadingStop {
  enum Kind {
    None,              // the reading did not stop
    NoFile,            // no regular file that can be read
    TooLarge,          // larger than any list
    EndsInsideBlock,   // the text ends before the block's last line
    ControlCharacter,
    ServicePack,       // no number of 16 bits
    ListName,          // no plain name
    Extension,         // no plain name
    Key,               // no plain name
    FileName,          // no plain name
    TooManyFiles,
    KeyTwice,          // a key already in the list, whatever its case
    FileType,          // no number
    Release,           // no whole number of 32 bits
    Digest,            // a "SHA256=" line without 64 lower-case hex digits
    Size,              // a "SIZE=" line without a number of bytes
  };
  Kind kind = None;
  size_t line = 0;   // the line at fault, from 1; 0 for the file as a whole
  size_t block = 0;  // the marker of the block it is in; 0 outside blocks
  std::string text;  // the text of the line at fault
};

// What a reading passed over, for a caller that writes the list back over the file it read (the
// writer keeps only what the reader took) or that says where a reading stopped.
struct ReadingNotes {
  bool header = false;       // an "[UPD]" block was read
  bool byteOrderMark = false;  // the text begins with UTF-8's byte-order mark, part of its first line
  size_t extensionLine = 0;  // the line of the last header's extension
  LostLine lost;             // the first line whose text UPDText() would not write again
  std::vector<RecordLines> records;  // in list order, the record a reading stopped in included
  ReadingStop stop;
};

class updMaincls {
 public:
  std::string ApplicationName;
  std::string ApplicationTitle;
  std::string ApplicationVersion;
  std::string ApplicationLanguage;
  std::string UPDFileName;
  std::string UPDFilePath;
  std::string UPDLocation;
  int16_t CurrentServicePack = 0;
  std::string UPDPassword;
  std::string ZipExtension;

  updFilesCol& DefaultFiles() { return files_; }
  const updFilesCol& DefaultFiles() const { return files_; }
  void SetDefaultFiles(updFilesCol files) { files_ = std::move(files); }

  // Reads the list in the file, the regular file at path itself (a link there is not followed, a
  // FIFO not waited for); a file that cannot be read leaves the object as it was.
  // Returns false when the reading stopped at an error (what came before it is kept); refusal,
  // when given, then says why and on which line, in English for the log. notes, when given, are
  // filled either way (lost only on success).
  bool ReadUPDFile(const std::string& path, std::string* refusal = nullptr, ReadingNotes* notes = nullptr);
  // The same for a list already in memory.
  bool ReadUPDText(const std::string& text, std::string* refusal = nullptr, ReadingNotes* notes = nullptr);
  // The list as the writer writes it (CR LF line ends).
  std::string UPDText() const;
  // Replaces UPDFilePath/UPDFileName with UPDText() as a whole, or leaves it untouched.
  bool WriteUPDFile() const;

  // Authoring: building a list from the files of the authoring machine.
  void AddDefaultFile(const std::string& key, const std::string& fileName, const std::string& path,
                      int32_t fileType, bool includeFileInNextServicePack, const std::string& destination = "");
  void AutoCreateSP();
  void InitializeFile(size_t item);
  // Copies the record's file into the staging folder beside the list; its published address,
  // empty when the copy failed.
  std::string CreateZipFile(const std::string& key);

  bool operator==(const updMaincls&) const = default;

 private:
  bool RecordChanged(updFilecls& record);

  updFilesCol files_;
};

// The destination folder a file type gets when authoring names none.
std::string DefaultDestination(int32_t fileType);

// A file's digest as lists carry it: 64 lower-case hex digits.
bool IsSha256Hex(const std::string& text);

}  // namespace updatra
