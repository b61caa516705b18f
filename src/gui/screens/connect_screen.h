#pragma once

#include "service/kestrove_api.h"
#include "session/open_session.h"
#include "session/viewer_session.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqml.h>
#include <qcoro/qcorotask.h>

// What the connect screen shows and does: the Device ID and password texts, the switch,
// busy and the error line; `connectToHost` turns a Device ID into a started session.
class ConnectScreenState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kestrove::KestroveApi *api READ api WRITE setApi NOTIFY apiChanged)
    Q_PROPERTY(QString deviceId READ deviceId WRITE setDeviceId NOTIFY deviceIdChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY passwordChanged)
    Q_PROPERTY(bool unattended READ unattended WRITE setUnattended NOTIFY unattendedChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY errorChanged)

public:
    using SessionFactory = kestrove::SessionFactory;

    explicit ConnectScreenState(QObject *parent = nullptr);

    kestrove::KestroveApi *api() const { return m_api; }
    void setApi(kestrove::KestroveApi *api);
    QString deviceId() const { return m_deviceId; }
    void setDeviceId(const QString &text);
    QString password() const { return m_password; }
    void setPassword(const QString &text);
    bool unattended() const { return m_unattended; }
    void setUnattended(bool on);
    bool busy() const { return m_busy; }
    QString error() const { return m_error.value_or(QString()); }
    bool hasError() const { return m_error.has_value(); }

    // Runs the connection attempt without waiting for it (the Connect button).
    Q_INVOKABLE void connectToHost();
    QCoro::Task<> connectAsync();

    // How sessions are made; tests substitute sessions on fake platform layers.
    static void setSessionFactory(SessionFactory factory);

signals:
    void apiChanged();
    void deviceIdChanged();
    void passwordChanged();
    void unattendedChanged();
    void busyChanged();
    void errorChanged();
    // The shell's onConnected: takes the started session. The screen may end inside it.
    void connected(kestrove::ViewerSession *session);

private:
    void setBusyAndError(bool busy, std::optional<QString> error);

    QPointer<kestrove::KestroveApi> m_api;
    QString m_deviceId;
    QString m_password;
    bool m_unattended = false;
    bool m_busy = false;
    std::optional<QString> m_error;
};
