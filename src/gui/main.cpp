#include "core/allocator.h"
#include "gui/shell/app_state.h"
#include "gui/shell/quit_coordinator.h"
#include "gui/shell/ui_setup.h"
#include "input/native_key_hook.h"
#include "system/exit_bound.h"
#include "system/quit_signals.h"

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QIcon>
#include <QList>
#include <QQmlApplicationEngine>
#include <QtQml/QQmlExtensionPlugin>

#include <cstdio>
#include <cstdlib>

Q_IMPORT_QML_PLUGIN(KestrovePlugin)

namespace {

void describeCommandLine(QCommandLineParser &parser)
{
    parser.setApplicationDescription(QStringLiteral("Kestrove Viewer: sign in, enter a Device ID, and see and drive that machine."));
    parser.addHelpOption();
    parser.addVersionOption();
}

// --help and --version are answered without a display.
bool asksForInformation(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "--")
            break;
        if (arg == "-h" || arg == "-?" || arg == "--help" || arg == "--help-all" || arg == "-v" || arg == "--version")
            return true;
    }
    return false;
}

// Without a usable display Qt ends in a fatal message and an abort, after a few lines about
// its platform plugins: while the GUI starts, those lines are held back, and a fatal message
// becomes one line and exit status 1.
bool guiStarting = true;
QtMessageHandler defaultHandler = nullptr;
struct HeldMessage {
    QtMsgType type;
    QByteArray category;
    QString text;
};
QList<HeldMessage> heldMessages;

void startupMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (guiStarting) {
        if (type == QtFatalMsg) {
            std::fputs("kestrove-viewer: cannot open a display: no X11 or Wayland display could be reached "
                       "(check DISPLAY or WAYLAND_DISPLAY)\n", stderr);
            std::_Exit(1);
        }
        if (context.category && qstrncmp(context.category, "qt.qpa", 6) == 0) {
            heldMessages.append({type, context.category, message});
            return;
        }
    }
    defaultHandler(type, context, message);
}

void guiStarted()
{
    guiStarting = false;
    for (const HeldMessage &m : std::as_const(heldMessages)) {
        const QMessageLogContext context(nullptr, 0, nullptr, m.category.constData());
        defaultHandler(m.type, context, m.text);
    }
    heldMessages.clear();
}

} // namespace

int main(int argc, char *argv[])
{
    kestrove::keepLargeBlocksInOwnMaps();
    QCoreApplication::setApplicationName(QStringLiteral("kestrove-viewer"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KESTROVE_VERSION));
    if (asksForInformation(argc, argv)) {
        QCoreApplication app(argc, argv);
        QCommandLineParser parser;
        describeCommandLine(parser);
        parser.process(app); // prints, then exits
        return 0;
    }

    kestrove::ExitBound exitBound(std::chrono::seconds(5));
    defaultHandler = qInstallMessageHandler(startupMessageHandler);
    // On a Wayland desktop Qt's Wayland platform serves, X11 through XWayland only if it fails:
    // only natively can the system keys be captured. The choice is not handed to child processes.
    const bool choosePlatform = qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")
        && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    if (choosePlatform)
        qputenv("QT_QPA_PLATFORM", "wayland;xcb");
    QGuiApplication app(argc, argv);
    if (choosePlatform)
        qunsetenv("QT_QPA_PLATFORM");
    guiStarted();
    QCommandLineParser parser;
    describeCommandLine(parser);
    parser.process(app); // an unknown option: a message and exit status 1

    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/kestrove-viewer.svg")));
    QGuiApplication::setDesktopFileName(QStringLiteral("kestrove-viewer"));
    kestrove::prepareApplication();
    kestrove::installNativeKeyHook();
    QQmlApplicationEngine engine;
    QObject::connect(&engine, &QQmlApplicationEngine::objectCreationFailed, &app,
                     [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
    engine.load(QUrl(QStringLiteral("qrc:/Kestrove/KestroveViewerApp.qml")));

    QuitCoordinator quit([&engine] {
        return engine.rootObjects().isEmpty()
            ? nullptr
            : engine.rootObjects().first()->findChild<KestroveViewerAppState *>();
    });
    kestrove::onQuitSignal(&quit, [&quit] { quit.requestQuit(); });
    QGuiApplication::setQuitOnLastWindowClosed(false);
    QObject::connect(&app, &QGuiApplication::lastWindowClosed, &quit, &QuitCoordinator::requestQuit);
    const int code = app.exec();
    // What follows (the window, the session, the pipeline, Qt's own clean-up) must not keep
    // a process that was told to quit.
    exitBound.arm();
    return code;
}
