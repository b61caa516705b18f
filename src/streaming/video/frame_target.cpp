/*
 * Keeps the newest decoded sample, converts it to the chosen output and leaves the result in a
 * slot for one image or frame until it is taken. Samples come in through deliver; setOutput
 * converts the newest again when the view changes, so two threads may convert. The convert mutex
 * runs conversions one at a time and covers the imager and its previous buffer, while m_mutex
 * covers the slot, the output and the counts. Where both are held, the convert mutex is taken
 * first. A wake is posted when a result is ready, and no other follows until a take.
 */
#include "streaming/video/frame_target.h"

#include "core/logging.h"
#include "streaming/video/rematrix.h"

#include <QVideoFrameFormat>
#include <cstring>

namespace kestrove::gst {

namespace {

// Copies no pixels: the pointers lead into the mapped frame and are valid only until it is
// unmapped. Formats other than NV12 are read as I420, and a matrix other than BT.601 or BT.2020 as
// BT.709.
YuvPicture yuvPicture(const GstVideoFrame &frame)
{
    YuvPicture p;
    p.layout = GST_VIDEO_FRAME_FORMAT(&frame) == GST_VIDEO_FORMAT_NV12 ? YuvPicture::Layout::NV12
                                                                      : YuvPicture::Layout::I420;
    const GstVideoColorimetry &c = GST_VIDEO_INFO_COLORIMETRY(&frame.info);
    p.matrix = c.matrix == GST_VIDEO_COLOR_MATRIX_BT601 ? YuvPicture::Matrix::Bt601
        : c.matrix == GST_VIDEO_COLOR_MATRIX_BT2020     ? YuvPicture::Matrix::Bt2020
                                                        : YuvPicture::Matrix::Bt709;
    p.fullRange = c.range == GST_VIDEO_COLOR_RANGE_0_255;
    p.size = QSize(GST_VIDEO_FRAME_WIDTH(&frame), GST_VIDEO_FRAME_HEIGHT(&frame));
    for (guint i = 0; i < GST_VIDEO_FRAME_N_PLANES(&frame) && i < 3; ++i) {
        p.data[i] = static_cast<const uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, i));
        p.stride[i] = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, i);
    }
    return p;
}

// Qt's shaders get two matrices wrong: limited-range BT.709 in 6.4 (its full-range BT.709
// too), and full-range BT.601 in 6.4 and 6.8. Full-range BT.601 has a label whose matrix is
// right in both (Adobe RGB's); BT.709 in 6.4 has none, and is re-encoded as BT.601 in the copy.
bool rematrixed(const GstVideoInfo &info)
{
#if QT_VERSION < QT_VERSION_CHECK(6, 5, 0)
    return info.colorimetry.matrix == GST_VIDEO_COLOR_MATRIX_BT709;
#else
    Q_UNUSED(info);
    return false;
#endif
}

// What the stream's caps say, for the sink's shaders. Without it Qt guesses BT.709 for HD
// frames, while VP8 is always BT.601.
QVideoFrameFormat frameFormat(const GstVideoInfo &info)
{
    QVideoFrameFormat format(QSize(GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info)),
        GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_NV12 ? QVideoFrameFormat::Format_NV12
                                                              : QVideoFrameFormat::Format_YUV420P);
    const GstVideoColorimetry &c = info.colorimetry;
    // The label has to match the bytes toVideoFrame writes: where it re-encodes BT.709, the frame
    // is called BT.601. Range and transfer still come from the stream.
    const GstVideoColorMatrix matrix = rematrixed(info) ? GST_VIDEO_COLOR_MATRIX_BT601 : c.matrix;
    switch (matrix) {
    case GST_VIDEO_COLOR_MATRIX_BT601:
        format.setColorSpace(c.range == GST_VIDEO_COLOR_RANGE_0_255 ? QVideoFrameFormat::ColorSpace_AdobeRgb
                                                                    : QVideoFrameFormat::ColorSpace_BT601);
        break;
    case GST_VIDEO_COLOR_MATRIX_BT709:
        format.setColorSpace(QVideoFrameFormat::ColorSpace_BT709);
        break;
    case GST_VIDEO_COLOR_MATRIX_BT2020:
        format.setColorSpace(QVideoFrameFormat::ColorSpace_BT2020);
        break;
    default:
        break;
    }
    switch (c.range) {
    case GST_VIDEO_COLOR_RANGE_0_255:
        format.setColorRange(QVideoFrameFormat::ColorRange_Full);
        break;
    case GST_VIDEO_COLOR_RANGE_16_235:
        format.setColorRange(QVideoFrameFormat::ColorRange_Video);
        break;
    default:
        break;
    }
    switch (c.transfer) {
    case GST_VIDEO_TRANSFER_BT601:
        format.setColorTransfer(QVideoFrameFormat::ColorTransfer_BT601);
        break;
    // BT.2020 uses the same transfer curve as BT.709, so one Qt value serves all three.
    case GST_VIDEO_TRANSFER_BT709:
    case GST_VIDEO_TRANSFER_BT2020_10:
    case GST_VIDEO_TRANSFER_BT2020_12:
        format.setColorTransfer(QVideoFrameFormat::ColorTransfer_BT709);
        break;
    // Gamma 2.2 stands in for the sRGB curve, which is close to it.
    case GST_VIDEO_TRANSFER_SRGB:
    case GST_VIDEO_TRANSFER_GAMMA22:
        format.setColorTransfer(QVideoFrameFormat::ColorTransfer_Gamma22);
        break;
    case GST_VIDEO_TRANSFER_GAMMA28:
        format.setColorTransfer(QVideoFrameFormat::ColorTransfer_Gamma28);
        break;
    case GST_VIDEO_TRANSFER_GAMMA10:
        format.setColorTransfer(QVideoFrameFormat::ColorTransfer_Linear);
        break;
    case GST_VIDEO_TRANSFER_SMPTE2084:
        format.setColorTransfer(QVideoFrameFormat::ColorTransfer_ST2084);
        break;
    case GST_VIDEO_TRANSFER_ARIB_STD_B67:
        format.setColorTransfer(QVideoFrameFormat::ColorTransfer_STD_B67);
        break;
    default:
        break;
    }
    return format;
}

} // namespace

FrameTarget::FrameTarget(std::shared_ptr<MainThreadPoster> poster, std::function<void(QSize)> onSize,
    std::function<void()> onReady)
    : m_poster(std::move(poster))
    , m_onSize(std::move(onSize))
    , m_onReady(std::move(onReady))
{
}

FrameTarget::~FrameTarget()
{
    if (m_previous)
        gst_buffer_unref(m_previous);
    if (m_newest)
        gst_sample_unref(m_newest);
}

void FrameTarget::setOutput(Output output, QSize imageSize)
{
    GstSample *newest = nullptr;
    quint64 number = 0;
    {
        std::lock_guard lock(m_mutex);
        // Setting the same output again keeps the waiting result and converts nothing.
        if (output == m_output && imageSize == m_imageSize)
            return;
        // Whatever waits was made for the old output or size. m_wakePending stays as it is, so a
        // wake not yet answered by a take is not doubled.
        m_pendingImage = {};
        m_pendingChanged = {};
        m_pendingFrame = {};
        // A view starts from nothing: the next image is made whole.
        m_restartImages = true;
        m_output = output;
        m_imageSize = imageSize;
        // The first picture usually comes before its view, and a still screen sends no new
        // frame after a resize: the newest one is shown at once.
        if (m_newest && output != Output::None && (output == Output::Frames || !imageSize.isEmpty())) {
            // Our own reference, taken under the lock, because deliver may release m_newest as
            // soon as the lock is gone.
            newest = gst_sample_ref(m_newest);
            number = m_newestNumber;
        }
    }
    if (newest) {
        // Outside the lock, since convert locks m_mutex itself and a std::mutex cannot be locked
        // twice by one thread. The conversion runs on the caller's thread.
        convert(newest, number);
        gst_sample_unref(newest);
    }
}

QImage FrameTarget::takeImage(QRegion *changed)
{
    std::lock_guard lock(m_mutex);
    // Cleared even when the slot is empty, so that the next result posts a wake again.
    m_wakePending = false;
    if (!m_pendingImage.isNull())
        ++m_stats.delivered;
    // Covers every change since the last image taken, including those of images replaced before
    // anyone took them.
    QRegion region = std::exchange(m_pendingChanged, QRegion());
    if (changed)
        *changed = std::move(region);
    return std::exchange(m_pendingImage, QImage());
}

QVideoFrame FrameTarget::takeFrame()
{
    // Like takeImage, but a frame is always whole and has no changed region. An invalid frame
    // means nothing was waiting.
    std::lock_guard lock(m_mutex);
    m_wakePending = false;
    if (m_pendingFrame.isValid())
        ++m_stats.delivered;
    return std::exchange(m_pendingFrame, QVideoFrame());
}

VideoFrameStats FrameTarget::stats() const
{
    std::lock_guard lock(m_mutex);
    return m_stats;
}

QImage FrameTarget::snapshot() const
{
    GstSample *sample = nullptr;
    {
        std::lock_guard lock(m_mutex);
        if (!m_newest)
            return {};
        // The reference keeps the sample alive while it is converted without the lock, so deliver
        // need not wait.
        sample = gst_sample_ref(m_newest);
    }
    QImage image;
    GstVideoInfo info;
    GstCaps *caps = gst_sample_get_caps(sample);
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    GstVideoFrame in;
    // Each step needs the one before it; if any fails, the result is a null image.
    if (caps && buffer && gst_video_info_from_caps(&info, caps) && gst_video_frame_map(&in, &info, buffer, GST_MAP_READ)) {
        const YuvPicture picture = yuvPicture(in);
        // A separate imager with no previous picture converts everything at the picture's own
        // size, and leaves the view's imager and its change tracking alone.
        FrameImager imager;
        // A copy: the imager's pool dies with it.
        image = imager.convert(picture, nullptr, picture.size).image.copy();
        gst_video_frame_unmap(&in);
    }
    gst_sample_unref(sample);
    return image;
}

void FrameTarget::deliver(GstSample *sample)
{
    GstVideoInfo info;
    GstCaps *caps = gst_sample_get_caps(sample);
    // A sample without a buffer or usable caps is dropped before it can replace the newest one.
    if (!caps || !gst_sample_get_buffer(sample) || !gst_video_info_from_caps(&info, caps))
        return;
    const QSize size(GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info));
    quint64 number = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_lastSize.isEmpty())
            qCDebug(lcWebRtc) << "first frame decoded:" << size << (m_output == Output::None ? "(no view yet)" : "");
        if (size != m_lastSize) {
            m_lastSize = size;
            // Posted for the first frame and at each change of size. The task carries copies of
            // the callback and the size, so it does not refer to this object.
            m_poster->post([onSize = m_onSize, size] { onSize(size); });
        }
        if (m_newest)
            gst_sample_unref(m_newest);
        m_newest = gst_sample_ref(sample);
        // Numbers follow the order of arrival; convert uses them to tell a late frame from a new
        // one.
        number = ++m_newestNumber;
        // With no view the frame is only kept, for setOutput or snapshot, and does not count as
        // decoded.
        if (m_output == Output::None)
            return;
    }
    convert(sample, number);
}

// Frame `number` made for the output current when conversion starts, then put in the slot
// unless the output changed meanwhile or a newer frame got there first.
void FrameTarget::convert(GstSample *sample, quint64 number)
{
    GstVideoInfo info;
    GstCaps *caps = gst_sample_get_caps(sample);
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    if (!caps || !buffer || !gst_video_info_from_caps(&info, caps))
        return;
    // Called before the convert lock is taken, so a frame held up here can be overtaken by a newer
    // one.
    if (m_conversionHook)
        m_conversionHook(number);
    std::lock_guard convertLock(m_convertMutex);
    // If frame 8 was converted while 7 waited for the lock, 7 is dropped: it would put an older
    // picture in the slot and upset the imager's order. An equal number passes, because setOutput
    // converts the same frame again for a new size.
    if (number < m_convertedNumber)
        return;
    m_convertedNumber = number;
    Output output;
    QSize imageSize;
    {
        // Read only after the wait for the convert lock, so a change made meanwhile is respected.
        // The conversion itself then runs without m_mutex, and takes are not held up.
        std::lock_guard lock(m_mutex);
        output = m_output;
        imageSize = m_imageSize;
    }
    QImage image;
    QRegion changed;
    QVideoFrame frame;
    if (output == Output::Images)
        image = toImage(info, buffer, imageSize, &changed);
    else if (output == Output::Frames)
        frame = toVideoFrame(info, buffer);
    // No output, an empty size or a failed mapping leaves nothing to hand over, and nothing is
    // counted.
    if (image.isNull() && !frame.isValid())
        return;

    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        if (output != m_output || imageSize != m_imageSize) {
            // What this image changed never reaches the view.
            m_restartImages = true;
            return;
        }
        // A frame converted again after a resize counts as decoded once.
        if (number > m_countedNumber) {
            m_countedNumber = number;
            ++m_stats.decoded;
        }
        bool replaced = false;
        if (output == Output::Images) {
            // An image not yet taken is replaced: what it changed is still to be drawn.
            replaced = !m_pendingImage.isNull();
            m_pendingChanged = replaced ? m_pendingChanged + changed : changed;
            m_pendingImage = std::move(image);
        } else {
            replaced = m_pendingFrame.isValid();
            m_pendingFrame = std::move(frame);
        }
        // The same frame made twice for one output, by deliver and setOutput, is not a lost frame
        // and does not count as replaced.
        if (replaced && m_pendingNumber != number)
            ++m_stats.replaced;
        m_pendingNumber = number;
        // Only the step from false to true posts a wake. If frames 1, 2 and 3 arrive before a
        // take, one wake is posted, the take gets frame 3, and the counts are 3 decoded, 2
        // replaced and 1 delivered.
        wake = !std::exchange(m_wakePending, true);
    }
    if (wake)
        m_poster->post([onReady = m_onReady] { onReady(); });
}

// Converts to RGB at the size shown (SIMD, bilinear), redoing only the tiles that differ from
// the previous frame: drawing is then a copy of what changed.
QImage FrameTarget::toImage(GstVideoInfo &info, GstBuffer *buffer, QSize size, QRegion *changed)
{
    // Returns before the restart flag is read, so a restart asked for is not lost.
    if (size.isEmpty())
        return {};
    // Read and cleared in one step: a restart that setOutput asks for after this point stays set
    // for the next image.
    if (m_restartImages.exchange(false))
        m_imager.reset();
    GstVideoFrame in;
    // On failure m_previous stays the picture last converted, which is what the imager has to
    // compare with.
    if (!gst_video_frame_map(&in, &info, buffer, GST_MAP_READ))
        return {};
    GstVideoFrame previous;
    // Mapped with its own info, as the stream may have changed size or format since. If it cannot
    // be mapped, the imager redoes the whole picture.
    const bool havePrevious = m_previous && gst_video_frame_map(&previous, &m_previousInfo, m_previous, GST_MAP_READ);
    const YuvPicture picture = yuvPicture(in);
    const YuvPicture before = havePrevious ? yuvPicture(previous) : YuvPicture{};
    FrameImager::Result result = m_imager.convert(picture, havePrevious ? &before : nullptr, size);
    // Both mappings must last until the conversion ends, since the pictures point into them. The
    // resulting image has its own memory.
    if (havePrevious)
        gst_video_frame_unmap(&previous);
    gst_video_frame_unmap(&in);
    // Kept to compare the next frame with; the decoder does not write to a frame it has output.
    gst_buffer_replace(&m_previous, buffer);
    // Stored together with the buffer, whose planes can only be found again with the info that
    // describes them.
    m_previousInfo = info;
    *changed = std::move(result.changed);
    // A member of a local object is not moved on return by itself; without the move the image
    // would be copied as another shared reference.
    return std::move(result.image);
}

// Copies the planes into a frame of Qt's own, so the decoder's buffer is not needed once this
// returns.
QVideoFrame FrameTarget::toVideoFrame(GstVideoInfo &info, GstBuffer *buffer)
{
    GstVideoFrame in;
    if (!gst_video_frame_map(&in, &info, buffer, GST_MAP_READ))
        return {};
    QVideoFrame out(frameFormat(info));
    if (rematrixed(info) && out.map(QVideoFrame::WriteOnly)) {
        Rematrix r;
        r.nv12 = GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_NV12;
        r.fullRange = info.colorimetry.range == GST_VIDEO_COLOR_RANGE_0_255;
        // The smaller of both sizes, so that neither frame is read or written past its edge.
        r.width = std::min(GST_VIDEO_INFO_WIDTH(&info), out.width());
        r.height = std::min(GST_VIDEO_INFO_HEIGHT(&info), out.height());
        for (int plane = 0; plane < int(GST_VIDEO_FRAME_N_PLANES(&in)) && plane < out.planeCount() && plane < 3; ++plane) {
            r.src[plane] = static_cast<const uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&in, plane));
            r.srcStride[plane] = GST_VIDEO_FRAME_PLANE_STRIDE(&in, plane);
            r.dst[plane] = out.bits(plane);
            r.dstStride[plane] = out.bytesPerLine(plane);
        }
        rematrixBt709ToBt601(r);
        out.unmap();
    } else if (out.map(QVideoFrame::WriteOnly)) {
        for (int plane = 0; plane < int(GST_VIDEO_FRAME_N_PLANES(&in)) && plane < out.planeCount(); ++plane) {
            // The first component of each plane gives its size (NV12's second plane holds U and V).
            const int comp = plane;
            // For NV12 at 1280 by 720, plane 0 has 1280 samples of one byte and plane 1 has 640
            // pairs of two bytes: 1280 bytes a row in both.
            const int rowBytes = GST_VIDEO_FRAME_COMP_WIDTH(&in, comp) * GST_VIDEO_FRAME_COMP_PSTRIDE(&in, comp);
            const int srcStride = GST_VIDEO_FRAME_PLANE_STRIDE(&in, plane);
            const int dstStride = out.bytesPerLine(plane);
            // Limited to the rows the mapped destination has room for; a stride of zero gives no
            // rows instead of a division by zero.
            const int rows = std::min<int>(GST_VIDEO_FRAME_COMP_HEIGHT(&in, comp),
                dstStride > 0 ? out.mappedBytes(plane) / dstStride : 0);
            const auto *src = static_cast<const uchar *>(GST_VIDEO_FRAME_PLANE_DATA(&in, plane));
            uchar *dst = out.bits(plane);
            const int bytes = std::min(rowBytes, dstStride);
            // The two strides may differ, so each row is placed by its own frame's stride and the
            // padding is left out.
            for (int row = 0; row < rows; ++row)
                std::memcpy(dst + qsizetype(row) * dstStride, src + qsizetype(row) * srcStride, size_t(bytes));
        }
        out.unmap();
    }
    gst_video_frame_unmap(&in);
    return out;
}

} // namespace kestrove::gst
