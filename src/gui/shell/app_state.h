#pragma once

#include "service/kestrove_api.h"
#include "session/viewer_session.h"

#include <QObject>
#include <QtQml/qqml.h>
#include <memory>
#include <qcoro/qcorotask.h>

// QML names for the core types the screens bind to.
struct KestroveApiForeign {
    Q_GADGET
    QML_FOREIGN(kestrove::KestroveApi)
    QML_NAMED_ELEMENT(KestroveApi)
    QML_UNCREATABLE("created by the application")
};
struct ViewerSessionForeign {
    Q_GADGET
    QML_FOREIGN(kestrove::ViewerSession)
    QML_NAMED_ELEMENT(ViewerSession)
    QML_UNCREATABLE("created by the connect screen")
};
struct VideoRendererForeign {
    Q_GADGET
    QML_FOREIGN(kestrove::VideoRenderer)
    QML_NAMED_ELEMENT(VideoRenderer)
    QML_UNCREATABLE("owned by a session")
};

// The state of the root application: the one API client and the current session.
// It decides which screen the window shows.
class KestroveViewerAppState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kestrove::KestroveApi *api READ api CONSTANT)
    Q_PROPERTY(kestrove::ViewerSession *session READ session NOTIFY sessionChanged)
    Q_PROPERTY(Screen screen READ screen NOTIFY screenChanged)
    Q_PROPERTY(bool reconnecting READ reconnecting NOTIFY reconnectChanged)
    Q_PROPERTY(QString reconnectError READ reconnectError NOTIFY reconnectChanged)

public:
    enum Screen { LoginScreen, ConnectScreen, SessionView };
    Q_ENUM(Screen)

    explicit KestroveViewerAppState(QObject *parent = nullptr);
    ~KestroveViewerAppState() override;

    kestrove::KestroveApi *api() const { return m_api.get(); }
    kestrove::ViewerSession *session() const { return m_session.get(); }
    Screen screen() const { return m_screen; }

    Q_INVOKABLE void onSignedIn();
    // Takes ownership of the started session.
    Q_INVOKABLE void onConnected(kestrove::ViewerSession *session);
    // Drops the session at once, then waits for its disposal.
    QCoro::Task<> onDisconnect();
    // The Disconnect button: runs onDisconnect without waiting for it.
    Q_INVOKABLE void disconnect();

    // A new session to the current one's Device ID, with the access mode and password it was
    // started with; it replaces the current one once started. The current one stays shown
    // meanwhile; a failure is kept in reconnectError.
    Q_INVOKABLE void reconnect();
    QCoro::Task<> reconnectAsync();
    bool reconnecting() const { return m_reconnecting; }
    QString reconnectError() const { return m_reconnectError; }

signals:
    void sessionChanged();
    void screenChanged();
    void reconnectChanged();

private:
    void chooseScreen();
    void setReconnect(bool busy, const QString &error);
    static QCoro::Task<> release(std::unique_ptr<kestrove::ViewerSession> session);

    std::unique_ptr<kestrove::KestroveApi> m_api;
    std::unique_ptr<kestrove::ViewerSession> m_session;
    Screen m_screen = LoginScreen;
    bool m_reconnecting = false;
    QString m_reconnectError;
};
