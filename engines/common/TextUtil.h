// Small routines on C texts shared by the library and the engines.
#pragma once

// Copies a UTF-8 text into out in the system code page, cut to outSize - 1 bytes and
// terminated. The system code page is UTF-8, so the text is copied as it is, but a cut never
// splits a character and each byte that is not valid UTF-8 becomes '?', as the conversion to a
// code page does for a character it cannot hold. length < 0 reads up to the terminator; the
// text also ends at a zero byte within length. text and out may be the same buffer.
char* Utf8ToAnsi(const char* text, int length, char* out, int outSize);

// Converts the terminated text from the code page given by its Windows number (0, 3 and 65001:
// the system code page, UTF-8; 28591-28599: ISO-8859-n; 20127: ASCII; others as "CP<n>", e.g.
// 1252) into wide, terminator included, at most wideLen characters. Null when either pointer
// is null, the code page is unknown, the text is not valid in it or wide has no room for it.
wchar_t* AnsiToWide(wchar_t* wide, const char* text, int wideLen, int codePage);

// The file name and extension of a path ('/' separates folders). The result lives in a buffer
// of the calling thread and is overwritten by that thread's next call.
char* BaseName(const char* path);

// Re-entrant tokenizer: the first call passes the text, the following ones null; the position
// lives only in *next. Delimiters are replaced by zeros in place; null ends the tokens.
char* TokenizeString(char* text, const char* delimiters, char** next);

// Replaces trailing blanks (' ' only, not tabs) by zeros: from position length - 1 downwards,
// or from the end of the text when length is -1.
char* TrimRightBlanks(char* text, int length);
