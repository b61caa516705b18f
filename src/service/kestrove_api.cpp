/*
 * Talks to the service with JSON POST requests and keeps the session that a sign-in yields. Both
 * sign-in calls send no cookie and end in the same step, which adopts the cookie and the email;
 * the lookup and token calls then send that cookie. A reply other than 200 becomes an error
 * carrying the service's own message where it has one. A sign-in should come first, since the
 * later calls go out without a cookie otherwise.
 */
#include "kestrove_api.h"

#include "core/errors.h"
#include "core/logging.h"
#include "settings.h"

#include <QNetworkCookie>
#include <qcoro/qcorotask.h>

namespace kestrove {

namespace {

// Lets an id be typed with separators: "123 456-789" becomes "123456789". Digits of other scripts
// are dropped as well, and a text without digits gives an empty one.
QString onlyDigits(const QString &text)
{
    QString out;
    for (QChar c : text)
        if (c >= u'0' && c <= u'9')
            out.append(c);
    return out;
}

QString jsonTypeName(const Json &j)
{
    return QString::fromUtf8(j.type_name());
}

// The sign-in requests never carry the cookie.
HeaderList signInHeaders()
{
    return HeaderList{{QByteArrayLiteral("content-type"), QByteArrayLiteral("application/json")}};
}

QByteArray compact(const Json &j)
{
    return QByteArray::fromStdString(j.dump());
}

} // namespace

KestroveApi::KestroveApi(QObject *parent) : QObject(parent) {}

HeaderList KestroveApi::headers() const
{
    HeaderList h = signInHeaders();
    if (m_sessionCookie)
        h.append({QByteArrayLiteral("cookie"), "ks_session=" + m_sessionCookie->toUtf8()});
    return h;
}

// Path and body are taken by reference, so the call must be awaited in the same expression that
// makes it. The status is left for the callers to check.
QCoro::Task<HttpResponse> KestroveApi::post(const QString &path, HeaderList headers, const Json &body)
{
    const QUrl url(Settings::current().serviceBaseUrl + path);
    // The path only: bodies and headers carry passwords, credentials and the cookie.
    qCDebug(lcApi) << "POST" << path;
    try {
        HttpResponse response = co_await httpPost(url, std::move(headers), compact(body));
        qCDebug(lcApi) << "POST" << path << "answered" << response.status;
        co_return response;
    } catch (const std::exception &e) {
        qCWarning(lcApi) << "POST" << path << "failed:" << e.what();
        throw;
    }
}

QCoro::Task<> KestroveApi::login(QString email, QString password)
{
    Json body = Json::object();
    body["email"] = email.toStdString();
    body["password"] = password.toStdString();
    const auto response = co_await post(QStringLiteral("/api/login"), signInHeaders(), body);
    consumeSession(response);
}

QCoro::Task<> KestroveApi::loginWithGoogle(QString credential)
{
    Json body = Json::object();
    body["credential"] = credential.toStdString();
    const auto response = co_await post(QStringLiteral("/api/google"), signInHeaders(), body);
    consumeSession(response);
}

QCoro::Task<QString> KestroveApi::lookupHostId(QString displayId)
{
    Json body = Json::object();
    body["displayId"] = onlyDigits(displayId).toStdString();
    const auto response = co_await post(QStringLiteral("/api/lookup"), headers(), body);
    if (response.status != 200)
        throw TextError(err(response));
    const Json obj = decodeObject(response);
    const auto it = obj.find("hostId");
    // A missing id and one of the wrong type both end here: {"hostId": 42} reports "got number".
    if (it == obj.end() || !it->is_string())
        throw TypeError(QStringLiteral("\"hostId\" is not a text (got %1)")
                            .arg(it == obj.end() ? QStringLiteral("nothing") : jsonTypeName(*it)));
    co_return QString::fromStdString(it->get<std::string>());
}

QCoro::Task<Json> KestroveApi::connectToken(QString hostId)
{
    Json body = Json::object();
    body["hostId"] = hostId.toStdString();
    const auto response = co_await post(QStringLiteral("/api/connect-token"), headers(), body);
    if (response.status != 200)
        throw TextError(err(response));
    // Passed on whole; its fields are not checked here.
    co_return decodeObject(response);
}

void KestroveApi::consumeSession(const HttpResponse &response)
{
    if (response.status != 200)
        throw TextError(err(response));
    // One cookie per Set-Cookie header, as a browser reads them: a comma does not end a value.
    std::optional<QString> cookie;
    for (const QNetworkCookie &c : QNetworkCookie::parseCookies(response.setCookies.join('\n'))) {
        // An empty value is passed over, such as in a header that clears the cookie.
        if (c.name() == "ks_session" && !c.value().isEmpty()) {
            cookie = QString::fromLatin1(c.value());
            break;
        }
    }
    if (!cookie)
        throw TextError(QStringLiteral("signed in but no session cookie returned"));

    // Nothing is adopted from a sign-in that fails.
    const Json obj = decodeObject(response);
    // A missing or null email is accepted and leaves the account without one, replacing an earlier
    // email.
    const auto it = obj.find("email");
    std::optional<QString> email;
    if (it != obj.end() && it->is_string())
        email = QString::fromStdString(it->get<std::string>());
    else if (it != obj.end() && !it->is_null())
        throw TypeError(QStringLiteral("\"email\" is neither a text nor null (got %1)").arg(jsonTypeName(*it)));
    // Both are set before the signal, so listeners read a cookie and email that belong together.
    m_sessionCookie = std::move(cookie);
    m_accountEmail = std::move(email);
    emit sessionChanged();
}

QString KestroveApi::err(const HttpResponse &response)
{
    // A body that is not JSON, such as a proxy's HTML page, must not hide the failure: the parse
    // error is dropped and the status given, for example "HTTP 502".
    try {
        const Json j = Json::parse(decodeBody(response).toStdString());
        if (j.is_object()) {
            const auto it = j.find("error");
            // An empty text would leave the user with an empty error line.
            if (it != j.end() && it->is_string() && !it->get_ref<const std::string &>().empty())
                return QString::fromStdString(it->get<std::string>());
        }
    } catch (const std::exception &) {
    }
    return QStringLiteral("HTTP %1").arg(response.status);
}

// Unlike err, this lets a parse error reach the caller, since a 200 reply is expected to be JSON.
Json KestroveApi::decodeObject(const HttpResponse &response)
{
    Json j = Json::parse(decodeBody(response).toStdString());
    if (!j.is_object())
        throw TypeError(QStringLiteral("the reply is not a JSON object (got %1)").arg(jsonTypeName(j)));
    return j;
}

} // namespace kestrove
