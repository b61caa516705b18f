#pragma once

#include "service/google_login.h"
#include "service/kestrove_api.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqml.h>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

// What the sign-in screen shows and does: busy, the error line, and the two ways to sign in.
// `signedIn` is the shell's onSignedIn; the screen may end inside it.
class LoginScreenState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kestrove::KestroveApi *api READ api WRITE setApi NOTIFY apiChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY errorChanged)
    // A browser sign-in is under way, and (a part of it) the browser is awaited.
    Q_PROPERTY(bool googleBusy READ googleBusy NOTIFY googleBusyChanged)
    Q_PROPERTY(bool waitingForBrowser READ waitingForBrowser NOTIFY waitingForBrowserChanged)

public:
    using FlowFactory = std::function<std::unique_ptr<kestrove::GoogleLoginFlow>()>;

    explicit LoginScreenState(QObject *parent = nullptr);

    kestrove::KestroveApi *api() const { return m_api; }
    void setApi(kestrove::KestroveApi *api);
    bool busy() const { return m_busy; }
    QString error() const { return m_error.value_or(QString()); }
    bool hasError() const { return m_error.has_value(); }
    bool googleBusy() const { return m_googleBusy; }
    bool waitingForBrowser() const { return m_waitingForBrowser; }

    // Start a sign-in and return at once; several may run side by side.
    Q_INVOKABLE void submit(const QString &email, const QString &password);
    Q_INVOKABLE void google();
    // Ends the browser sign-in under way at once; no error line.
    Q_INVOKABLE void cancelGoogle();
    QCoro::Task<> submitAsync(QString email, QString password);
    QCoro::Task<> googleAsync();

    // Strips Unicode white space and U+FEFF from both ends.
    static QString trimEmail(const QString &text);

    // How browser sign-in flows are made; tests substitute a launcher that plays the browser.
    static void setFlowFactory(FlowFactory factory);

signals:
    void apiChanged();
    void busyChanged();
    void errorChanged();
    void signedIn();
    void googleBusyChanged();
    void waitingForBrowserChanged();

private:
    void setBusyAndError(bool busy, std::optional<QString> error);
    void setGoogleState(bool busy, bool waiting);

    QPointer<kestrove::KestroveApi> m_api;
    bool m_busy = false;
    std::optional<QString> m_error;
    bool m_googleBusy = false;
    bool m_waitingForBrowser = false;
    kestrove::GoogleLoginFlow *m_flow = nullptr; // the running browser sign-in's flow
};
