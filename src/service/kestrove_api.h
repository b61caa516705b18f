/*
 * Declares the API client as a QObject whose two properties, the account email and whether a
 * session cookie is held, share one change signal. The cookie and the email are set together by a
 * successful sign-in, and the request methods are coroutines that report failure by throwing.
 */
#pragma once

#include "core/json.h"
#include "net/http_request.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>
#include <chrono>
#include <optional>
#include <qcoro/qcorotask.h>

namespace kestrove {

// The client of the service's HTTPS API. Holds the session cookie and the account email
// in memory for the life of the process.
class KestroveApi : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString accountEmail READ accountEmailText NOTIFY sessionChanged)
    Q_PROPERTY(bool signedIn READ hasSessionCookie NOTIFY sessionChanged)

public:
    explicit KestroveApi(QObject *parent = nullptr);

    const std::optional<QString> &sessionCookie() const { return m_sessionCookie; }
    const std::optional<QString> &accountEmail() const { return m_accountEmail; }
    bool hasSessionCookie() const { return m_sessionCookie.has_value(); }
    // Bindings get an empty text where no email is known; C++ callers can tell the two apart
    // through accountEmail().
    QString accountEmailText() const { return m_accountEmail.value_or(QString()); }

    QCoro::Task<> login(QString email, QString password);
    QCoro::Task<> loginWithGoogle(QString credential);
    QCoro::Task<QString> lookupHostId(QString displayId);
    QCoro::Task<Json> connectToken(QString hostId);

signals:
    void sessionChanged();

private:
    HeaderList headers() const;
    QCoro::Task<HttpResponse> post(const QString &path, HeaderList headers, const Json &body);
    void consumeSession(const HttpResponse &response);
    static QString err(const HttpResponse &response);
    static Json decodeObject(const HttpResponse &response);

    // Its presence alone makes signedIn true, even if no email came with it.
    std::optional<QString> m_sessionCookie;
    std::optional<QString> m_accountEmail;
};

} // namespace kestrove
