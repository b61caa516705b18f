/*
 * Starts the viewer: the application object first, then the process-wide setup and the key hook,
 * and last the QML engine with the root component.
 */
#include "platform/native_key_hook.h"
#include "ui_setup.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QtQml/QQmlExtensionPlugin>

Q_IMPORT_QML_PLUGIN(KestrovePlugin)

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    kestrove::prepareApplication();
    kestrove::installNativeKeyHook();
    QQmlApplicationEngine engine;
    // Queued, because load runs before exec and an exit requested before the event loop runs would
    // have no effect.
    QObject::connect(&engine, &QQmlApplicationEngine::objectCreationFailed, &app,
                     [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
    engine.load(QUrl(QStringLiteral("qrc:/Kestrove/KestroveViewerApp.qml")));
    return app.exec();
}
