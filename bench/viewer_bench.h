#pragma once

// What the benchmarks of the whole viewer window share: the clock the dev host stamps frames
// with, screen_probe reading those stamps back from the X display, and the user's steps
// (sign in, connect to the demo device, disconnect).
//
// Needs KESTROVE_SCREEN_PROBE (the screen_probe program) defined by the build.

#include "support/qml_app.h"
#include "support/test_env.h"

#include <QElapsedTimer>
#include <QList>
#include <QProcess>
#include <QQuickWindow>
#include <QRect>
#include <QSize>
#include <QtTest>
#include <algorithm>
#include <ctime>
#include <functional>
#include <utility>
#include <vector>

namespace kestrove::bench {

inline constexpr int toolbarHeight = 52;
inline const QSize pictureArea(1280, 720);

// CLOCK_MONOTONIC, as the dev host's stamps and screen_probe read it.
inline quint64 nowUs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return quint64(t.tv_sec) * 1000000u + quint64(t.tv_nsec) / 1000u;
}

inline bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < timeoutMs)
        QTest::qWait(10);
    return done();
}

inline double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// screen_probe reading stamps from the picture area.
class StampProbe {
public:
    StampProbe(QRect screenRect, int frameHeight, double seconds)
    {
        m_process.start(QStringLiteral(KESTROVE_SCREEN_PROBE),
            {QStringLiteral("stamps"), QString::number(screenRect.x()), QString::number(screenRect.y()),
                QString::number(screenRect.width()), QString::number(screenRect.height()),
                QString::number(frameHeight), QString::number(seconds)});
        m_process.waitForStarted();
    }
    ~StampProbe()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(3000))
            m_process.kill();
        m_process.waitForFinished();
    }
    // Stops reading the screen (so that the X server's CPU is the viewer's alone), and resumes.
    void pause() { m_process.write("pause\n"); m_process.waitForBytesWritten(1000); }
    void resume() { m_process.write("resume\n"); m_process.waitForBytesWritten(1000); }
    // Every (seen, stamp) pair so far.
    const QList<std::pair<quint64, quint64>> &samples()
    {
        m_buffer += m_process.readAllStandardOutput();
        qsizetype nl;
        while ((nl = m_buffer.indexOf('\n')) >= 0) {
            const QList<QByteArray> f = m_buffer.left(nl).split(' ');
            m_buffer.remove(0, nl + 1);
            if (f.size() == 2)
                m_samples.append({f[0].toULongLong(), f[1].toULongLong()});
        }
        return m_samples;
    }
    static double latencyMs(quint64 seen, quint64 stamp)
    {
        constexpr quint64 mask = (quint64(1) << 40) - 1;
        return double((seen - stamp) & mask) / 1000.0;
    }

private:
    QProcess m_process;
    QByteArray m_buffer;
    QList<std::pair<quint64, quint64>> m_samples;
};

// Where the picture is on screen: it fills the 1280x720 area under the toolbar exactly
// (16:9 into 16:9).
inline QRect pictureOnScreen(const test::QmlApp &app)
{
    return QRect(app.window()->mapToGlobal(QPoint(0, toolbarHeight)), pictureArea);
}

// The window placed and sized for pictureOnScreen, signed in to the dev service's demo account.
inline bool signIn(test::QmlApp &app)
{
    app.window()->setPosition(0, 0);
    app.window()->resize(pictureArea.width(), pictureArea.height() + toolbarHeight);
    QTest::qWait(300);
    app.typeInto(app.find(QStringLiteral("emailField")), QString::fromLatin1(test::DevService::demoEmail));
    app.typeInto(app.find(QStringLiteral("passwordField")), QString::fromLatin1(test::DevService::demoPassword));
    app.key(Qt::Key_Return);
    return waitUntil([&] { return app.currentScreen() == QStringLiteral("connectScreen"); }, 15000);
}

// Connects to the demo device; the time from the click to its first picture on screen in ms,
// or -1 when none came within `timeoutMs`.
inline double connectToDemoDevice(test::QmlApp &app, StampProbe &probe, int timeoutMs = 30000)
{
    app.typeInto(app.find(QStringLiteral("deviceIdField")), QString::fromLatin1(test::DevService::demoDeviceId));
    const quint64 clicked = nowUs();
    app.click(app.find(QStringLiteral("connectButton")));
    QElapsedTimer wait;
    wait.start();
    while (probe.samples().isEmpty() && wait.elapsed() < timeoutMs)
        QTest::qWait(5);
    if (probe.samples().isEmpty())
        return -1;
    return double(probe.samples().first().first - clicked) / 1000.0;
}

inline void disconnectSession(test::QmlApp &app)
{
    if (QQuickItem *button = app.find(QStringLiteral("disconnectButton")))
        app.click(button);
    waitUntil([&] { return app.currentScreen() == QStringLiteral("connectScreen"); }, 10000);
    QTest::qWait(1500); // the old session closes in the background
}

} // namespace kestrove::bench
