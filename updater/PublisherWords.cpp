/*
 * Builds the Italian messages the publisher's tool gives when it will not sign a list, each naming
 * the line at fault. ReadingStopText explains a reading that stopped, and ListFaultText and
 * SourceMismatchText explain a ListFault or a SourceMismatch. A record is found with
 * list.DefaultFiles().Item(n) and its line numbers with notes.records[n - 1], so record positions
 * count from 1 and notes must hold the lines of every record named. Shared helpers word the same
 * fault alike, whichever check reports it.
 */
#include "updater/PublisherWords.h"

#include "updater/InstallFolder.h"

namespace updatra {
namespace {

// Appended to faults in a list that reads whole, and to a block without its digest or size; other
// reading stops instead get the "la lista non si legge" prefix.
constexpr const char* EVERY_INSTALLATION_REFUSES = ": ogni installazione rifiuterebbe la lista";
// The line of a file block that holds its date, the last before the four that may carry its
// digest and size.
constexpr size_t DATE_LINE = 10;

std::string Line(size_t number) { return "la riga " + std::to_string(number); }

// The line with its text, for a fault that lies in what the line says.
std::string Quoted(size_t number, const std::string& text) { return Line(number) + " (\"" + text + "\")"; }

// Extension, key and file-name texts serve both a reading stop and a list fault, so the publisher
// sees one wording for one fault.
std::string ExtensionText(size_t line) {
  return Line(line) + ": l'estensione delle copie scaricate non è di sole lettere e cifre (da 1 a 16)";
}
std::string KeyText(size_t line) { return Line(line) + ": la chiave non è un nome semplice in UTF-8"; }
std::string FileNameText(size_t line) { return Line(line) + ": il nome del file non è un nome semplice in UTF-8"; }

// A block is named by its marker: the line of a field that is not there cannot be.
std::string NoDigestOrSizeText(const RecordLines& lines, const updFilecls& file) {
  // Used both for a reading that ends inside a block past its date and for
  // ListFault::DigestOrSize.
  return Line(lines.block) + " apre il blocco di " + file.FileName +
         ", al quale manca l'impronta (SHA256=) o la dimensione (SIZE=) del file" + EVERY_INSTALLATION_REFUSES;
}

}  // namespace

std::string NoHeaderText(const ReadingNotes& notes) {
  std::string why = "non è una lista di aggiornamento: nessuna riga \"[UPD]\" ne apre l'intestazione";
  // The BOM is offered as the likely cause, added to the text that still says no header was found.
  if (notes.byteOrderMark)
    why += " (il file comincia con il segno dell'ordine dei byte, BOM: i byte EF BB BF, che ogni installazione legge "
           "come parte della prima riga; la lista va salvata in UTF-8 senza BOM)";
  return why;
}

std::string ReadingStopText(const updMaincls& list, const ReadingNotes& notes) {
  const ReadingStop& stop = notes.stop;
  // The record whose block the reading stopped in, when it had got as far as one.
  const bool inRecord = stop.block && !notes.records.empty() && notes.records.back().block == stop.block;
  // The last record read is Item(notes.records.size()), since Item counts from 1: with three
  // records read, Item(3) matches notes.records[2]. It is taken only when that record's block is
  // the one the reading stopped in; otherwise record stays null and the generic texts are used.
  const updFilecls* record = inRecord ? list.DefaultFiles().Item(notes.records.size()) : nullptr;
  std::string why;
  switch (stop.kind) {
    case ReadingStop::None:
    case ReadingStop::NoFile:
      // Returned without the "la lista non si legge" prefix, as are the other early returns.
      return "non è un file che si possa leggere";
    case ReadingStop::TooLarge:
      return "è troppo grande per essere una lista di aggiornamento";
    case ReadingStop::EndsInsideBlock:
      // A block that ends after its date without its digest or its size lacks them as much as
      // one that leaves their lines empty.
      if (record && stop.line >= stop.block + DATE_LINE && (record->Sha256.empty() || !record->Size))
        return NoDigestOrSizeText(notes.records.back(), *record);
      why = "finisce alla riga " + std::to_string(stop.line) + ", dentro il blocco aperto alla riga " +
            std::to_string(stop.block) + " (ogni blocco ha 15 righe, dal segno \"[UPD]\" o \"[FILE]\")";
      break;
    case ReadingStop::ControlCharacter:
      why = Line(stop.line) + " contiene un carattere di controllo";
      break;
    case ReadingStop::ServicePack:
      why = Quoted(stop.line, stop.text) + ": il service pack non è un numero tra -32768 e 32767";
      break;
    case ReadingStop::ListName:
      why = Quoted(stop.line, stop.text) + ": il nome della lista non è un nome semplice, senza cartelle";
      break;
    case ReadingStop::Extension:
      why = ExtensionText(stop.line);
      break;
    case ReadingStop::Key:
      why = KeyText(stop.line);
      break;
    case ReadingStop::FileName:
      why = FileNameText(stop.line);
      break;
    case ReadingStop::TooManyFiles:
      // Names the block's opening line, not stop.line.
      why = Line(stop.block) + " apre un blocco oltre il numero di file che una lista può avere";
      break;
    case ReadingStop::KeyTwice:
      why = Quoted(stop.line, stop.text) + ": la chiave è già quella di un blocco prima (maiuscole e minuscole non contano)";
      break;
    case ReadingStop::FileType:
      why = Quoted(stop.line, stop.text) + ": il tipo del file non è un numero";
      break;
    case ReadingStop::Release:
      why = Quoted(stop.line, stop.text) + ": il rilascio non è un numero intero";
      break;
    case ReadingStop::Digest:
      why = Quoted(stop.line, stop.text) + ": dopo SHA256= non ci sono le 64 cifre esadecimali minuscole dell'impronta";
      break;
    case ReadingStop::Size:
      why = Quoted(stop.line, stop.text) + ": dopo SIZE= non c'è la dimensione del file in byte";
      break;
  }
  // Only the kinds that break out of the switch get this prefix.
  return "la lista non si legge: " + why;
}

std::string ListFaultText(const updMaincls& list, const ListFault& fault, const ReadingNotes& notes) {
  // The extension belongs to the header, not to a record, so it is answered from
  // notes.extensionLine before fault.record is used.
  if (fault.kind == ListFault::Extension) return ExtensionText(notes.extensionLine) + EVERY_INSTALLATION_REFUSES;
  const updFilecls& file = *list.DefaultFiles().Item(fault.record);
  // fault.record counts from 1, hence index record - 1.
  const RecordLines& lines = notes.records[fault.record - 1];
  std::string why;
  switch (fault.kind) {
    case ListFault::Key:
      why = KeyText(lines.key);
      break;
    case ListFault::FileName:
      why = FileNameText(lines.fileName);
      break;
    case ListFault::DestinationText:
      why = Line(lines.destination) + ": la destinazione di " + file.FileName + " non è in UTF-8";
      break;
    case ListFault::DigestOrSize:
      return NoDigestOrSizeText(lines, file);
    case ListFault::Release:
      // Example: a file released at 7 in a list whose service pack is 5.
      why = Line(lines.release) + " pone il rilascio di " + file.FileName + " a " + std::to_string(file.LastRelease) +
            ", oltre il service pack " + std::to_string(list.CurrentServicePack) + " della lista";
      break;
    case ListFault::Placeholder:
      why = Quoted(lines.destination, file.PositionFinal) +
            ": una destinazione nomina @APP@ o @SYS32@ una volta sola, al suo inizio";
      break;
    case ListFault::Destination:
      // When RefusedForItsStepUpAlone holds for the destination, the text blames its "..";
      // otherwise it says the destination leads out of the installation folder.
      why = Quoted(lines.destination, file.PositionFinal) +
            (RefusedForItsStepUpAlone(file.PositionFinal)
                 ? ": la destinazione di " + file.FileName + " contiene \"..\", che in una destinazione non è ammesso"
                 : " porta " + file.FileName + " fuori dalla cartella dell'installazione");
      break;
    case ListFault::SameFile: {
      // fault.earlier also counts from 1; both destinations are quoted with their own lines.
      const updFilecls& earlier = *list.DefaultFiles().Item(fault.earlier);
      const RecordLines& earlierLines = notes.records[fault.earlier - 1];
      why = Quoted(lines.destination, file.PositionFinal) + " installa " + file.FileName + " dove lo installa già " +
            Quoted(earlierLines.destination, earlier.PositionFinal) +
            ": due blocchi per un solo file dell'installazione, che avrebbe ora l'uno ora l'altro contenuto";
      break;
    }
    // Never reached, since Extension returns at the top; the case only completes the switch.
    case ListFault::Extension:
      break;
  }
  // DigestOrSize returns above with this ending already in it.
  return why + EVERY_INSTALLATION_REFUSES;
}

std::string SourceMismatchText(const updMaincls& list, const SourceMismatch& mismatch, const ReadingNotes& notes) {
  const updFilecls& file = *list.DefaultFiles().Item(mismatch.record);
  const RecordLines& lines = notes.records[mismatch.record - 1];
  // A missing or unreadable file returns its own text, without the digest and size comparison.
  if (mismatch.unreadable)
    return Line(lines.fileName) + " nomina " + file.FileName + ", ma " + mismatch.file +
           " non c'è o non si legge: la cartella del blocco è su questa macchina, e il file da cui la lista è fatta "
           "dev'esserci";
  std::string why;
  if (mismatch.digestDiffers)
    why = Line(lines.digest) + " dà a " + file.FileName + " l'impronta " + file.Sha256 + ", ma quella di " + mismatch.file +
          " è " + mismatch.digest;
  // When both differ, the two parts are joined with "; ". A record without a size shows 0.
  if (mismatch.sizeDiffers)
    why += (why.empty() ? "" : "; ") + Line(lines.size) + " dà a " + file.FileName + " la dimensione di " +
           std::to_string(file.Size.value_or(0)) + " byte, ma " + mismatch.file + " ne ha " +
           std::to_string(mismatch.size);
  return why + ": ogni installazione rifiuterebbe il file scaricato";
}

}  // namespace updatra
