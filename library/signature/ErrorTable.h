// The built-in Italian texts behind GetErrorText, without overrides or composed ranges.
#pragma once

// The text of a code that has its own row, or null.
const char* BuiltInErrorText(int code);

// What follows "Errore marca temporale (" for a time-stamp code, closing bracket included, or
// null for a code of that range without one.
const char* TimeStampErrorSuffix(int code);
