// Upper-case hexadecimal text of bytes, as fingerprints and serial numbers are shown.
#pragma once

// Writes 2 * count digits and a terminator into out; returns 2 * count + 1.
int BinToHex(char* out, const unsigned char* bytes, int count);

// Turns hex (first converted to upper case in place) into bytes, pair by pair, stopping at the
// first character that is not a hex digit; an unpaired last digit is ignored. out needs room for
// strlen(hex) / 2 bytes. Returns the number of bytes written.
int HexToBin(char* hex, unsigned char* out);
