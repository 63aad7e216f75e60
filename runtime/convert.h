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

extern "C" {
// "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx"; fields not read keep their contents.
void str2mac(unsigned char *mac, const char *text);
// "%02x:%02x:%02x:%02x:%02x:%02x" into buf (at most 128 bytes); returns the length.
int mac2str(const unsigned char *mac, char *buf);
// Pairs of hex digits into out, at most outSize bytes; returns the bytes written.
int str2key(const char *text, unsigned char *out, int outSize);
}
