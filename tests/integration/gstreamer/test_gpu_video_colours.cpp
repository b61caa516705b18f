// The GPU path draws a colour bar in the colours its stream describes: frames reach the
// VideoOutput's shaders (Mesa's software OpenGL here) with their matrix and range.

#include "streaming/webrtc/webrtc_gst.h"

#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>
#include <gst/video/video.h>

Q_IMPORT_QML_PLUGIN(KestrovePlugin)

using kestrove::gst::FrameRouter;
using kestrove::gst::GstMediaStream;
using kestrove::gst::GstVideoRenderer;

namespace {

struct Yuv {
    int y, u, v;
};
// Red, green, blue and a violet, as 8-bit BT.601 limited-range values.
const Yuv bars[] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {110, 170, 190}};

// The RGB that a BT.601 or BT.709 matrix makes of `c`.
QColor expected(Yuv c, bool bt709, bool fullRange)
{
    const double kr = bt709 ? 0.2126 : 0.299;
    const double kb = bt709 ? 0.0722 : 0.114;
    const double y = fullRange ? c.y / 255.0 : (c.y - 16) / 219.0;
    const double cb = (c.u - 128) / (fullRange ? 255.0 : 224.0);
    const double cr = (c.v - 128) / (fullRange ? 255.0 : 224.0);
    const double r = y + 2 * (1 - kr) * cr;
    const double b = y + 2 * (1 - kb) * cb;
    const double g = (y - kr * r - kb * b) / (1 - kr - kb);
    auto to8 = [](double v) { return qBound(0, int(std::lround(v * 255)), 255); };
    return QColor(to8(r), to8(g), to8(b));
}

// Four vertical bars over an I420 frame, described as `matrix` and `range` (unknown: caps
// without colorimetry).
GstSample *makeColourBar(GstVideoColorMatrix matrix, GstVideoColorRange range, QSize size)
{
    GstVideoInfo info;
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, size.width(), size.height());
    info.colorimetry.matrix = matrix;
    info.colorimetry.range = range;
    if (matrix == GST_VIDEO_COLOR_MATRIX_UNKNOWN)
        info.colorimetry = GstVideoColorimetry{};
    else
        info.colorimetry.transfer = matrix == GST_VIDEO_COLOR_MATRIX_BT709 ? GST_VIDEO_TRANSFER_BT709 : GST_VIDEO_TRANSFER_BT601;
    GstBuffer *buffer = gst_buffer_new_allocate(nullptr, info.size, nullptr);
    GstVideoFrame frame;
    gst_video_frame_map(&frame, &info, buffer, GST_MAP_WRITE);
    for (int plane = 0; plane < 3; ++plane) {
        const int w = GST_VIDEO_FRAME_COMP_WIDTH(&frame, plane);
        const int h = GST_VIDEO_FRAME_COMP_HEIGHT(&frame, plane);
        const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane);
        auto *data = static_cast<uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const Yuv &c = bars[x * 4 / w];
                data[y * stride + x] = uint8_t(plane == 0 ? c.y : plane == 1 ? c.u : c.v);
            }
        }
    }
    gst_video_frame_unmap(&frame);
    GstCaps *caps = gst_video_info_to_caps(&info);
    if (matrix == GST_VIDEO_COLOR_MATRIX_UNKNOWN)
        gst_structure_remove_field(gst_caps_get_structure(caps, 0), "colorimetry");
    GstSample *sample = gst_sample_new(buffer, caps, nullptr, nullptr);
    gst_caps_unref(caps);
    gst_buffer_unref(buffer);
    return sample;
}

} // namespace

class TestGpuVideoColours : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
#ifdef KESTROVE_SANITIZED
        // The sanitizer's slow unwinder (the tests' setting) deadlocks in libgcc's frame lookup
        // when a malloc comes from llvmpipe's JIT-compiled shaders.
        QSKIP("Mesa's llvmpipe under the sanitizers' slow unwinder");
#endif
        gst_init(nullptr, nullptr);
    }

    void colourBar_data()
    {
        QTest::addColumn<bool>("bt709");
        QTest::addColumn<bool>("fullRange");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("described");
        QTest::newRow("BT.601") << false << false << QSize(1280, 720) << true;
        QTest::newRow("BT.709") << true << false << QSize(1280, 720) << true;
        QTest::newRow("BT.601 full range") << false << true << QSize(1280, 720) << true;
        QTest::newRow("BT.709 full range") << true << true << QSize(1280, 720) << true;
        // Caps without colorimetry: GStreamer's default for the size (BT.709 limited for HD
        // and above) is what every path then applies.
        QTest::newRow("4K, no colour description") << true << false << QSize(3840, 2160) << false;
    }

    void colourBar()
    {
        QFETCH(bool, bt709);
        QFETCH(bool, fullRange);
        QFETCH(QSize, size);
        QFETCH(bool, described);
        QQmlApplicationEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/"));
        engine.loadData(R"(
            import QtQuick
            import QtMultimedia
            import Kestrove
            Window {
                width: 640; height: 360; visible: true; color: "black"
                GpuVideoOutput { anchors.fill: parent; fillMode: VideoOutput.Stretch }
            })");
        QCOMPARE(engine.rootObjects().size(), 1);
        auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QCOMPARE(window->rendererInterface()->graphicsApi(), QSGRendererInterface::OpenGL);
        auto *output = window->findChild<QQuickItem *>(QStringLiteral("videoOutput"));
        QVERIFY(output);

        GstVideoRenderer renderer;
        auto router = std::make_shared<FrameRouter>();
        GstMediaStream stream(QStringLiteral("s"), router, nullptr);
        renderer.setSource(&stream);
        output->setProperty("renderer", QVariant::fromValue(static_cast<QObject *>(&renderer)));
        GstSample *sample = described
            ? makeColourBar(bt709 ? GST_VIDEO_COLOR_MATRIX_BT709 : GST_VIDEO_COLOR_MATRIX_BT601,
                  fullRange ? GST_VIDEO_COLOR_RANGE_0_255 : GST_VIDEO_COLOR_RANGE_16_235, size)
            : makeColourBar(GST_VIDEO_COLOR_MATRIX_UNKNOWN, GST_VIDEO_COLOR_RANGE_UNKNOWN, size);
        router->deliver(sample);
        gst_sample_unref(sample);

        QImage shot;
        auto barColour = [&](int bar) {
            return shot.pixelColor(QPoint(bar * 160 + 80, 180) * window->devicePixelRatio());
        };
        // Shown once the first bar is no longer the window's black.
        QTRY_VERIFY_WITH_TIMEOUT((shot = window->grabWindow(), qRed(barColour(0).rgb()) > 100), 10000);
        for (int bar = 0; bar < 4; ++bar) {
            const QColor want = expected(bars[bar], bt709, fullRange);
            const QColor got = barColour(bar);
            const int off = qMax(qAbs(got.red() - want.red()), qMax(qAbs(got.green() - want.green()),
                qAbs(got.blue() - want.blue())));
            QVERIFY2(off <= 6, qPrintable(QStringLiteral("bar %1: %2 instead of %3")
                                              .arg(bar).arg(got.name(), want.name())));
        }
        renderer.setSource(nullptr);
    }
};

QTEST_MAIN(TestGpuVideoColours)
#include "test_gpu_video_colours.moc"
