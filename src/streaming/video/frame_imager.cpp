/*
 * Converts 8-bit 4:2:0 pictures to RGB32 images at the size shown, redoing as little as it can.
 * Each call first finds the changed source tiles, or takes the whole picture, and turns them into
 * a changed region of the image. That region is added to what every pooled image lacks; one
 * unshared image is then brought up to date and returned. When scaling, the tiles go through an
 * RGB copy of the whole picture, which the next call updates in place. State carries over between
 * calls, so pictures must come in order, each with the one converted just before it.
 */
#include "streaming/video/frame_imager.h"

#include <libyuv/convert_argb.h>
#include <libyuv/scale_argb.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace kestrove::gst {

namespace {

// The matrix and the range together pick the table. The JPEG constants are BT.601 at full range.
const libyuv::YuvConstants *constantsFor(const YuvPicture &p)
{
    switch (p.matrix) {
    case YuvPicture::Matrix::Bt601:
        return p.fullRange ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;
    case YuvPicture::Matrix::Bt2020:
        return p.fullRange ? &libyuv::kYuvV2020Constants : &libyuv::kYuv2020Constants;
    case YuvPicture::Matrix::Bt709:
        break;
    }
    return p.fullRange ? &libyuv::kYuvF709Constants : &libyuv::kYuvH709Constants;
}

// Same size, layout and colour description: only then do equal bytes mean equal pixels.
bool sameShape(const YuvPicture &a, const YuvPicture &b)
{
    return a.size == b.size && a.layout == b.layout && a.matrix == b.matrix && a.fullRange == b.fullRange;
}

// Whether the pixels of `rows` rows of `bytes` bytes differ between two planes.
bool differs(const uint8_t *a, int strideA, const uint8_t *b, int strideB, int bytes, int rows)
{
    // Row by row, because the strides may differ and the padding after a row is not picture
    // content.
    for (int row = 0; row < rows; ++row) {
        if (std::memcmp(a + qsizetype(row) * strideA, b + qsizetype(row) * strideB, size_t(bytes)) != 0)
            return true;
    }
    return false;
}

} // namespace

// Only sets a flag; the next conversion that gets past its empty-size check uses it up.
void FrameImager::reset() { m_reset = true; }

// Whole tiles, merged along each tile row into spans: y-x banded, as QRegion::setRects wants.
QRegion FrameImager::changedSourceRegion(const YuvPicture &p, const YuvPicture *prev) const
{
    const int w = p.size.width();
    const int h = p.size.height();
    // Rounded up so that a partial tile counts: 1366 pixels make 22 columns, the last only 22
    // pixels wide.
    const int columns = (w + tileWidth - 1) / tileWidth;
    std::vector<QRect> spans;
    std::vector<char> changed(size_t(columns), 0);
    for (int y0 = 0; y0 < h; y0 += tileHeight) {
        const int rows = std::min(tileHeight, h - y0);
        const int cy0 = y0 / 2;
        // Rounded up for odd heights: with 35 rows, the second tile row has 3 luma rows and chroma
        // rows 16 and 17.
        const int chromaRows = (y0 + rows + 1) / 2 - cy0;
        for (int c = 0; c < columns; ++c) {
            const int x0 = c * tileWidth;
            const int width = std::min(tileWidth, w - x0);
            const int chromaWidth = (x0 + width + 1) / 2 - x0 / 2;
            bool diff = differs(p.data[0] + qsizetype(y0) * p.stride[0] + x0, p.stride[0],
                prev->data[0] + qsizetype(y0) * prev->stride[0] + x0, prev->stride[0], width, rows);
            if (p.layout == YuvPicture::Layout::NV12) {
                // The byte offset is x0, not half of it: x0 / 2 chroma pairs lie to the left, at
                // two bytes each.
                diff = diff
                    || differs(p.data[1] + qsizetype(cy0) * p.stride[1] + x0, p.stride[1],
                        prev->data[1] + qsizetype(cy0) * prev->stride[1] + x0, prev->stride[1], 2 * chromaWidth,
                        chromaRows);
            } else {
                for (int plane = 1; plane < 3 && !diff; ++plane) {
                    diff = differs(p.data[plane] + qsizetype(cy0) * p.stride[plane] + x0 / 2, p.stride[plane],
                        prev->data[plane] + qsizetype(cy0) * prev->stride[plane] + x0 / 2, prev->stride[plane],
                        chromaWidth, chromaRows);
                }
            }
            changed[size_t(c)] = diff;
        }
        for (int c = 0; c < columns;) {
            if (!changed[size_t(c)]) {
                ++c;
                continue;
            }
            // Neighbouring changed tiles become one span, since setRects allows no two rectangles
            // that touch side by side. Columns 2 to 4 give x = 128 and a width of 192.
            int end = c;
            while (end < columns && changed[size_t(end)])
                ++end;
            const int x0 = c * tileWidth;
            spans.emplace_back(x0, y0, std::min(end * tileWidth, w) - x0, rows);
            c = end;
        }
    }
    QRegion region;
    if (!spans.empty())
        region.setRects(spans.data(), int(spans.size()));
    return region;
}

// `rect` starts on even coordinates (tile edges), where chroma samples start too.
void FrameImager::toRgb(const YuvPicture &p, const QRect &rect, uint8_t *dst, int dstStride) const
{
    const int x = rect.x();
    const int y = rect.y();
    const uint8_t *luma = p.data[0] + qsizetype(y) * p.stride[0] + x;
    if (p.layout == YuvPicture::Layout::NV12) {
        // Interleaved U and V take two bytes per two luma pixels, so x also serves as the chroma
        // byte offset.
        libyuv::NV12ToARGBMatrix(luma, p.stride[0], p.data[1] + qsizetype(y / 2) * p.stride[1] + x, p.stride[1], dst,
            dstStride, constantsFor(p), rect.width(), rect.height());
        return;
    }
    libyuv::I420ToARGBMatrix(luma, p.stride[0], p.data[1] + qsizetype(y / 2) * p.stride[1] + x / 2, p.stride[1],
        p.data[2] + qsizetype(y / 2) * p.stride[2] + x / 2, p.stride[2], dst, dstStride, constantsFor(p), rect.width(),
        rect.height());
}

FrameImager::Slot *FrameImager::freeSlot(QSize size)
{
    // Takes the first unshared slot, but prefers one already of the right size, which needs no new
    // image and keeps its pixels. Null when all three images are in use elsewhere.
    Slot *free = nullptr;
    for (Slot &slot : m_slots) {
        // Shared means somebody still draws it.
        if (slot.image.isNull() || slot.image.isDetached()) {
            if (!free || (slot.image.size() == size && free->image.size() != size))
                free = &slot;
        }
    }
    if (free && free->image.size() != size) {
        free->image = QImage(size, QImage::Format_RGB32);
        free->stale = QRegion(QRect(QPoint(), size));
    }
    return free;
}

FrameImager::Result FrameImager::convert(const YuvPicture &picture, const YuvPicture *previous, QSize imageSize)
{
    // Returns before any state changes, so a requested reset still waits for the next call.
    if (imageSize.isEmpty() || picture.size.isEmpty())
        return {};
    const QRect whole(QPoint(), picture.size);
    const QRect wholeImage(QPoint(), imageSize);
    const bool scaling = picture.size != imageSize;
    // Comparing tiles is no use when the images or the RGB copy do not hold the previous picture
    // at these sizes.
    bool full = m_reset || !previous || !sameShape(picture, *previous) || imageSize != m_imageSize
        || (scaling && m_source.size() != picture.size);
    m_reset = false;
    m_imageSize = imageSize;
    const QRegion changedSource = full ? QRegion(whole) : changedSourceRegion(picture, previous);

    QRegion changed;
    if (!scaling) {
        m_source = QImage();
        changed = changedSource;
    } else {
        // A new copy has no content yet, but then `full` is set and every pixel gets written
        // below.
        if (m_source.size() != picture.size)
            m_source = QImage(picture.size, QImage::Format_RGB32);
        for (const QRect &r : changedSource)
            toRgb(picture, r, m_source.scanLine(r.y()) + qsizetype(r.x()) * 4, int(m_source.bytesPerLine()));
        // An image pixel is interpolated from the two source pixels around its place, so a
        // changed source pixel reaches every image pixel placed less than one source pixel from
        // it: `scale` image pixels when enlarging. One more for rounding.
        const double sx = double(imageSize.width()) / picture.size.width();
        const double sy = double(imageSize.height()) / picture.size.height();
        // Halving 1920 to 960, a tile at x = 64 and 64 wide gives left 30 and right 66: 36 image
        // pixels rather than 32. At the picture's edge, left goes negative and the intersection
        // trims it.
        for (const QRect &r : changedSource) {
            const int left = int(std::floor((r.x() - 1) * sx)) - 1;
            const int top = int(std::floor((r.y() - 1) * sy)) - 1;
            const int right = int(std::ceil((r.x() + r.width() + 1) * sx)) + 1;
            const int bottom = int(std::ceil((r.y() + r.height() + 1) * sy)) + 1;
            changed += QRect(left, top, right - left, bottom - top) & wholeImage;
        }
    }
    if (full)
        changed = QRegion(wholeImage);
    // All slots, not just the one used now: the others catch up when their turn comes.
    for (Slot &slot : m_slots)
        slot.stale += changed;

    // With no slot free, a one-off image is made whole and belongs to the result alone; the pool
    // keeps its stale regions.
    Slot spare;
    Slot *slot = freeSlot(imageSize);
    if (!slot) {
        spare.image = QImage(imageSize, QImage::Format_RGB32);
        spare.stale = QRegion(wholeImage);
        slot = &spare;
    }
    uint8_t *bits = slot->image.bits();
    const int stride = int(slot->image.bytesPerLine());
    for (const QRect &r : slot->stale) {
        if (scaling) {
            // Given the whole source and a clip rectangle, the scaler samples at the same places
            // as in a full scale, so redone parts meet their surroundings without seams.
            libyuv::ARGBScaleClip(m_source.constBits(), int(m_source.bytesPerLine()), picture.size.width(),
                picture.size.height(), bits, stride, imageSize.width(), imageSize.height(), r.x(), r.y(), r.width(),
                r.height(), libyuv::kFilterBilinear);
        } else {
            toRgb(picture, r, bits + qsizetype(r.y()) * stride + qsizetype(r.x()) * 4, stride);
        }
    }
    slot->stale = QRegion();
    // `changed` is the step from the previous result, often less than was redone here: an image
    // last used two pictures ago had both changes to make up.
    return {slot->image, changed};
}

} // namespace kestrove::gst
