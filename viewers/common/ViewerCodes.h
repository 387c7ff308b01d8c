// Result codes of the viewer objects (the 6000 range shared with the basket server), and the
// operation codes they hand to their windows.
#pragma once

#include <cstdint>

namespace viewers {

// The viewers' offer of the desktop's program for a document their browser cannot show.
inline constexpr const char* OPEN_EXTERNALLY_QUESTION =
    "IL file prescelto non può essere aperto dal visualizzatore interno.\n\nVuoi aprire il file con un visualizzatore "
    "esterno?";

inline constexpr int KIND_REFUSED = 6002;
inline constexpr int PREVIEW_REFUSED = 6003;
inline constexpr int NO_SERVICE_CLIENT = 6004;
inline constexpr int BAD_ARGUMENT = 6005;
inline constexpr int SIGNING_FAILED = 6006;
inline constexpr int NO_STYLESHEET = 6007;
inline constexpr int STYLESHEET_NOT_SEARCHABLE = 6008;
inline constexpr int BAD_ADDRESS = 6009;
inline constexpr int ANSWER_REFUSED = 6010;
inline constexpr int SIGNED_STYLESHEET_UNREADABLE = 6011;
inline constexpr int STYLESHEET_DIFFERS = 6012;
inline constexpr int CONTENT_NOT_EXTRACTED = 6013;
inline constexpr int NO_DOCUMENT_EXPECTED = 6014;
inline constexpr int BATCH_BUSY = 6016;
inline constexpr int FRAME_SHOWN = 6017;
inline constexpr int DOCUMENTS_EXPECTED = 6018;
inline constexpr int BATCH_FAILED = 6019;
inline constexpr int MORE_RESULTS = 6020;
inline constexpr int LAST_RESULT = 6021;
inline constexpr int DOWNLOAD_FAILED = 6022;
inline constexpr int NOT_CONVERTED = 6023;
inline constexpr int NO_RESULTS = 6024;

inline constexpr int OPERATION_SIGN = 10;
inline constexpr int OPERATION_QUALIFIED_SIGN = 40;
inline constexpr int OPERATION_VIEW_ONLY = 80;

// A document record's time-stamp choice left to the person.
inline constexpr uint8_t TIME_STAMP_OPEN = uint8_t(-1);

enum class Viewer { Vedrix, Elvaris };

// The viewer's name in its own messages.
inline const char* ProgramName(Viewer viewer) { return viewer == Viewer::Vedrix ? "Vedrix" : "Elvaris"; }

}  // namespace viewers
