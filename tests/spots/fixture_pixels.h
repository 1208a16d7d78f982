// The one small picture every format fixture of the spots tests is made
// from (by make_fixtures.cpp), and the samples the readers must give back.
//
// 48 x 64 pixels: a sand background with four shapes of flat colour, five
// colours in all so that it also fits a palette. The 16-bit version spreads
// each 8-bit value over 257 steps and adds a small ripple, so that the low
// byte matters; the alpha channel varies everywhere and must be dropped.
#pragma once

#include <cstdint>

namespace spot::fixture {

constexpr int rows = 48;
constexpr int cols = 64;

struct rgb8 {
    uint8_t v[3];
};

constexpr rgb8 palette[5] = {
    {{200, 180, 60}},   // background
    {{30, 60, 200}},    // disc
    {{220, 40, 40}},    // disc
    {{40, 160, 70}},    // rectangle
    {{250, 250, 250}},  // ellipse
};

// Palette index of pixel (r, c).
inline int colour_index(int r, int c) {
    const int d1 = (r - 12) * (r - 12) + (c - 14) * (c - 14);
    const int d2 = (r - 30) * (r - 30) + (c - 44) * (c - 44);
    const int e = 4 * (r - 9) * (r - 9) + (c - 50) * (c - 50);  // semi-axes 5 and 10
    if (e < 100) return 4;
    if (d2 < 121) return 2;
    if (d1 < 81) return 1;
    if (r >= 30 && r < 45 && c >= 4 && c < 23) return 3;
    return 0;
}

inline uint8_t rgb(int r, int c, int p) { return palette[colour_index(r, c)].v[p]; }

inline uint8_t grey(int r, int c) {
    const rgb8& k = palette[colour_index(r, c)];
    return static_cast<uint8_t>((77 * k.v[0] + 150 * k.v[1] + 29 * k.v[2] + 128) >> 8);
}

inline uint16_t widen(uint8_t v, int r, int c, int p) {
    const int ripple = (r * 31 + c * 17 + p * 7) % 64 - 32;
    const int w = v * 257 + ripple;
    return static_cast<uint16_t>(w < 0 ? 0 : w > 65535 ? 65535 : w);
}

inline uint16_t rgb16(int r, int c, int p) { return widen(rgb(r, c, p), r, c, p); }
inline uint16_t grey16(int r, int c) { return widen(grey(r, c), r, c, 0); }

inline uint8_t alpha(int r, int c) { return static_cast<uint8_t>((r * 5 + c * 3) % 256); }

// The blank (unmeasured) pixels of the FITS fixtures: a band of three rows
// through the white ellipse and the background.
inline bool blank(int r, int c) { return r >= 8 && r < 11 && c >= 40; }

// The mask fixture: 0 (ignored) in the top left quarter, 3 inside the red
// disc, 1 elsewhere.
inline uint8_t mask(int r, int c) {
    if (r < rows / 2 && c < cols / 2) return 0;
    return colour_index(r, c) == 2 ? 3 : 1;
}

}  // namespace spot::fixture
