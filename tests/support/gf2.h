// Polynomials over GF(2) of degree below 128, bit i the coefficient of x^i,
// and the Chinese remainder over pairwise coprime moduli: the tests compute
// PolKA route ids with this, independently of the library's CRC tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gf2 {

using Poly = unsigned __int128;

inline int degree(Poly p) {
    for (int i = 127; i >= 0; i--)
        if ((p >> i) & 1) return i;
    return -1;
}

// a * b; the product must stay below degree 128.
inline Poly mul(Poly a, Poly b) {
    Poly r = 0;
    for (int i = 0; i <= degree(b); i++)
        if ((b >> i) & 1) r ^= a << i;
    return r;
}

// Quotient and remainder of a / m.
inline void divmod(Poly a, Poly m, Poly &q, Poly &r) {
    q = 0;
    int dm = degree(m);
    for (int d = degree(a); d >= dm; d = degree(a)) {
        q ^= Poly(1) << (d - dm);
        a ^= m << (d - dm);
    }
    r = a;
}
inline Poly mod(Poly a, Poly m) {
    Poly q, r;
    divmod(a, m, q, r);
    return r;
}

// The inverse of a modulo m (a and m coprime), by the extended Euclidean
// algorithm; 0 when they are not coprime.
inline Poly inverse(Poly a, Poly m) {
    Poly r0 = m, r1 = mod(a, m), s0 = 0, s1 = 1;
    while (r1 != 0) {
        Poly q, r;
        divmod(r0, r1, q, r);
        Poly s = s0 ^ mul(q, s1);
        r0 = r1;
        r1 = r;
        s0 = s1;
        s1 = s;
    }
    return r0 == 1 ? mod(s0, m) : 0;
}

inline Poly gcd(Poly a, Poly b) {
    while (b != 0) {
        Poly r = mod(a, b);
        a = b;
        b = r;
    }
    return a;
}

// The polynomial below the product of the moduli that leaves remainder
// residues[k] modulo moduli[k] for every k.
inline Poly crt(const std::vector<Poly> &residues, const std::vector<Poly> &moduli) {
    Poly product = 1;
    for (Poly m : moduli) product = mul(product, m);
    Poly x = 0;
    for (size_t k = 0; k < moduli.size(); k++) {
        Poly others, rest;
        divmod(product, moduli[k], others, rest);
        x ^= mul(mul(residues[k], inverse(mod(others, moduli[k]), moduli[k])), others);
    }
    return mod(x, product);
}

// The 16 bytes of a route id, most significant first.
inline std::vector<uint8_t> bytes(Poly p) {
    std::vector<uint8_t> out(16);
    for (int i = 0; i < 16; i++) out[size_t(i)] = uint8_t(p >> (8 * (15 - i)));
    return out;
}
inline std::string hex(Poly p) {
    static const char *d = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes(p)) {
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

}  // namespace gf2
