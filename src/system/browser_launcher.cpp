#include "system/browser_launcher.h"

#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <qcoro/qcorosignal.h>

namespace kestrove {

namespace {

// How long a launcher command may take to fail. One still running after that has handed the
// URL to a browser that runs in its foreground.
constexpr int launchGraceMs = 5000;

// Watches one launcher command until it has shown whether the URL was opened. It is deleted
// once the command exits; one still running when the application ends is left running, so
// that a browser started in the command's foreground does not go with it.
class LaunchWatch : public QObject {
    Q_OBJECT
public:
    LaunchWatch(const QString &program, const QUrl &url)
    {
        m_process = new QProcess(); // no parent: never killed on the way out
        m_process->setProgram(program);
        m_process->setArguments({url.toString(QUrl::FullyEncoded)});
        m_process->setStandardInputFile(QProcess::nullDevice());
        m_process->setStandardOutputFile(QProcess::nullDevice());
        QProcess *process = m_process;
        connect(process, &QProcess::finished, process, &QObject::deleteLater);
        connect(process, &QProcess::errorOccurred, process, [process](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart)
                process->deleteLater();
        });
        connect(process, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
            decide(status == QProcess::NormalExit && code == 0);
        });
        connect(process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart)
                decide(false);
        });
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, [this] { decide(true); });
        m_timer.start(launchGraceMs);
        m_process->start();
    }

    bool decided() const { return m_decided; }
    bool opened() const { return m_opened; }

signals:
    void done();

private:
    void decide(bool opened)
    {
        if (m_decided)
            return;
        m_decided = true;
        m_opened = opened;
        m_timer.stop();
        emit done();
    }

    QProcess *m_process;
    QTimer m_timer;
    bool m_decided = false;
    bool m_opened = false;
};

// xdg-open (or the program named in DEFAULT_BROWSER) exits non-zero at once when no browser
// can take the URL; QDesktopServices only says whether it could start the command.
class DesktopBrowserLauncher : public BrowserLauncher {
public:
    QCoro::Task<bool> openUrl(QUrl url) override
    {
        QString program = qEnvironmentVariable("DEFAULT_BROWSER");
        if (program.isEmpty())
            program = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
        if (program.isEmpty())
            co_return QDesktopServices::openUrl(url);
        auto watch = std::make_unique<LaunchWatch>(program, url);
        if (!watch->decided())
            co_await qCoro(watch.get(), &LaunchWatch::done);
        co_return watch->opened();
    }
};

} // namespace

std::shared_ptr<BrowserLauncher> BrowserLauncher::system()
{
    static const auto launcher = std::make_shared<DesktopBrowserLauncher>();
    return launcher;
}

} // namespace kestrove

#include "browser_launcher.moc"
