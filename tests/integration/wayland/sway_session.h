#pragma once

// The headless sway session that with-sway.sh runs a test in: keys through wtype, the pointer
// through a virtual pointer, the window manager through swaymsg, the traces that its bindings
// leave.

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QPointF>
#include <QProcess>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QTest>

namespace kestrove::test {

class SwaySession {
public:
    SwaySession()
    {
        if (available())
            connectKeyboard();
    }
    ~SwaySession() { disconnectKeyboard(); }
    SwaySession(const SwaySession &) = delete;
    SwaySession &operator=(const SwaySession &) = delete;

    static bool available() { return !qEnvironmentVariableIsEmpty("SWAYSOCK"); }
    bool ok() const { return m_keyboard.state() == QProcess::Running; }

    // One wtype command line: "-M logo -k e -m logo", "-P Super_L -p Super_L", ...
    static bool keys(const QStringList &wtypeArgs)
    {
        return QProcess::execute(QStringLiteral("wtype"), wtypeArgs) == 0;
    }

    // swaymsg with these arguments; its output, or a null string when it failed.
    static QString msg(const QStringList &args)
    {
        QProcess p;
        p.start(QStringLiteral("swaymsg"), args);
        if (!p.waitForFinished(10000) || p.exitCode() != 0)
            return {};
        return QString::fromUtf8(p.readAllStandardOutput());
    }

    // The bindings' traces: "super-e" (Super+E), "alt-tab" (Alt+Tab).
    static bool traced(const QString &name)
    {
        return QFile::exists(QDir(qEnvironmentVariable("KESTROVE_SWAY_TRACE")).filePath(name));
    }
    static void clearTraces()
    {
        QDir dir(qEnvironmentVariable("KESTROVE_SWAY_TRACE"));
        for (const QString &f : dir.entryList(QDir::Files))
            dir.remove(f);
    }

    // A "seat seat0 ..." command: sway sets the seat up anew and drops the virtual keyboard
    // from it, so the keyboard connects again afterwards.
    bool seatCommand(const QString &command)
    {
        const bool ok = !msg({QStringLiteral("seat seat0 ") + command}).isNull();
        disconnectKeyboard();
        connectKeyboard();
        return ok;
    }

private:
    // One virtual keyboard stays connected throughout: without it the seat has no keyboard
    // between two strokes, and keys struck as it comes back are lost.
    void connectKeyboard()
    {
        m_keyboard.start(QStringLiteral("wtype"), {QStringLiteral("-")});
        m_keyboard.waitForStarted(5000);
        QTest::qWait(300);
    }

    void disconnectKeyboard()
    {
        if (m_keyboard.state() == QProcess::NotRunning)
            return;
        m_keyboard.closeWriteChannel();
        if (!m_keyboard.waitForFinished(3000)) {
            m_keyboard.kill();
            m_keyboard.waitForFinished(3000);
        }
    }

    QProcess m_keyboard;
};

// A pointer device of the seat (kestrove-virtual-pointer), connected while it lives: sway's seat
// has no pointer otherwise. Points are in the output layout's logical pixels.
class VirtualPointer {
public:
    VirtualPointer()
    {
        m_process.start(QStringLiteral(KESTROVE_VIRTUAL_POINTER), {});
        m_ok = answered("ready");
    }
    ~VirtualPointer()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
    VirtualPointer(const VirtualPointer &) = delete;
    VirtualPointer &operator=(const VirtualPointer &) = delete;

    bool ok() const { return m_ok; }
    QByteArray errors() { return m_process.readAllStandardError(); }

    // To `point` of `layout` (the layout's rectangle), in eighths of a pixel.
    bool moveTo(QPointF point, QRectF layout)
    {
        const auto eighths = [](double v) { return qRound(v * 8); };
        return command(QStringLiteral("move %1 %2 %3 %4")
                           .arg(eighths(point.x() - layout.x()))
                           .arg(eighths(point.y() - layout.y()))
                           .arg(eighths(layout.width()))
                           .arg(eighths(layout.height())));
    }
    bool click() { return command(QStringLiteral("press")) && command(QStringLiteral("release")); }

private:
    bool command(const QString &line)
    {
        m_ok = m_ok && m_process.write((line + u'\n').toUtf8()) > 0 && answered("ok");
        return m_ok;
    }
    bool answered(const char *answer)
    {
        QDeadlineTimer deadline(5000);
        while (!m_process.canReadLine()) {
            if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
                return false;
            m_process.waitForReadyRead(100);
        }
        return m_process.readLine().trimmed() == answer;
    }

    QProcess m_process;
    bool m_ok = false;
};

} // namespace kestrove::test
