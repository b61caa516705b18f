/*
 * Converts 4:2:0 pictures between the two colour matrices without going through RGB for each
 * pixel. The RGB round trip is done once per range, on unit chroma vectors, to get six fixed-point
 * factors; each chroma row then yields its new chroma and a row of luma offsets, which are added
 * to the one or two luma rows it covers.
 */
#include "streaming/video/rematrix.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace kestrove::gst {

namespace {

// (y, cb, cr) in BT.709 to (y, cb, cr) in BT.601, y in 0..1 and chroma in -0.5..0.5: luma gains
// dy·(cb, cr); chroma is mixed by a 2×2 matrix. Fixed point, 16 fractional bits.
struct Coefficients {
    int dyCb, dyCr, cbCb, cbCr, crCb, crCr;
};

Coefficients coefficients(bool fullRange)
{
    const double kr = 0.2126, kb = 0.0722, kr2 = 0.299, kb2 = 0.114;
    // The mapping is linear and leaves luma's own factor at 1, so converting a unit cb and a unit
    // cr at zero luma gives all the factors.
    const auto convert = [&](double cb, double cr, double out[3]) {
        const double r = 2 * (1 - kr) * cr, b = 2 * (1 - kb) * cb;
        const double g = (-kr * r - kb * b) / (1 - kr - kb);
        const double y = kr2 * r + (1 - kr2 - kb2) * g + kb2 * b;
        out[0] = y;
        out[1] = (b - y) / (2 * (1 - kb2));
        out[2] = (r - y) / (2 * (1 - kr2));
    };
    double fromCb[3], fromCr[3];
    convert(1, 0, fromCb);
    convert(0, 1, fromCr);
    // Luma and chroma codes span 219 and 224 steps in limited range, 255 both in full.
    const double lumaPerChroma = fullRange ? 1.0 : 219.0 / 224.0;
    const auto fixed = [](double v) { return int(std::lround(v * 65536)); };
    return {fixed(fromCb[0] * lumaPerChroma), fixed(fromCr[0] * lumaPerChroma), fixed(fromCb[1]), fixed(fromCr[1]),
            fixed(fromCb[2]), fixed(fromCr[2])};
}

inline uint8_t clamp8(int v) { return uint8_t(std::clamp(v, 0, 255)); }

} // namespace

void rematrixBt709ToBt601(const Rematrix &r)
{
    static const Coefficients limited = coefficients(false), full = coefficients(true);
    const Coefficients &k = r.fullRange ? full : limited;
    // Rounded up for odd sizes: a width of 5 has 3 chroma samples, the last covering a single
    // column.
    const int cw = (r.width + 1) / 2, ch = (r.height + 1) / 2;
    std::vector<int> dy(size_t(cw) + 1);
    for (int cy = 0; cy < ch; ++cy) {
        const uint8_t *u = r.src[1] + ptrdiff_t(cy) * r.srcStride[1];
        const uint8_t *v = r.nv12 ? u + 1 : r.src[2] + ptrdiff_t(cy) * r.srcStride[2];
        uint8_t *du = r.dst[1] + ptrdiff_t(cy) * r.dstStride[1];
        uint8_t *dv = r.nv12 ? du + 1 : r.dst[2] + ptrdiff_t(cy) * r.dstStride[2];
        const int step = r.nv12 ? 2 : 1;
        for (int x = 0; x < cw; ++x) {
            // Both are read before either is written, as the output may overwrite them when
            // converting in place.
            const int cb = u[x * step] - 128, cr = v[x * step] - 128;
            // Adding 32768 rounds to nearest: in full range cb 0 and cr 100 give 19.6, so luma
            // rises by 20.
            dy[size_t(x)] = (k.dyCb * cb + k.dyCr * cr + 32768) >> 16;
            du[x * step] = clamp8(128 + ((k.cbCb * cb + k.cbCr * cr + 32768) >> 16));
            dv[x * step] = clamp8(128 + ((k.crCb * cb + k.crCr * cr + 32768) >> 16));
        }
        // The bound drops the second row where an odd height has none.
        for (int y = cy * 2; y < std::min(cy * 2 + 2, r.height); ++y) {
            const uint8_t *s = r.src[0] + ptrdiff_t(y) * r.srcStride[0];
            uint8_t *d = r.dst[0] + ptrdiff_t(y) * r.dstStride[0];
            for (int x = 0; x < r.width; ++x)
                d[x] = clamp8(s[x] + dy[size_t(x >> 1)]);
        }
    }
}

} // namespace kestrove::gst
