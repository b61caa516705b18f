#pragma once

#include <QImage>
#include <QRegion>
#include <QSize>
#include <array>
#include <cstdint>

namespace kestrove::gst {

// One decoded picture: 8-bit 4:2:0, planar (I420) or with interleaved chroma (NV12).
struct YuvPicture {
    enum class Layout { I420, NV12 };
    enum class Matrix { Bt601, Bt709, Bt2020 };
    Layout layout = Layout::I420;
    Matrix matrix = Matrix::Bt709;
    bool fullRange = false;
    QSize size;
    std::array<const uint8_t *, 3> data{};
    std::array<int, 3> stride{};
};

// Turns decoded pictures into RGB images of the size shown (bilinear when scaled). A remote
// desktop changes in a small part of the screen from one frame to the next, so only the tiles
// that differ from the previous picture are converted and scaled, and each image says which
// part of it differs from the image handed out before it. Images come from a small pool; one
// that is still referenced elsewhere (being drawn) is never written to.
class FrameImager {
public:
    struct Result {
        QImage image;
        // In image pixels: where it differs from the previous result's image.
        QRegion changed;
    };

    // `previous` is the picture converted last time, still valid, or null; when it has another
    // size or layout the whole picture counts as changed.
    Result convert(const YuvPicture &picture, const YuvPicture *previous, QSize imageSize);
    // The next conversion redoes every pixel.
    void reset();

    static constexpr int tileWidth = 64;
    static constexpr int tileHeight = 32;

private:
    struct Slot {
        QImage image;
        QRegion stale; // what this image lacks of the newest picture, in image pixels
    };

    QRegion changedSourceRegion(const YuvPicture &picture, const YuvPicture *previous) const;
    void toRgb(const YuvPicture &picture, const QRect &rect, uint8_t *dst, int dstStride) const;
    Slot *freeSlot(QSize size);

    QSize m_imageSize;
    QImage m_source; // the whole picture in RGB at its own size, kept only while scaling
    std::array<Slot, 3> m_slots;
    bool m_reset = true;
};

} // namespace kestrove::gst
