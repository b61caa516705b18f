#pragma once

#include <cstdint>

namespace kestrove::gst {

// Re-encodes a 4:2:0 picture from BT.709 to BT.601 YCbCr in the same range, exactly: grey
// stays grey, so each luma sample moves by an amount its chroma sample decides. For shaders
// whose BT.709 matrix is wrong (Qt 6.4's) while their BT.601 one is right.
struct Rematrix {
    bool nv12 = false;      // else I420
    bool fullRange = false; // codes 0-255, else 16-235 (chroma 16-240)
    int width = 0, height = 0;
    const uint8_t *src[3] = {};
    int srcStride[3] = {};
    uint8_t *dst[3] = {};
    int dstStride[3] = {};
};
void rematrixBt709ToBt601(const Rematrix &r);

} // namespace kestrove::gst
