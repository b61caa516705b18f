// Images made from what changed between frames must be the images made from scratch, and
// what they say changed must hold every pixel that did.

#include "streaming/video/frame_imager.h"

#include <QRandomGenerator>
#include <QtTest>
#include <vector>

using kestrove::gst::FrameImager;
using kestrove::gst::YuvPicture;

namespace {

// A picture with its planes, padded strides as decoders make them.
struct Planes {
    // Passed on unchanged by picture(); it decides whether chroma sits in one plane or two.
    YuvPicture::Layout layout;
    QSize size;
    std::vector<uint8_t> y, u, v; // NV12: u holds the interleaved chroma
    // Bytes from one row to the next, padding included. Row and column arithmetic must use these,
    // not the width.
    int strideY = 0, strideC = 0;

    Planes(YuvPicture::Layout l, QSize s) : layout(l), size(s)
    {
        // Chroma has half the resolution, rounded up so that an odd last column or row still has a
        // sample: 641 x 361 gives 321 x 181.
        const int cw = (s.width() + 1) / 2;
        const int ch = (s.height() + 1) / 2;
        strideY = s.width() + 32;
        // An NV12 chroma row holds two bytes per sample, so a width of 641 gives 2 * 321 + 16 =
        // 658 here, against 337 for I420.
        strideC = (l == YuvPicture::Layout::NV12 ? 2 * cw : cw) + 16;
        y.assign(size_t(strideY * s.height()), 16);
        u.assign(size_t(strideC * ch), 128);
        // Stays empty for NV12, which picture() turns into a null third plane.
        if (l == YuvPicture::Layout::I420)
            v.assign(size_t(strideC * ch), 128);
    }

    // The result only points into the vectors, so it must not outlive this object or a move out of
    // it. Matrix and range keep the defaults of YuvPicture.
    YuvPicture picture() const
    {
        YuvPicture p;
        p.layout = layout;
        p.size = size;
        p.data = {y.data(), u.data(), v.empty() ? nullptr : v.data()};
        p.stride = {strideY, strideC, strideC};
        return p;
    }

    // Random content in `r` (luma and chroma), or in its chroma only.
    void scribble(QRect r, bool chromaOnly, QRandomGenerator &rng)
    {
        // Callers may pass a rectangle that runs over the right or bottom edge, but it has to
        // start inside the picture so that something is left after clipping.
        r &= QRect(QPoint(), size);
        if (!chromaOnly) {
            for (int row = r.top(); row <= r.bottom(); ++row)
                for (int col = r.left(); col <= r.right(); ++col)
                    y[size_t(row * strideY + col)] = uint8_t(16 + rng.bounded(220));
        }
        // Halving both inclusive ends takes in every chroma sample that touches the rectangle.
        // Luma rows 3 to 6 give chroma rows 1 to 3, and chroma row 1 also colours luma row 2, so
        // the visible change can reach a pixel beyond `r`.
        for (int row = r.top() / 2; row <= r.bottom() / 2; ++row) {
            for (int col = r.left() / 2; col <= r.right() / 2; ++col) {
                if (layout == YuvPicture::Layout::NV12) {
                    u[size_t(row * strideC + 2 * col)] = uint8_t(16 + rng.bounded(224));
                    u[size_t(row * strideC + 2 * col + 1)] = uint8_t(16 + rng.bounded(224));
                } else {
                    u[size_t(row * strideC + col)] = uint8_t(16 + rng.bounded(224));
                    v[size_t(row * strideC + col)] = uint8_t(16 + rng.bounded(224));
                }
            }
        }
    }
};

QImage fromScratch(const Planes &planes, QSize imageSize)
{
    // A new imager with no previous picture has nothing to reuse, which makes this the reference.
    // The copy owns its pixels, independent of the local imager.
    FrameImager imager;
    return imager.convert(planes.picture(), nullptr, imageSize).image.copy();
}

// The first pixel outside `region` where the two images differ, or (-1, -1).
QPoint differenceOutside(const QImage &a, const QImage &b, const QRegion &region)
{
    // Both images must have the same size and 32 bits per pixel, as rows are compared as whole
    // words.
    for (int y = 0; y < a.height(); ++y) {
        const auto *la = reinterpret_cast<const quint32 *>(a.constScanLine(y));
        const auto *lb = reinterpret_cast<const quint32 *>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x)
            if (la[x] != lb[x] && !region.contains(QPoint(x, y)))
                return {x, y};
    }
    return {-1, -1};
}

} // namespace

// Each test builds its own imager, because an imager carries state from one convert() to the next.
class TestFrameImager : public QObject {
    Q_OBJECT

private slots:
    void sameAsFromScratch_data()
    {
        // Carried as an int and cast back to the enum in the test.
        QTest::addColumn<int>("layout");
        QTest::addColumn<QSize>("pictureSize");
        QTest::addColumn<QSize>("imageSize");
        QTest::addColumn<int>("frames");
        QTest::newRow("I420 at its own size") << int(YuvPicture::Layout::I420) << QSize(640, 360) << QSize(640, 360) << 24;
        QTest::newRow("odd size") << int(YuvPicture::Layout::I420) << QSize(641, 361) << QSize(641, 361) << 24;
        QTest::newRow("NV12") << int(YuvPicture::Layout::NV12) << QSize(640, 360) << QSize(640, 360) << 24;
        QTest::newRow("scaled down") << int(YuvPicture::Layout::I420) << QSize(960, 540) << QSize(640, 360) << 24;
        // The two directions scale by slightly different factors here, 500/321 and 281/181.
        QTest::newRow("scaled up, odd") << int(YuvPicture::Layout::I420) << QSize(321, 181) << QSize(500, 281) << 24;
        // Enlarged, a source pixel reaches further than one image pixel beyond its place.
        QTest::newRow("enlarged 3x") << int(YuvPicture::Layout::I420) << QSize(640, 360) << QSize(1920, 1080) << 24;
        QTest::newRow("enlarged 4x, NV12") << int(YuvPicture::Layout::NV12) << QSize(320, 180) << QSize(1280, 720) << 24;
        // Fewer frames: each one is compared with a 2160p image made from scratch.
        QTest::newRow("2560 to 3840") << int(YuvPicture::Layout::I420) << QSize(2560, 1440) << QSize(3840, 2160) << 6;
    }

    // A run of frames, each changing a few small areas (some in chroma only) or nothing, with
    // earlier images still held as a view and a waiting slot hold them.
    void sameAsFromScratch()
    {
        QFETCH(int, layout);
        QFETCH(QSize, pictureSize);
        QFETCH(QSize, imageSize);
        QFETCH(int, frames);
        // The fixed seed repeats the same areas and bytes on every run, so a reported frame number
        // can be reproduced.
        QRandomGenerator rng(7);
        Planes previous(YuvPicture::Layout(layout), pictureSize);
        previous.scribble(QRect(QPoint(), pictureSize), false, rng);
        FrameImager imager;
        FrameImager::Result first = imager.convert(previous.picture(), nullptr, imageSize);
        QCOMPARE(first.image, fromScratch(previous, imageSize));
        QCOMPARE(first.changed, QRegion(QRect(QPoint(), imageSize)));

        std::vector<QImage> held{first.image};
        // A deep copy, so the comparison with the next frame still sees these pixels whatever
        // happens to the imager's buffers.
        QImage shown = first.image.copy();
        for (int frame = 0; frame < frames; ++frame) {
            Planes next = previous;
            // Frames 5, 11, 17 and 23 change nothing; the others change one to three areas.
            const int areas = frame % 6 == 5 ? 0 : 1 + rng.bounded(3);
            for (int i = 0; i < areas; ++i) {
                const QRect r(rng.bounded(pictureSize.width()), rng.bounded(pictureSize.height()), 1 + rng.bounded(90),
                    1 + rng.bounded(50));
                // Only a third area is chroma only, so a change that leaves luma untouched comes
                // up just in frames with three areas.
                next.scribble(r, i == 2, rng);
            }
            // Has to describe the picture converted last, and is taken anew each time because the
            // move at the end of the loop replaces the buffers it points into.
            const YuvPicture before = previous.picture();
            FrameImager::Result result = imager.convert(next.picture(), &before, imageSize);
            QVERIFY2(result.image == fromScratch(next, imageSize), qPrintable(QStringLiteral("frame %1").arg(frame)));
            // A region larger than needed passes here; only a changed pixel left out of it fails.
            const QPoint missed = differenceOutside(shown, result.image, result.changed);
            QVERIFY2(missed == QPoint(-1, -1),
                qPrintable(QStringLiteral("frame %1: (%2, %3) changed outside the region")
                               .arg(frame).arg(missed.x()).arg(missed.y())));
            // The check above would accept too large a region, so an unchanged frame is also
            // required to report none.
            if (areas == 0)
                QVERIFY(result.changed.isEmpty());
            // A view draws the newest; one more waits; older ones are let go.
            held.push_back(result.image);
            if (held.size() > 2)
                held.erase(held.begin());
            shown = result.image.copy();
            previous = std::move(next);
        }
    }

    // After a reset or a new size, everything counts as changed.
    void resetAndResize()
    {
        QRandomGenerator rng(3);
        Planes a(YuvPicture::Layout::I420, QSize(320, 180));
        a.scribble(QRect(0, 0, 320, 180), false, rng);
        FrameImager imager;
        imager.convert(a.picture(), nullptr, QSize(320, 180));
        // Points at the very bytes being converted, so no difference can be found and only the
        // imager's own state can make the later calls report a change.
        const YuvPicture same = a.picture();
        QVERIFY(imager.convert(a.picture(), &same, QSize(320, 180)).changed.isEmpty());
        imager.reset();
        QCOMPARE(imager.convert(a.picture(), &same, QSize(320, 180)).changed, QRegion(0, 0, 320, 180));
        // The imager last produced 320 x 180, so the unchanged picture must still be redone in
        // full.
        const FrameImager::Result smaller = imager.convert(a.picture(), &same, QSize(160, 90));
        QCOMPARE(smaller.changed, QRegion(0, 0, 160, 90));
        QCOMPARE(smaller.image, fromScratch(a, QSize(160, 90)));
    }

    void colourDescriptionChange_data()
    {
        QTest::addColumn<int>("matrix");
        QTest::addColumn<bool>("fullRange");
        QTest::addColumn<QSize>("imageSize");
        // A row tests something only if it differs from the defaults that picture() leaves in
        // place.
        QTest::newRow("matrix") << int(YuvPicture::Matrix::Bt601) << false << QSize(320, 180);
        QTest::newRow("range") << int(YuvPicture::Matrix::Bt709) << true << QSize(320, 180);
        QTest::newRow("matrix, scaled") << int(YuvPicture::Matrix::Bt601) << false << QSize(480, 270);
    }

    // The same bytes described otherwise are another picture everywhere.
    void colourDescriptionChange()
    {
        QFETCH(int, matrix);
        QFETCH(bool, fullRange);
        QFETCH(QSize, imageSize);
        QRandomGenerator rng(5);
        Planes planes(YuvPicture::Layout::I420, QSize(320, 180));
        planes.scribble(QRect(0, 0, 320, 180), false, rng);
        FrameImager imager;
        // Shares its planes with `after`, so comparing bytes alone would find nothing changed.
        const YuvPicture before = planes.picture();
        imager.convert(before, nullptr, imageSize);
        YuvPicture after = planes.picture();
        after.matrix = YuvPicture::Matrix(matrix);
        after.fullRange = fullRange;
        const FrameImager::Result result = imager.convert(after, &before, imageSize);
        QCOMPARE(result.changed, QRegion(QRect(QPoint(), imageSize)));
        // fromScratch() would convert with the default description, so the reference is made here
        // from `after` itself.
        FrameImager scratch;
        QCOMPARE(result.image, scratch.convert(after, nullptr, imageSize).image);
    }
};

// Runs without a GUI application, so no display is needed.
QTEST_GUILESS_MAIN(TestFrameImager)
#include "test_frame_imager.moc"
