// The Wayland key hook inside a headless sway: keys struck through wtype reach the compositor,
// which passes its own shortcuts (Super+E and Alt+Tab are bound) to the window only while the
// hook holds its inhibitor. The hook's reports go through the channel to a KeyCapture.

#include "input/key_capture.h"
#include "input/key_layout.h"
#include "input/native_key_hook.h"
#include "support/await.h"
#include "sway_session.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QRasterWindow>
#include <QtTest>
#include <memory>

using namespace kestrove;
using kestrove::test::await;
using kestrove::test::SwaySession;

namespace {

struct Report {
    QString kind;
    int vk;
    bool shift, ctrl, alt;
    bool operator==(const Report &) const = default;
};

class KeyWindow : public QRasterWindow {
public:
    QList<int> pressed;
    QList<char32_t> baseCharacters;

protected:
    void keyPressEvent(QKeyEvent *e) override
    {
        // Super is Key_Super_L/R to Qt 6.4 on Wayland, Key_Meta to 6.8: one key here.
        const int key = e->key();
        pressed << (key == Qt::Key_Super_L || key == Qt::Key_Super_R ? int(Qt::Key_Meta) : key);
        baseCharacters << baseLevelCharacter(*e);
    }
};

const QString notAllowed = QStringLiteral("it has not let this window take them");

} // namespace

Q_DECLARE_METATYPE(Report)

namespace QTest {
template <>
char *toString(const Report &r)
{
    return qstrdup(QStringLiteral("%1 vk=%2 shift=%3 ctrl=%4 alt=%5")
                       .arg(r.kind).arg(r.vk).arg(r.shift).arg(r.ctrl).arg(r.alt)
                       .toUtf8().constData());
}
} // namespace QTest

class TestWaylandKeyHook : public QObject {
    Q_OBJECT

    std::unique_ptr<SwaySession> sway;
    std::unique_ptr<KeyWindow> window;
    std::unique_ptr<KeyCapture> capture;
    QList<Report> reports;
    QStringList refusals; // every state the hook reported, in order

    static QStringList strike(const char *wtypeArgs)
    {
        return QString::fromLatin1(wtypeArgs).split(u' ', Qt::SkipEmptyParts);
    }

    // Strikes F12, which the hook never takes, and waits for the window to see it: every key
    // struck before it has been handled by then.
    bool settle()
    {
        window->pressed.clear();
        return SwaySession::keys({QStringLiteral("-k"), QStringLiteral("F12")})
            && QTest::qWaitFor([this] { return window->pressed.contains(Qt::Key_F12); }, 5000);
    }

    bool active()
    {
        return QTest::qWaitFor([this] { return QGuiApplication::focusWindow() == window.get()
                                               && QGuiApplication::applicationState() == Qt::ApplicationActive; },
                               5000);
    }

    // Capture on, and the compositor's answer in.
    bool captureOn()
    {
        refusals.clear();
        await(capture->setCapture(true), 5000);
        return QTest::qWaitFor([this] { return !refusals.isEmpty() && refusals.last().isEmpty(); }, 5000);
    }

private slots:
    void initTestCase()
    {
        if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland")) || !SwaySession::available())
            QSKIP("needs the sway session of with-sway.sh");
        sway = std::make_unique<SwaySession>();
        QVERIFY(sway->ok());
        window = std::make_unique<KeyWindow>();
        window->resize(300, 200);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QVERIFY(active());

        QVERIFY(installNativeKeyHook());
        QVERIFY(installNativeKeyHook()); // once is enough
        capture = std::make_unique<KeyCapture>([this](const QString &kind, int vk, bool shift, bool ctrl, bool alt) {
            reports << Report{kind, vk, shift, ctrl, alt};
        });
        capture->setOnRefusal([this](const QString &refusal) { refusals << refusal; });
        QVERIFY(captureOn());
    }

    void init()
    {
        reports.clear();
        SwaySession::clearTraces();
        if (window)
            window->pressed.clear();
    }

    // The wiring: the rules themselves have their own table (test_key_hook_rules).
    void takenKeysAreReportedAndKeptFromTheDesktop_data()
    {
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<Report>("expected");
        QTest::addColumn<int>("keptFromWindow");
        QTest::newRow("super+e") << strike("-M logo -k e -m logo") << Report{"winCombo", 69, false, false, false} << int(Qt::Key_E);
        QTest::newRow("super key then e") << strike("-P Super_L -k e -p Super_L") << Report{"winCombo", 69, false, false, false} << int(Qt::Key_E);
        QTest::newRow("super alone") << strike("-P Super_L -p Super_L") << Report{"winTap", 91, false, false, false} << int(Qt::Key_Meta);
        QTest::newRow("shift+alt+Tab") << strike("-M shift -M alt -k Tab -m alt -m shift") << Report{"sysKey", 9, true, false, true} << int(Qt::Key_Backtab);
        QTest::newRow("ctrl+Escape") << strike("-M ctrl -k Escape -m ctrl") << Report{"sysKey", 27, false, true, false} << int(Qt::Key_Escape);
    }

    void takenKeysAreReportedAndKeptFromTheDesktop()
    {
        QFETCH(QStringList, keys);
        QFETCH(Report, expected);
        QFETCH(int, keptFromWindow);
        QVERIFY(SwaySession::keys(keys));
        QTRY_COMPARE(reports, QList<Report>{expected});
        const QList<int> seen = window->pressed;
        QVERIFY(settle());
        QVERIFY2(!seen.contains(keptFromWindow) && !window->pressed.contains(keptFromWindow), "a taken key reached the window");
        QCOMPARE(reports.size(), 1);
        QVERIFY2(!SwaySession::traced(QStringLiteral("super-e")) && !SwaySession::traced(QStringLiteral("alt-tab")),
                 "a binding of the compositor fired");
    }

    void otherKeysReachTheWindowUnreported()
    {
        window->baseCharacters.clear();
        QVERIFY(SwaySession::keys(strike("-k a -M shift -k b -m shift -k Tab -k Escape -M ctrl -k c -m ctrl")));
        QTRY_VERIFY(window->pressed.contains(Qt::Key_C));
        for (int key : {Qt::Key_A, Qt::Key_B, Qt::Key_Tab, Qt::Key_Escape})
            QVERIFY(window->pressed.contains(key));
        // The base-level character comes from the compositor's keymap.
        QVERIFY(window->baseCharacters.contains(U'a'));
        QVERIFY(settle());
        QVERIFY(reports.isEmpty());
    }

    // The compositor takes its shortcuts back (sway's "shortcuts_inhibitor deactivate"): the
    // state says so. With the focus back the hook asks again and holds the keys.
    void inhibitorMadeInactiveIsReported()
    {
        refusals.clear();
        QVERIFY(sway->seatCommand(QStringLiteral("shortcuts_inhibitor deactivate")));
        QTRY_VERIFY(refusals.contains(QStringLiteral("it took them back")));
        // sway leaves the window without keyboard focus after that command.
        QVERIFY(!SwaySession::msg({QStringLiteral("workspace 2")}).isNull());
        QVERIFY(!SwaySession::msg({QStringLiteral("workspace 1")}).isNull());
        QVERIFY(active());
        QTRY_COMPARE(refusals.value(refusals.size() - 1), QString());
        QVERIFY(SwaySession::keys(strike("-M logo -k e -m logo")));
        QTRY_COMPARE(reports, (QList<Report>{{"winCombo", 69, false, false, false}}));
        QVERIFY(settle());
        QVERIFY(!SwaySession::traced(QStringLiteral("super-e")));
    }

    // A compositor that never answers (sway with inhibiting disabled for the window) has refused.
    void unansweredInhibitorIsARefusal()
    {
        QVERIFY(!SwaySession::msg({QStringLiteral("shortcuts_inhibitor disable")}).isNull());
        await(capture->setCapture(false), 5000);
        refusals.clear();
        await(capture->setCapture(true), 5000);
        QTRY_COMPARE(refusals.value(refusals.size() - 1), notAllowed);
        QVERIFY(SwaySession::keys(strike("-M logo -k e -m logo")));
        QTRY_VERIFY(SwaySession::traced(QStringLiteral("super-e")));
        QVERIFY(settle());
        QVERIFY(reports.isEmpty());

        QVERIFY(!SwaySession::msg({QStringLiteral("shortcuts_inhibitor enable")}).isNull());
        await(capture->setCapture(false), 5000);
        QVERIFY(captureOn());
    }

    // Another workspace takes the focus: the desktop has its keys; back, they are taken again.
    void deactivatedWindowGivesTheDesktopItsKeys()
    {
        QVERIFY(!SwaySession::msg({QStringLiteral("workspace 2")}).isNull());
        QTRY_VERIFY(QGuiApplication::applicationState() != Qt::ApplicationActive);
        QVERIFY(SwaySession::keys(strike("-M logo -k e -m logo")));
        QVERIFY(SwaySession::keys(strike("-M alt -k Tab -m alt")));
        QTRY_VERIFY(SwaySession::traced(QStringLiteral("super-e")));
        QTRY_VERIFY(SwaySession::traced(QStringLiteral("alt-tab")));

        QVERIFY(!SwaySession::msg({QStringLiteral("workspace 1")}).isNull());
        QVERIFY(active());
        // The inhibitor is asked for once the window is active again, and nothing reports its
        // return: a stroke the compositor sees first is still its own, so strike until one is taken.
        for (int attempt = 0; attempt < 5 && reports.isEmpty(); ++attempt) {
            SwaySession::clearTraces();
            QVERIFY(SwaySession::keys(strike("-M logo -k e -m logo")));
            if (QTest::qWaitFor([this] { return !reports.isEmpty(); }, 3000))
                break;
        }
        QCOMPARE(reports, (QList<Report>{{"winCombo", 69, false, false, false}}));
        QVERIFY(settle());
        QVERIFY(!SwaySession::traced(QStringLiteral("super-e")));
    }

    void captureOffGivesTheDesktopItsKeys()
    {
        await(capture->setCapture(false), 5000);
        QVERIFY(SwaySession::keys(strike("-M logo -k e -m logo")));
        QVERIFY(SwaySession::keys(strike("-M alt -k Tab -m alt")));
        QTRY_VERIFY(SwaySession::traced(QStringLiteral("super-e")));
        QTRY_VERIFY(SwaySession::traced(QStringLiteral("alt-tab")));
        QVERIFY(SwaySession::keys(strike("-P Super_L -p Super_L -M ctrl -k Escape -m ctrl")));
        QTRY_VERIFY(window->pressed.contains(Qt::Key_Escape));
        QVERIFY(window->pressed.contains(Qt::Key_Meta));
        QVERIFY(settle());
        QVERIFY(reports.isEmpty());
    }

    void cleanupTestCase()
    {
        if (capture)
            await(capture->setCapture(false), 5000);
    }
};

QTEST_MAIN(TestWaylandKeyHook)
#include "test_wayland_key_hook.moc"
