// The one-frame slot between the streaming thread and the view: the newest frame always wins,
// a replaced waiting image passes on what it changed, a new output gets a whole picture at
// once, and frames for a sink carry the stream's colour description.

#include "streaming/video/frame_target.h"

#include <QtTest>
#include <latch>
#include <thread>

using kestrove::gst::FrameTarget;

namespace {

struct Colour {
    uint8_t y, u, v;
};

// An I420 sample of one colour, with `patch` (on even coordinates) in another.
GstSample *makeSample(QSize size, Colour fill, QRect patch = {}, Colour patchColour = {},
    GstVideoColorMatrix matrix = GST_VIDEO_COLOR_MATRIX_BT601, GstVideoColorRange range = GST_VIDEO_COLOR_RANGE_16_235,
    GstVideoTransferFunction transfer = GST_VIDEO_TRANSFER_BT601)
{
    GstVideoInfo info;
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, guint(size.width()), guint(size.height()));
    info.colorimetry.matrix = matrix;
    info.colorimetry.range = range;
    info.colorimetry.transfer = transfer;
    info.colorimetry.primaries = GST_VIDEO_COLOR_PRIMARIES_BT709;
    GstBuffer *buffer = gst_buffer_new_allocate(nullptr, info.size, nullptr);
    GstVideoFrame frame;
    gst_video_frame_map(&frame, &info, buffer, GST_MAP_WRITE);
    const uint8_t values[3] = {fill.y, fill.u, fill.v};
    const uint8_t patchValues[3] = {patchColour.y, patchColour.u, patchColour.v};
    for (int plane = 0; plane < 3; ++plane) {
        const int shift = plane == 0 ? 0 : 1;
        const int w = GST_VIDEO_FRAME_COMP_WIDTH(&frame, plane);
        const int h = GST_VIDEO_FRAME_COMP_HEIGHT(&frame, plane);
        const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane);
        auto *data = static_cast<uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
        const QRect p(patch.x() >> shift, patch.y() >> shift, patch.width() >> shift, patch.height() >> shift);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                data[y * stride + x] = p.contains(x, y) ? patchValues[plane] : values[plane];
    }
    gst_video_frame_unmap(&frame);
    GstCaps *caps = gst_video_info_to_caps(&info);
    GstSample *sample = gst_sample_new(buffer, caps, nullptr, nullptr);
    gst_caps_unref(caps);
    gst_buffer_unref(buffer);
    return sample;
}

struct SampleRef {
    GstSample *sample;
    explicit SampleRef(GstSample *s) : sample(s) {}
    ~SampleRef() { gst_sample_unref(sample); }
    SampleRef(const SampleRef &) = delete;
    SampleRef &operator=(const SampleRef &) = delete;
};

// A target with its poster; counts the sizes and wake-ups that reach the main thread.
struct Target {
    std::shared_ptr<kestrove::gst::MainThreadPoster> poster = kestrove::gst::MainThreadPoster::create();
    int readyCalls = 0;
    QList<QSize> sizes;
    std::shared_ptr<FrameTarget> target = std::make_shared<FrameTarget>(
        poster, [this](QSize s) { sizes.append(s); }, [this] { ++readyCalls; });
    ~Target() { poster->close(); }
};

int grey(const QImage &image, QPoint at) { return qGreen(image.pixel(at)); }

} // namespace

class TestFrameTarget : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { gst_init(nullptr, nullptr); }

    // The view is attached on the main thread, which converts the frame held for it, while the
    // streaming thread converts a newer one: the newer one stays, whichever conversion ends
    // last. The view's conversion is held at its start until the newer frame is in the slot.
    void newestFrameWins()
    {
        const QSize frameSize(1280, 720);
        SampleRef older(makeSample(frameSize, {60, 128, 128}));
        SampleRef newer(makeSample(frameSize, {200, 128, 128}));
        Target t;
        t.target->deliver(older.sample); // no view yet: held as the newest, number 1
        std::latch viewConverting(1), newerDone(1);
        t.target->setConversionHook([&](quint64 number) {
            if (number == 1) {
                viewConverting.count_down();
                newerDone.wait();
            }
        });
        std::thread streaming([&] {
            viewConverting.wait();
            t.target->deliver(newer.sample);
            newerDone.count_down();
        });
        t.target->setOutput(FrameTarget::Output::Images, QSize(960, 540));
        streaming.join();
        const QImage image = t.target->takeImage(nullptr);
        QVERIFY(!image.isNull());
        QVERIFY2(grey(image, QPoint(10, 10)) > 150, "the older frame won");
        QCOMPARE(t.target->stats().replaced, quint64(0));
    }

    // Images replaced before the view took them: the one taken says what changed since the
    // last one taken, theirs included.
    void replacedImagePassesItsChangesOn()
    {
        const QSize size(640, 360);
        Target t;
        t.target->setOutput(FrameTarget::Output::Images, size);
        SampleRef a(makeSample(size, {40, 128, 128}));
        SampleRef b(makeSample(size, {40, 128, 128}, QRect(64, 32, 64, 32), {200, 128, 128}));
        SampleRef c(makeSample(size, {40, 128, 128}, QRect(320, 192, 64, 32), {120, 128, 128}));
        t.target->deliver(a.sample);
        QRegion changed;
        QCOMPARE(t.target->takeImage(&changed).size(), size);
        QCOMPARE(changed, QRegion(QRect(QPoint(), size)));
        t.target->deliver(b.sample);
        t.target->deliver(c.sample);
        const QImage image = t.target->takeImage(&changed);
        QVERIFY(changed.contains(QRect(64, 32, 64, 32)));
        QVERIFY(changed.contains(QRect(320, 192, 64, 32)));
        QVERIFY(!changed.contains(QPoint(600, 10)));
        // b's patch is gone again in c.
        QCOMPARE(grey(image, QPoint(80, 40)), grey(image, QPoint(600, 10)));
        QVERIFY(grey(image, QPoint(330, 200)) > grey(image, QPoint(600, 10)) + 50);
        QCOMPARE(t.target->stats().replaced, quint64(1));
        QTRY_COMPARE(t.sizes, QList<QSize>{size});
    }

    // A new size (a resized window, the 1:1 switch) or a new output gets the last frame at
    // once, whole, without waiting for the host's next frame.
    void newOutputGetsWholePictureAtOnce()
    {
        Target t;
        SampleRef frame(makeSample(QSize(640, 360), {40, 128, 128}, QRect(0, 0, 320, 180), {220, 128, 128}));
        // Before any view: held, shown as the view comes.
        t.target->deliver(frame.sample);
        QVERIFY(t.target->takeImage(nullptr).isNull());
        t.target->setOutput(FrameTarget::Output::Images, QSize(320, 180));
        QCOMPARE(t.target->takeImage(nullptr).size(), QSize(320, 180));

        for (const QSize size : {QSize(1280, 720), QSize(640, 360), QSize(1280, 720)}) {
            t.target->setOutput(FrameTarget::Output::Images, size);
            QRegion changed;
            const QImage image = t.target->takeImage(&changed);
            QCOMPARE(image.size(), size);
            QCOMPARE(changed, QRegion(QRect(QPoint(), size)));
            QVERIFY(grey(image, QPoint(5, 5)) > 200);
            QVERIFY(grey(image, QPoint(size.width() - 5, size.height() - 5)) < 60);
        }
        // From images to a sink and back.
        t.target->setOutput(FrameTarget::Output::Frames, {});
        QCOMPARE(t.target->takeFrame().size(), QSize(640, 360));
        t.target->setOutput(FrameTarget::Output::Images, QSize(320, 180));
        QCOMPARE(t.target->takeImage(nullptr).size(), QSize(320, 180));
        // The same output again is no new frame.
        t.target->setOutput(FrameTarget::Output::Images, QSize(320, 180));
        QVERIFY(t.target->takeImage(nullptr).isNull());
        // Each frame is counted as decoded once, however often it is converted again.
        QCOMPARE(t.target->stats().decoded, quint64(1));
    }

    void framesCarryColourDescription_data()
    {
        QTest::addColumn<int>("matrix");
        QTest::addColumn<int>("range");
        QTest::addColumn<int>("transfer");
        QTest::addColumn<int>("colorSpace");
        QTest::addColumn<int>("colorRange");
        QTest::addColumn<int>("colorTransfer");
        QTest::newRow("BT.601 limited") << int(GST_VIDEO_COLOR_MATRIX_BT601) << int(GST_VIDEO_COLOR_RANGE_16_235)
                                        << int(GST_VIDEO_TRANSFER_BT601) << int(QVideoFrameFormat::ColorSpace_BT601)
                                        << int(QVideoFrameFormat::ColorRange_Video)
                                        << int(QVideoFrameFormat::ColorTransfer_BT601);
#if QT_VERSION < QT_VERSION_CHECK(6, 5, 0)
        // Re-encoded as BT.601 for Qt 6.4's shaders, whose BT.709 matrix is wrong.
        const int bt709Label = int(QVideoFrameFormat::ColorSpace_BT601);
#else
        const int bt709Label = int(QVideoFrameFormat::ColorSpace_BT709);
#endif
        QTest::newRow("BT.709 limited") << int(GST_VIDEO_COLOR_MATRIX_BT709) << int(GST_VIDEO_COLOR_RANGE_16_235)
                                        << int(GST_VIDEO_TRANSFER_BT709) << bt709Label
                                        << int(QVideoFrameFormat::ColorRange_Video)
                                        << int(QVideoFrameFormat::ColorTransfer_BT709);
        QTest::newRow("BT.601 full, sRGB") << int(GST_VIDEO_COLOR_MATRIX_BT601) << int(GST_VIDEO_COLOR_RANGE_0_255)
                                           << int(GST_VIDEO_TRANSFER_SRGB) << int(QVideoFrameFormat::ColorSpace_AdobeRgb)
                                           << int(QVideoFrameFormat::ColorRange_Full)
                                           << int(QVideoFrameFormat::ColorTransfer_Gamma22);
        QTest::newRow("BT.2020") << int(GST_VIDEO_COLOR_MATRIX_BT2020) << int(GST_VIDEO_COLOR_RANGE_16_235)
                                 << int(GST_VIDEO_TRANSFER_BT2020_10) << int(QVideoFrameFormat::ColorSpace_BT2020)
                                 << int(QVideoFrameFormat::ColorRange_Video)
                                 << int(QVideoFrameFormat::ColorTransfer_BT709);
    }

    // Frames for a sink: the shaders convert them with what the stream says it is, under the
    // label whose matrix Qt gets right (full-range BT.601 is Adobe RGB's).
    void framesCarryColourDescription()
    {
        QFETCH(int, matrix);
        QFETCH(int, range);
        QFETCH(int, transfer);
        QFETCH(int, colorSpace);
        QFETCH(int, colorRange);
        QFETCH(int, colorTransfer);
        Target t;
        t.target->setOutput(FrameTarget::Output::Frames, {});
        SampleRef frame(makeSample(QSize(1280, 720), {81, 90, 240}, {}, {}, GstVideoColorMatrix(matrix),
            GstVideoColorRange(range), GstVideoTransferFunction(transfer)));
        t.target->deliver(frame.sample);
        const QVideoFrame out = t.target->takeFrame();
        QVERIFY(out.isValid());
        QCOMPARE(int(out.surfaceFormat().colorSpace()), colorSpace);
        QCOMPARE(int(out.surfaceFormat().colorRange()), colorRange);
        QCOMPARE(int(out.surfaceFormat().colorTransfer()), colorTransfer);
        QTRY_COMPARE(t.readyCalls, 1);
    }
};

QTEST_GUILESS_MAIN(TestFrameTarget)
#include "test_frame_target.moc"
