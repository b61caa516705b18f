// The viewer program on a Wayland desktop (a headless sway), against the dev service and a dev
// host: it chooses Qt's Wayland platform by itself, signs in and connects with the keyboard
// alone, shows the picture, goes full screen, and its system keys reach the host as on X11
// while sway's own bindings (Super+E, Alt+Tab) stay silent; with capture off or the window
// inactive, the desktop has its keys.

#include "service/kestrove_api.h"
#include "support/devhost_process.h"
#include "support/test_env.h"
#include "sway_session.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace kestrove;
using namespace kestrove::test;

namespace {

const QString viewer = QStringLiteral(KESTROVE_VIEWER);
const QString unattendedPassword = QStringLiteral("demo-unattended");

// Runs the viewer with a settings directory of its own. Its standard error is the test's view into
// it: waitForLog() searches everything logged since the start, so a text that already appeared
// once succeeds at once. To catch a repeated event, take count() before the action and wait for it
// to grow.
class ViewerProcess {
public:
    explicit ViewerProcess(const DevService &service)
    {
        // QFile creates no directories, so the program's folder must exist before the settings
        // file is opened in it.
        const QString config = m_dir.path() + QStringLiteral("/kestrove-viewer");
        QDir().mkpath(config);
        QFile settings(config + QStringLiteral("/settings.json"));
        settings.open(QIODevice::WriteOnly);
        settings.write(QJsonDocument(QJsonObject{
            {"serviceBaseUrl", service.baseUrl()},
            {"signalingUrl", QStringLiteral("wss://127.0.0.1:%1").arg(service.signalingPort())},
            {"caCertificates", QJsonArray{TestCerts::get().caPem()}}}).toJson());
        // Closing writes the buffered JSON out; it has to be on disk before the program starts and
        // reads it.
        settings.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.path());
        // The platform is the program's own choice: WAYLAND_DISPLAY and DISPLAY are both set.
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        // The test follows the program through its log lines, so debug output is switched on here,
        // replacing any rules inherited from the caller.
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("kestrove.*.debug=true"));
        m_process.setProcessEnvironment(env);
        // Returns before the program is up. If it fails to start or exits early, waitForLog() sees
        // it not running and gives up before its timeout.
        m_process.start(viewer, {});
    }
    // Asks the program to end, and kills it after ten seconds. Waiting here matters: the members
    // go next, and the temporary directory should outlive the process that uses it.
    ~ViewerProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(10000)) {
                m_process.kill();
                m_process.waitForFinished(3000);
            }
        }
    }
    // Each read returns only what is new, so the bytes are collected. They are decoded as a whole
    // each time, which keeps a character split between two reads intact.
    QString log()
    {
        m_log += m_process.readAllStandardError();
        return QString::fromUtf8(m_log);
    }
    bool waitForLog(const QString &text, int timeoutMs = 20000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!log().contains(text)) {
            if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
                return false;
            // Lets QProcess take in output and notice an exit although no event loop runs here; at
            // most 100 ms pass before the log is searched again.
            m_process.waitForReadyRead(100);
        }
        return true;
    }
    qsizetype count(const QString &text) { return log().count(text); }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QByteArray m_log;
};

// The viewer's window in sway's tree.
QJsonObject findWindow(const QJsonObject &node)
{
    // A window with an X11 class matches too. Had the viewer come up through Xwayland, it would be
    // found, and the app_id comparison in the test would then fail with a clear message instead of
    // a timeout.
    if (node.value(QStringLiteral("app_id")).toString() == QLatin1String("kestrove-viewer")
        || node.value(QStringLiteral("window_properties")).toObject().contains(QStringLiteral("class")))
        return node;
    // Sway lists floating windows apart from tiled ones, so both lists are searched, depth first.
    // An empty object means that no window was found.
    for (const QString &key : {QStringLiteral("nodes"), QStringLiteral("floating_nodes")})
        for (const QJsonValue &child : node.value(key).toArray()) {
            const QJsonObject found = findWindow(child.toObject());
            if (!found.isEmpty())
                return found;
        }
    return {};
}

QJsonObject viewerWindow()
{
    // The tree is fetched anew on each call, so the QTRY macros that call this poll sway's current
    // state. An unreadable answer gives an empty object, the same as no window.
    return findWindow(QJsonDocument::fromJson(SwaySession::msg({QStringLiteral("-t"), QStringLiteral("get_tree")}).toUtf8()).object());
}

bool type(const QString &text)
{
    const bool ok = SwaySession::keys({QStringLiteral("-d"), QStringLiteral("30"), text});
    QTest::qWait(150);
    return ok;
}

bool keys(const char *wtypeArgs)
{
    // The arguments are split at spaces, so none can contain one: the space bar is sent by its
    // name, and free text goes through type().
    const bool ok = SwaySession::keys(QString::fromLatin1(wtypeArgs).split(u' ', Qt::SkipEmptyParts));
    QTest::qWait(150);
    return ok;
}

// Compares each channel by itself. With the default tolerance, orange (230, 120, 30) accepts red
// from 206 to 254, green from 96 to 144 and blue from 6 to 54; the host's blue, with red 30, can
// never count as orange.
bool near(QRgb c, int r, int g, int b, int tolerance = 24)
{
    return std::abs(qRed(c) - r) <= tolerance && std::abs(qGreen(c) - g) <= tolerance && std::abs(qBlue(c) - b) <= tolerance;
}

} // namespace

class TestWaylandSession : public QObject {
    Q_OBJECT

private slots:
    // One continuous scenario: each step starts from the focus, capture state and workspace the
    // previous one left, so steps cannot be reordered freely. The objects are destroyed in reverse
    // order, so the viewer ends before the host, the service and sway.
    void systemKeysReachTheHostAndTheDesktopKeepsItsOwn()
    {
        if (!SwaySession::available())
            QSKIP("needs the sway session of with-sway.sh");
        SwaySession sway;
        QVERIFY(sway.ok());
        DevService service;
        QVERIFY(service.ok());
        DevHostProcess host(service, {QStringLiteral("--password"), unattendedPassword});
        QVERIFY2(host.waitReady(), host.errors().constData());
        ViewerProcess app(service);

        // A native Wayland window (an app_id, no X11 class), its title exact.
        QTRY_VERIFY_WITH_TIMEOUT(!viewerWindow().isEmpty(), 20000);
        QCOMPARE(viewerWindow().value(QStringLiteral("app_id")).toString(), QStringLiteral("kestrove-viewer"));
        QTRY_COMPARE_WITH_TIMEOUT(viewerWindow().value(QStringLiteral("name")).toString(), QStringLiteral("Kestrove Viewer"), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(viewerWindow().value(QStringLiteral("focused")).toBool(), 10000);
        QTest::qWait(1000); // the first screen is painted and its field focused

        QVERIFY(type(QString::fromLatin1(DevService::demoEmail)));
        QVERIFY(keys("-k Tab"));
        QVERIFY(type(QString::fromLatin1(DevService::demoPassword)));
        QVERIFY(keys("-k Return"));
        QVERIFY2(app.waitForLog(QStringLiteral("/api/login\" answered 200")), qPrintable(app.log()));
        QTest::qWait(500);
        QVERIFY(type(QString::fromLatin1(DevService::demoDeviceId)));
        QVERIFY(keys("-k Tab"));
        QVERIFY(keys("-k space"));
        QVERIFY(keys("-k Tab"));
        QVERIFY(type(unattendedPassword));
        QVERIFY(keys("-k Return"));
        QVERIFY2(app.waitForLog(QStringLiteral("status: \"connected\""), 30000), qPrintable(app.log()));
        QTRY_COMPARE_WITH_TIMEOUT(viewerWindow().value(QStringLiteral("name")).toString(),
                                  QStringLiteral("Kestrove Viewer \u2014 596 465 315"), 10000);

        // The picture: the host's orange top band and blue area on a screenshot.
        const QString shot = QDir::temp().filePath(QStringLiteral("kestrove-wayland-%1.png").arg(QCoreApplication::applicationPid()));
        QImage image;
        // A new screenshot is taken on each attempt until the picture shows, since the connection
        // is reported before a frame need be visible. Every fourth pixel of every fourth row is
        // sampled, one in 16: more than 500 orange samples stand for about 8000 pixels, and 5000
        // blue ones for about 80000.
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
            if (QProcess::execute(QStringLiteral("grim"), {shot}) != 0 || !image.load(shot))
                return false;
            int orange = 0, blue = 0;
            for (int y = 0; y < image.height(); y += 4)
                for (int x = 0; x < image.width(); x += 4) {
                    const QRgb c = image.pixel(x, y);
                    orange += near(c, 230, 120, 30);
                    blue += near(c, 30, 90, 140);
                }
            return orange > 500 && blue > 5000;
        })(), 20000);
        QFile::remove(shot);

        // Capture held: the host gets the combos, sway's bindings stay silent.
        QVERIFY2(app.waitForLog(QStringLiteral("the compositor reports the shortcut inhibitor active"), 10000), qPrintable(app.log()));
        SwaySession::clearTraces();
        // Input logged so far is skipped by position, so only what the strokes below cause is
        // compared.
        const qsizetype before = host.logTexts(QStringLiteral("input")).size();
        const QStringList combos{"{\"t\":\"combo\",\"name\":\"wine\"}", "{\"t\":\"combo\",\"name\":\"wind\"}",
                                 "{\"t\":\"combo\",\"name\":\"winpress\"}", "{\"t\":\"combo\",\"name\":\"alttab\"}"};
        const char *strokes[] = {"-M logo -k e -m logo", "-M logo -k d -m logo", "-P Super_L -p Super_L", "-M alt -k Tab -m alt"};
        for (qsizetype i = 0; i < combos.size(); ++i) {
            QVERIFY(keys(strokes[i]));
            // The whole list since the start must match, not just its end: after the third stroke
            // exactly the first three combos, in order. A Super+E that also reported a lone Super
            // press would fail here.
            QTRY_COMPARE_WITH_TIMEOUT(host.logTexts(QStringLiteral("input")).mid(before), combos.mid(0, i + 1), 10000);
        }
        // Checked only after the host has logged every combo, so the strokes have been handled by
        // then and a missing trace means something.
        QVERIFY(!SwaySession::traced(QStringLiteral("super-e")));
        QVERIFY(!SwaySession::traced(QStringLiteral("alt-tab")));

        // Capture off (Ctrl+Alt+Shift+Z): the bindings fire, the host gets nothing.
        const qsizetype offs = app.count(QStringLiteral("system key capture off"));
        QVERIFY(keys("-M ctrl -M alt -M shift -k z -m shift -m alt -m ctrl"));
        QTRY_VERIFY(app.count(QStringLiteral("system key capture off")) > offs);
        const qsizetype offBefore = host.logTexts(QStringLiteral("input")).size();
        QVERIFY(keys("-M logo -k e -m logo"));
        QVERIFY(keys("-M alt -k Tab -m alt"));
        QTRY_VERIFY(SwaySession::traced(QStringLiteral("super-e")));
        QTRY_VERIFY(SwaySession::traced(QStringLiteral("alt-tab")));

        // On again, then the window made inactive (another workspace): the desktop's keys.
        const qsizetype actives = app.count(QStringLiteral("shortcut inhibitor active"));
        QVERIFY(keys("-M ctrl -M alt -M shift -k z -m shift -m alt -m ctrl"));
        QTRY_VERIFY(app.count(QStringLiteral("shortcut inhibitor active")) > actives);
        SwaySession::clearTraces();
        QVERIFY(!SwaySession::msg({QStringLiteral("workspace 2")}).isNull());
        QTRY_VERIFY(!viewerWindow().value(QStringLiteral("focused")).toBool());
        QTest::qWait(300);
        QVERIFY(keys("-M logo -k e -m logo"));
        QTRY_VERIFY(SwaySession::traced(QStringLiteral("super-e")));
        // Covers both the time with capture off and the time on the other workspace. Other input
        // messages are allowed; only combos are not.
        for (const QString &m : host.logTexts(QStringLiteral("input")).mid(offBefore))
            QVERIFY2(!m.contains(QLatin1String("combo")), qPrintable(m));

        // Back: taken again.
        QVERIFY(!SwaySession::msg({QStringLiteral("workspace 1")}).isNull());
        QTRY_VERIFY(viewerWindow().value(QStringLiteral("focused")).toBool());
        // One activation came from switching capture on, a second must come from regaining focus:
        // if the count was 1 before the toggle, it has to reach 3 here.
        QTRY_VERIFY(app.count(QStringLiteral("shortcut inhibitor active")) > actives + 1);
        SwaySession::clearTraces();
        QVERIFY(keys("-M logo -k e -m logo"));
        // The last combo before this was Alt+Tab and none has come since, so a final Super+E
        // message can only be from this stroke.
        QTRY_COMPARE_WITH_TIMEOUT(host.logTexts(QStringLiteral("input")).last(), combos.first(), 10000);
        QVERIFY(!SwaySession::traced(QStringLiteral("super-e")));

        // F11: full screen on the output and back.
        QVERIFY(keys("-k F11"));
        QTRY_COMPARE(viewerWindow().value(QStringLiteral("fullscreen_mode")).toInt(), 1);
        const QJsonObject output = QJsonDocument::fromJson(SwaySession::msg({QStringLiteral("-t"), QStringLiteral("get_outputs")}).toUtf8())
                                       .array().first().toObject().value(QStringLiteral("rect")).toObject();
        QTRY_COMPARE(viewerWindow().value(QStringLiteral("rect")).toObject().value(QStringLiteral("width")).toInt(),
                     output.value(QStringLiteral("width")).toInt());
        QVERIFY(keys("-k F11"));
        QTRY_COMPARE(viewerWindow().value(QStringLiteral("fullscreen_mode")).toInt(), 0);
    }
};

// The test itself opens no window, only the viewer does; QImage works without a GUI application.
QTEST_GUILESS_MAIN(TestWaylandSession)
#include "test_wayland_session.moc"
