// Where the video lies in the remote area, and which video point a pointer position is.

#include "gui/screens/pointer_geometry.h"

#include <QtTest>

using namespace kestrove;

// Lets Qt Test store the optional in a data column and fetch it again.
Q_DECLARE_METATYPE(std::optional<QPointF>)

class TestPointerGeometry : public QObject {
    Q_OBJECT

private slots:
    void toFrac_data()
    {
        QTest::addColumn<QSizeF>("frame");
        QTest::addColumn<QSizeF>("area");
        QTest::addColumn<QPointF>("pos");
        QTest::addColumn<std::optional<QPointF>>("expected");
        QTest::addColumn<double>("pixelScale"); // 0: fitted
        const QSizeF area(1000, 800);
        const QSizeF wide(1920, 1080), tall(1080, 1920), same(1600, 1280), none(0, 0);
        auto at = [](double x, double y) { return std::optional<QPointF>(QPointF(x, y)); };
        // Fitted by width: 1920x1080 scales to 1000x562.5, which leaves bars of (800 - 562.5) / 2
        // = 118.75 above and below. The video thus covers y from 118.75 to 681.25.
        QTest::newRow("wide centre") << wide << area << QPointF(500, 400) << at(0.5, 0.5) << 0.0;
        QTest::newRow("wide top edge") << wide << area << QPointF(500, 118.75) << at(0.5, 0) << 0.0;
        QTest::newRow("wide on the bar") << wide << area << QPointF(500, 100) << std::optional<QPointF>() << 0.0;
        QTest::newRow("wide bottom edge") << wide << area << QPointF(1000, 681.25) << at(1, 1) << 0.0;
        // Fitted by height: the width becomes 1080 * 800 / 1920 = 450, so the video covers x from
        // 275 to 725. Both edges belong to it.
        QTest::newRow("tall top-left") << tall << area << QPointF(275, 0) << at(0, 0) << 0.0;
        QTest::newRow("tall bottom-right") << tall << area << QPointF(725, 800) << at(1, 1) << 0.0;
        QTest::newRow("tall on the bar") << tall << area << QPointF(274, 400) << std::optional<QPointF>() << 0.0;
        QTest::newRow("equal aspects corner") << same << area << QPointF(1000, 800) << at(1, 1) << 0.0;
        // Without a frame size the whole area counts as video: 250 / 1000 and 200 / 800. One zero
        // side, as in the next row, is enough for that.
        QTest::newRow("no frame size yet") << none << area << QPointF(250, 200) << at(0.25, 0.25) << 0.0;
        QTest::newRow("half a frame size") << QSizeF(640, 0) << area << QPointF(500, 400) << at(0.5, 0.5) << 0.0;
        QTest::newRow("beyond the area") << none << area << QPointF(1001, 10) << std::optional<QPointF>() << 0.0;
        // An area with a zero side has no video point, not even at its origin, where the fraction
        // would be zero divided by zero.
        QTest::newRow("zero-size area") << wide << QSizeF(0, 0) << QPointF(0, 0) << std::optional<QPointF>() << 0.0;
        QTest::newRow("zero-width area") << none << QSizeF(0, 800) << QPointF(0, 10) << std::optional<QPointF>() << 0.0;
        // One video pixel per device pixel: centred on whole logical pixels, or the whole
        // (scrolled) content when larger than the window; `pixelScale` is 1 / device pixel ratio.
        const QSizeF vga(640, 480);
        // The margins are (1000 - 640) / 2 = 180 and (800 - 480) / 2 = 160.
        QTest::newRow("1:1 centred top-left") << vga << area << QPointF(180, 160) << at(0, 0) << 1.0;
        QTest::newRow("1:1 centred middle") << vga << area << QPointF(500, 400) << at(0.5, 0.5) << 1.0;
        QTest::newRow("1:1 on the band") << vga << area << QPointF(179, 400) << std::optional<QPointF>() << 1.0;
        // (1000 - 641) / 2 is 179.5, floored to 179.
        QTest::newRow("1:1 odd margin floored") << QSizeF(641, 480) << area << QPointF(179, 160) << at(0, 0) << 1.0;
        // At scale 0.5 the frame takes 960x540 logical pixels, with margins of 20 and 130.
        QTest::newRow("1:1 HiDPI centre") << wide << area << QPointF(500, 400) << at(0.5, 0.5) << 0.5;
        QTest::newRow("1:1 HiDPI top-left") << wide << area << QPointF(20, 130) << at(0, 0) << 0.5;
        // The area is the scrolled content here, as large as the frame, so there is no margin and
        // positions count from the content's corner.
        QTest::newRow("1:1 larger, content corner") << wide << wide << QPointF(1920, 1080) << at(1, 1) << 1.0;
        QTest::newRow("1:1 larger, content middle") << wide << wide << QPointF(960, 270) << at(0.5, 0.25) << 1.0;
        QTest::newRow("1:1 no frame size yet") << none << area << QPointF(250, 200) << at(0.25, 0.25) << 1.0;
    }

    void toFrac()
    {
        QFETCH(QSizeF, frame);
        QFETCH(QSizeF, area);
        QFETCH(QPointF, pos);
        QFETCH(std::optional<QPointF>, expected);
        QFETCH(double, pixelScale);
        // Qualified, because the slot of the same name hides the function inside this class.
        const auto got = kestrove::toFrac(pos, frame, area, pixelScale);
        // Compared first: a mismatch returns here, so the values below are read only when both
        // exist.
        QCOMPARE(got.has_value(), expected.has_value());
        if (expected) {
            // The comparison of doubles is relative, so an expected 0 is met only by exactly 0.
            QCOMPARE(got->x(), expected->x());
            QCOMPARE(got->y(), expected->y());
        }
    }
};

QTEST_MAIN(TestPointerGeometry)
#include "test_pointer_geometry.moc"
