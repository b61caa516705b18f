// The installed program as a user meets it: its command line, a missing display, the end of a
// session by SIGTERM, and what it writes to its log.

#include "e2e_fixture.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <X11/Xlib.h>

using namespace kestrove;
using namespace kestrove::test;

namespace {

const QString viewer = QStringLiteral(KESTROVE_VIEWER);
const QString unattendedPassword = QStringLiteral("demo-unattended");
const QString turnUser = QStringLiteral("turn-user-6d2f");
const QString turnCredential = QStringLiteral("turn-credential-91ac");

// The viewer as its own process, with its settings file pointed at the dev service.
class ViewerProcess {
public:
    ViewerProcess(const DevService &service, quint16 signalingPort, const QString &loggingRules)
    {
        const QString config = m_dir.path() + QStringLiteral("/kestrove-viewer");
        QDir().mkpath(config);
        QFile settings(config + QStringLiteral("/settings.json"));
        settings.open(QIODevice::WriteOnly);
        settings.write(QJsonDocument(QJsonObject{
            {"serviceBaseUrl", service.baseUrl()},
            {"signalingUrl", QStringLiteral("wss://127.0.0.1:%1").arg(signalingPort)},
            // A TURN server that is never reached: its credential must not show in the log.
            {"iceServers", QJsonArray{QJsonObject{{"urls", "turn:127.0.0.1:9"},
                                                  {"username", turnUser}, {"credential", turnCredential}}}},
            {"caCertificates", QJsonArray{TestCerts::get().caPem()}}}).toJson());
        settings.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.remove(QStringLiteral("QT_LOGGING_RULES"));
        if (!loggingRules.isEmpty())
            env.insert(QStringLiteral("QT_LOGGING_RULES"), loggingRules);
        m_process.setProcessEnvironment(env);
        m_process.start(viewer, {});
    }
    ~ViewerProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
    QProcess &process() { return m_process; }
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
            m_process.waitForReadyRead(100);
        }
        return true;
    }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QByteArray m_log;
};

bool type(const QString &text) { return xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("60"), text}); }
bool key(const QString &name) { return xdotool({QStringLiteral("key"), name}); }

// Finds the viewer's window and gives it the keyboard.
bool focusViewerWindow(QString *windowId = nullptr)
{
    QString wid;
    QDeadlineTimer deadline(20000);
    while (wid.isEmpty() && !deadline.hasExpired()) {
        QProcess search;
        search.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                 QStringLiteral("--name"), QStringLiteral("^Kestrove Viewer$")});
        search.waitForFinished(5000);
        wid = QString::fromLatin1(search.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts).value(0);
        if (wid.isEmpty())
            QTest::qWait(200);
    }
    if (wid.isEmpty())
        return false;
    QTest::qWait(1000); // the first screen is painted and its field focused
    if (windowId)
        *windowId = wid;
    return xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), wid});
}

// Signs in and connects with the keyboard alone: each screen starts in its first field.
void signInAndConnect(ViewerProcess &app, QString *windowId = nullptr)
{
    QVERIFY(focusViewerWindow(windowId));
    QVERIFY(type(QString::fromLatin1(DevService::demoEmail)));
    QVERIFY(key(QStringLiteral("Tab")));
    QVERIFY(type(QString::fromLatin1(DevService::demoPassword)));
    QVERIFY(key(QStringLiteral("Return")));
    QVERIFY2(app.waitForLog(QStringLiteral("/api/login\" answered 200")), qPrintable(app.log()));
    QTest::qWait(500);
    QVERIFY(type(QString::fromLatin1(DevService::demoDeviceId)));
    QVERIFY(key(QStringLiteral("Tab")));
    QVERIFY(key(QStringLiteral("space")));
    QVERIFY(key(QStringLiteral("Tab")));
    QVERIFY(type(unattendedPassword));
    QVERIFY(key(QStringLiteral("Return")));
}

QStringList lines(const QByteArray &text) { return QString::fromUtf8(text).split(u'\n', Qt::SkipEmptyParts); }

} // namespace

class TestE2eProgram : public QObject {
    Q_OBJECT

private slots:
    void commandLine_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("display"); // "-": none at all
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("out");     // found in stdout
        QTest::addColumn<QString>("err");     // stderr is one line holding this, if given
        const QString ownDisplay = qEnvironmentVariable("DISPLAY");
        const QString noDisplay = QStringLiteral("kestrove-viewer: cannot open a display: no X11 or Wayland display "
                                                 "could be reached (check DISPLAY or WAYLAND_DISPLAY)");
        QTest::newRow("--help") << QStringList{"--help"} << "-" << 0 << "Usage:" << "";
        QTest::newRow("-h") << QStringList{"-h"} << ownDisplay << 0 << "--version" << "";
        QTest::newRow("--version") << QStringList{"--version"} << "-" << 0 << "kestrove-viewer 0.4" << "";
        QTest::newRow("no display") << QStringList{} << "-" << 1 << "" << noDisplay;
        QTest::newRow("display not there") << QStringList{} << ":4321" << 1 << "" << noDisplay;
        QTest::newRow("unknown option") << QStringList{"--frobnicate"} << ownDisplay << 1 << "" << "Unknown option 'frobnicate'.";
    }

    void commandLine()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, display);
        QFETCH(int, exitCode);
        QFETCH(QString, out);
        QFETCH(QString, err);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QString::fromLatin1(name));
        if (display != u"-")
            env.insert(QStringLiteral("DISPLAY"), display);
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(viewer, args);
        QVERIFY(p.waitForFinished(20000));
        const QByteArray stdOut = p.readAllStandardOutput();
        const QByteArray stdErr = p.readAllStandardError();
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QVERIFY2(p.exitCode() == exitCode, stdErr.constData());
        QVERIFY2(QString::fromUtf8(stdOut).contains(out), stdOut.constData());
        if (!err.isEmpty()) {
            QCOMPARE(lines(stdErr).size(), 1);
            QVERIFY2(lines(stdErr).first().contains(err), stdErr.constData());
        }
    }

    // SIGTERM in the middle of a session: the host hears "session-stop", the program exits 0.
    // With every debug line of the viewer on, none holds a password, the cookie, a token or
    // the TURN credential.
    void sigtermEndsTheSessionCleanly()
    {
        DevService service;
        QVERIFY(service.ok());
        DevHostProcess host(service, {QStringLiteral("--password"), unattendedPassword});
        QVERIFY2(host.waitReady(), host.errors().constData());
        ViewerProcess app(service, service.signalingPort(), QStringLiteral("kestrove.*.debug=true"));
        QString wid;
        signInAndConnect(app, &wid);
        if (QTest::currentTestFailed())
            return;
        // The window carries the program's icon.
        QProcess xprop;
        xprop.start(QStringLiteral("xprop"), {QStringLiteral("-id"), wid, QStringLiteral("_NET_WM_ICON")});
        QVERIFY(xprop.waitForFinished(5000));
        QVERIFY2(xprop.readAllStandardOutput().contains("Icon ("), "no window icon");
        QVERIFY2(app.waitForLog(QStringLiteral("status: \"connected\""), 30000), qPrintable(app.log()));
        // The host masks passwords in its log: a masked one shows the typed password was sent.
        QTRY_VERIFY_WITH_TIMEOUT(host.logTexts(QStringLiteral("control")).join(u'\n').contains(QStringLiteral("\"password\":\"********\"")), 10000);

        app.process().terminate(); // SIGTERM
        QVERIFY(app.process().waitForFinished(10000));
        QCOMPARE(app.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.process().exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!host.logLines().empty() && host.logLines().back().value("type", "") == "session-stop", 5000);

        const QString log = app.log();
        for (const QString &point : {QStringLiteral("POST \"/api/login\""), QStringLiteral("starting a session"),
                                     QStringLiteral("session disposed"), QStringLiteral("peer connection state"), QStringLiteral("system key capture on")})
            QVERIFY2(log.contains(point), qPrintable(point + QStringLiteral(" missing in:\n") + log));
        for (const QString &secret : {QString::fromLatin1(DevService::demoPassword), unattendedPassword, turnUser,
                                      turnCredential, QStringLiteral("ks_session")})
            QVERIFY2(!log.contains(secret), qPrintable(secret));
        // The cookie, the connect token and the user key are long hex strings.
        const auto hex = QRegularExpression(QStringLiteral("[0-9a-fA-F]{16,}")).match(log);
        QVERIFY2(!hex.hasMatch(), qPrintable(hex.captured()));
    }

    // Closing the window (as a window manager asks, with WM_DELETE_WINDOW) in the middle of a
    // session ends it as SIGTERM does: the session is disposed, the host hears "session-stop",
    // the program exits 0.
    void windowCloseEndsTheSessionCleanly()
    {
        DevService service;
        QVERIFY(service.ok());
        DevHostProcess host(service, {QStringLiteral("--password"), unattendedPassword});
        QVERIFY2(host.waitReady(), host.errors().constData());
        ViewerProcess app(service, service.signalingPort(), QStringLiteral("kestrove.*.debug=true"));
        QString wid;
        signInAndConnect(app, &wid);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(app.waitForLog(QStringLiteral("status: \"connected\""), 30000), qPrintable(app.log()));
        Display *display = XOpenDisplay(nullptr);
        QVERIFY(display);
        XEvent event = {};
        event.xclient.type = ClientMessage;
        event.xclient.window = Window(wid.toULong());
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
        XCloseDisplay(display);
        QVERIFY(app.process().waitForFinished(20000));
        QCOMPARE(app.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.process().exitCode(), 0);
        QVERIFY2(app.log().contains(QStringLiteral("session disposed")), qPrintable(app.log()));
        QTRY_VERIFY_WITH_TIMEOUT(!host.logLines().empty() && host.logLines().back().value("type", "") == "session-stop", 5000);
    }

    // Under a window manager the window cannot be made smaller than its minimum size, at
    // which nothing is cut (see the shell's tests).
    void minimumSizeHoldsUnderAWindowManager()
    {
        QProcess wm;
        wm.start(QStringLiteral("openbox"), {});
        QVERIFY(wm.waitForStarted(5000));
        auto stopWm = qScopeGuard([&wm] {
            wm.terminate();
            if (!wm.waitForFinished(3000))
                wm.kill();
        });
        DevService service;
        ViewerProcess app(service, service.signalingPort(), QString());
        QString wid;
        QVERIFY(focusViewerWindow(&wid));
        auto geometry = [&wid] {
            QProcess p;
            p.start(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), wid});
            p.waitForFinished(5000);
            return QString::fromLatin1(p.readAllStandardOutput());
        };
        QVERIFY(xdotool({QStringLiteral("windowsize"), wid, QStringLiteral("200"), QStringLiteral("150")}));
        QTest::qWait(500);
        QVERIFY2(geometry().contains(QLatin1String("Geometry: 800x560")), qPrintable(geometry()));
        app.process().terminate();
        QVERIFY(app.process().waitForFinished(10000));
        QCOMPARE(app.process().exitCode(), 0);
    }

    // Signaling that cannot be reached: one warning says why, while the session's debug lines
    // stay off as by default (only the API's are on, to see the sign-in through).
    void failedSessionLogsOneWarning()
    {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 deadPort = closed.serverPort();
        closed.close();
        DevService service;
        QVERIFY(service.ok());
        ViewerProcess app(service, deadPort, QStringLiteral("kestrove.api.debug=true"));
        signInAndConnect(app);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(app.waitForLog(QStringLiteral("session failed:"), 20000), qPrintable(app.log()));
        QTest::qWait(1000);
        app.process().terminate();
        QVERIFY(app.process().waitForFinished(10000));
        QCOMPARE(app.process().exitCode(), 0);
        const QStringList warnings = app.log().split(u'\n').filter(QStringLiteral("session failed:"));
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings[0].contains(QLatin1String("server")), qPrintable(warnings[0]));
        QVERIFY2(!app.log().contains(QLatin1String("status:")), "the session's debug lines are off by default");
    }
};

QTEST_MAIN(TestE2eProgram)
#include "test_e2e_program.moc"
