// What the programs take from the resource library, as the tests and the gallery expect it.
#pragma once
#include <string>
#include <vector>

namespace resourcetest {

// One control a built dialog should hold: its resource id, its Qt class and the text it shows.
struct ControlSeen {
  int id;
  const char* kind;  // Qt class name
  // Empty where the control shows no fixed text, such as tree widgets and labels filled later.
  std::string text;
};

// One dialog resource: its id, its caption, whether it is built as a child form, and its controls.
// The same control id may appear in several dialogs, for example 10071.
struct DialogSeen {
  int id;
  const char* caption;  // null: no caption bar (a child form or a bare pop-up)
  // True for forms the gallery builds with a host widget as parent, which it sizes to the dialog
  // and shows with it.
  bool child;
  std::vector<ControlSeen> controls;
};

// Built on the first call as a function-local static and returned by reference, so each caller
// shares one list.
inline const std::vector<DialogSeen>& Dialogs() {
  static const std::vector<DialogSeen> dialogs = {
      {202, nullptr, false,
       {{202, "QLabel", "KDL\n\n Entro pochi secondi verrà visualizzata nella taskbar questa icona  "},
        {203, "QLabel", "Inizializzazione in corso........"},
        {204, "QLabel",
         "Premendo il tasto destro del mouse sull'icona apparirà il menu da cui si potrà selezionare la funzione "
         "richiesta."}}},
      {10015, nullptr, true,
       {{10060, "QLabel", "<Browser location>"}, {10061, "QPushButton", "Chiudi"}, {10064, "QPushButton", "Procedi"},
        {10058, "QPushButton", "Annulla"}, {10065, "QCheckBox", "Richiedi Timestamp"}, {10071, "QLabel", ""}}},
      {10017, "Dettagli", false, {{10062, "QTreeWidget", ""}, {10063, "QPushButton", "Chiudi"}}},
      {10110, "Informazioni su KDL", false, {{1, "QPushButton", "OK"}}},
      {10118, "Visualizzatore", false,
       {{10178, "QLabel", "<Browser location>"}, {10182, "QPushButton", "Chiudi"}, {10179, "QPushButton", "Annulla"},
        {10180, "QCheckBox", "Richiedi Timestamp"}, {10181, "QPushButton", "Procedi"},
        {10173, "QPushButton", "Dettaglio Firma"}}},
      {10120, "Dettagli", false,
       {{10114, "QTreeWidget", ""}, {10071, "QLabel", ""}, {10115, "QPushButton", "Visualizza Documento"},
        {10064, "QPushButton", "Procedi"}, {10116, "QCheckBox", "Richiedi Timestamp"}, {10061, "QPushButton", "Chiudi"},
        {10053, "QLabel", ""}, {10054, "QPushButton", "Procedi"}, {10058, "QPushButton", "Chiudi"}}},
      {10145, "Dialog", false, {{1, "QPushButton", "OK"}, {2, "QPushButton", "Cancel"}}},
      {10146, "Elenco files visualizzabili", false,
       {{10149, "QTreeWidget", ""}, {10147, "QPushButton", "Chiudi"}, {10148, "QPushButton", "Seleziona"}}},
      {10152, nullptr, false, {{10151, "QLabel", ""}}},
      {10154, nullptr, true,
       {{10160, "QLabel", "<Browser location>"}, {10159, "QPushButton", "XML View"}, {10155, "QPushButton", "Procedi"},
        {10161, "QLabel", ""}, {10156, "QPushButton", "Conferma"}, {10157, "QPushButton", "Escludi"},
        {10158, "QPushButton", "Annulla Tutto"}, {10170, "QPushButton", "Dettaglio Firme"}}},
      {10169, nullptr, true,
       {{10166, "QLabel", ""}, {10167, "QPushButton", "Procedi"}, {10168, "QPushButton", "Annulla"}}},
      {10171, "Visualizzatore", false,
       {{10174, "QLabel", "<Browser location>"}, {10175, "QPushButton", "Chiudi"}, {10016, "QPushButton", "Annulla"},
        {10176, "QCheckBox", "Richiedi Timestamp"}, {10177, "QPushButton", "Procedi"}}},
      {10187, nullptr, true,
       {{10160, "QLabel", "<Browser location>"}, {10161, "QLabel", ""}, {10155, "QPushButton", "Accetta tutti"},
        {10156, "QPushButton", "Accetta"}, {10157, "QPushButton", "Escludi"}, {10158, "QPushButton", "Annulla Tutto"}}},
      {10188, nullptr, true,
       {{10166, "QLabel", ""}, {10167, "QPushButton", "Firma"}, {10168, "QPushButton", "Torna all'elenco"}}},
      {10201, "Conferma sostituzione file", false,
       {{10190, "QLabel", ""}, {10191, "QGroupBox", "Altro nome"}, {10193, "QLabel", "Percorso:"},
        {10194, "QLineEdit", ""}, {10195, "QPushButton", "Sovrascrivi"}, {10196, "QPushButton", "Sovrascrivi tutti"},
        {10197, "QPushButton", "Altro nome..."}, {10198, "QPushButton", "Annulla"}, {10199, "QPushButton", "Salva"},
        {10200, "QPushButton", "Interrompi"}}},
  };
  // Sixteen dialogs; 10145 alone keeps the English caption "Dialog" and the buttons "OK" and
  // "Cancel".
  return dialogs;
}

// One icon resource: its id, the edge in pixels of its main image, and whether it also has a 16 x
// 16 image.
struct IconSeen {
  int id;
  int size;
  bool small;  // also carries a 16 x 16 image
};

// Returns a fresh vector each call: 13 listed icons plus three id ranges, 51 entries in all.
inline std::vector<IconSeen> Icons() {
  std::vector<IconSeen> icons = {{201, 32, true},   {202, 32, true},   {203, 32, true},   {10006, 32, true},
                                 {10041, 48, false}, {10043, 32, false}, {10045, 32, false}, {10050, 32, false},
                                 {10162, 32, true},  {10163, 16, false}, {10164, 16, false}, {10165, 16, false},
                                 {10189, 32, false}};
  // 10019 to 10039 inclusive: 21 icons, all 32 pixels with no small image.
  for (int id = 10019; id <= 10039; ++id) icons.push_back({id, 32, false});
  // 10131 to 10138: 8 more icons of the same kind.
  for (int id = 10131; id <= 10138; ++id) icons.push_back({id, 32, false});
  // 10208 to 10216: 9 more icons of the same kind.
  for (int id = 10208; id <= 10216; ++id) icons.push_back({id, 32, false});
  return icons;
}

}  // namespace resourcetest
