// Conversions of command tokens into record fields.
#pragma once

#include <cstdint>

// Decimal number: optional leading blanks and sign, then digits; the first
// other character ends it; text that does not start with a number is 0.
// Only the low 32 bits are kept.
int32_t toInt(const char *text);
// IPv4 text into one host-order word; text that does not parse gives 0.
uint32_t toIp4(const char *text);
// The same, telling whether the text parsed (out is 0 when it did not).
bool parseIp4(const char *text, uint32_t &out);
// IPv6 text into four host-order words, most significant first; text that
// does not parse gives all zero.
void toIp6(const char *text, uint32_t out[4]);
bool parseIp6(const char *text, uint32_t out[4]);
// Address words (host order) into their standard text form.
void ip4Text(uint32_t addr, char *out, int size);
void ip6Text(const uint32_t addr[4], char *out, int size);

// Checked forms, for deciding whether a token is acceptable for its field.
// A decimal number with nothing after its digits (an optional sign first)
// and within min..max; the empty text reads 0.  Values that do not fit 64
// bits are out of range, so 4294967320 is not taken for 24.
bool parseNumber(const char *text, int64_t min, int64_t max, int64_t &out);
// Six fields of one or two hexadecimal digits separated by ':'.
bool parseMac(const char *text, unsigned char mac[6]);
// A finite, non-negative decimal number as strtod reads it, with nothing
// after it; the empty text reads 0.
bool parseRate(const char *text, double &out);
// Whether the text is hexadecimal digits only (the empty text is).
bool isHexText(const char *text);
// Bytes the key text gives: one per pair of digits, an odd last digit one
// more, at most limit.
int keyTextBytes(const char *text, int limit);

extern "C" {
#pragma GCC visibility push(default)
// "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx"; fields not read keep their contents.
void str2mac(unsigned char *mac, const char *text);
// "%02x:%02x:%02x:%02x:%02x:%02x" into buf (at most 128 bytes); returns the length.
int mac2str(const unsigned char *mac, char *buf);
// Pairs of hex digits into out, at most outSize bytes; returns the bytes written.
int str2key(const char *text, unsigned char *out, int outSize);
#pragma GCC visibility pop
}
