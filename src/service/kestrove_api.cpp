#include "kestrove_api.h"

#include "core/errors.h"
#include "core/logging.h"
#include "core/trusted_roots.h"
#include "settings.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStringDecoder>
#include <QTimer>
#include <memory>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcoronetworkreply.h>

namespace kestrove {

namespace {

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

std::chrono::milliseconds deadline{15000};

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

void setTransferDeadline(std::chrono::milliseconds limit) { deadline = limit; }

std::chrono::milliseconds transferDeadline() { return deadline; }

QCoro::Task<HttpResponse> httpPost(QUrl url, HeaderList headers, QByteArray body)
{
    co_await trustedRootsReady();
    // A manager per request: no connection, cookie or cache is shared between requests. It and
    // its reply go later, not here: this may run inside the reply's own signal (an abort).
    auto *manager = new QNetworkAccessManager(QCoreApplication::instance());
    const auto release = qScopeGuard([manager] { manager->deleteLater(); });
    QNetworkAccessManager &nam = *manager;
    nam.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    for (const auto &[name, value] : headers)
        request.setRawHeader(name, value);
    QNetworkReply *reply = nam.post(request, body);
    // One bound for the whole request, connection included: a service that accepts and never
    // answers must not hold the screen for good.
    const std::chrono::milliseconds limit = deadline;
    // Shared with the timer: the reply, its context, may outlive this frame by an event-loop pass.
    const auto timedOut = std::make_shared<bool>(false);
    QTimer::singleShot(limit, reply, [reply, timedOut] {
        *timedOut = true;
        reply->abort();
    });
    co_await reply;

    if (*timedOut)
        throw PlatformError(QStringLiteral("the service did not answer within %1 s").arg(limit.count() / 1000.0));
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        throw PlatformError(reply->errorString());

    HttpResponse response;
    response.status = status.toInt();
    for (const auto &[rawName, rawValue] : reply->rawHeaderPairs()) {
        const QString name = QString::fromLatin1(rawName).toLower();
        if (name == u"set-cookie")
            response.setCookies += rawValue.split('\n');
        // Qt joins repeated Set-Cookie values with "\n"; read them as one comma-joined text.
        QStringList values = QString::fromLatin1(rawValue).split(u'\n');
        for (auto &v : values) {
            while (!v.isEmpty() && v.back().isSpace())
                v.chop(1);
        }
        const QString joined = values.join(u',');
        auto it = response.headers.find(name);
        if (it == response.headers.end())
            response.headers.insert(name, joined);
        else
            it.value() += u',' + joined;
    }
    response.body = reply->readAll();
    co_return response;
}

QString decodeBody(const HttpResponse &response)
{
    const QString contentType = response.headers.value(QStringLiteral("content-type"));
    const QStringList parts = contentType.split(u';');
    const QString mime = parts.value(0).trimmed().toLower();
    std::optional<QString> charset;
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QString p = parts[i].trimmed();
        const qsizetype eq = p.indexOf(u'=');
        if (eq > 0 && p.left(eq).trimmed().compare(u"charset", Qt::CaseInsensitive) == 0) {
            QString v = p.mid(eq + 1).trimmed();
            if (v.size() >= 2 && v.startsWith(u'"') && v.endsWith(u'"'))
                v = v.mid(1, v.size() - 2);
            charset = v.toLower();
        }
    }

    const QByteArray &bytes = response.body;
    if (!charset) {
        if (mime == u"application/json")
            charset = QStringLiteral("utf-8");
        else
            return QString::fromLatin1(bytes);
    }
    if (*charset == u"us-ascii" || *charset == u"ascii") {
        for (char c : bytes)
            if (static_cast<unsigned char>(c) > 0x7f)
                throw PlatformError(QStringLiteral("response body is not valid us-ascii"));
        return QString::fromLatin1(bytes);
    }
    if (*charset == u"latin1" || *charset == u"latin-1" || *charset == u"iso-8859-1" || *charset == u"l1")
        return QString::fromLatin1(bytes);
    const auto encoding = QStringConverter::encodingForName(charset->toLatin1().constData());
    if (!encoding || *encoding == QStringConverter::System)
        return QString::fromLatin1(bytes); // a charset we do not know
    QStringDecoder decoder(*encoding, QStringConverter::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        throw PlatformError(QStringLiteral("response body is not valid %1").arg(*charset));
    return text;
}

KestroveApi::KestroveApi(QObject *parent) : QObject(parent) {}

HeaderList KestroveApi::headers() const
{
    HeaderList h = signInHeaders();
    if (m_sessionCookie)
        h.append({QByteArrayLiteral("cookie"), "ks_session=" + m_sessionCookie->toUtf8()});
    return h;
}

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
    co_return decodeObject(response);
}

void KestroveApi::consumeSession(const HttpResponse &response)
{
    if (response.status != 200)
        throw TextError(err(response));
    // One cookie per Set-Cookie header, as a browser reads them: a comma does not end a value.
    std::optional<QString> cookie;
    for (const QNetworkCookie &c : QNetworkCookie::parseCookies(response.setCookies.join('\n'))) {
        if (c.name() == "ks_session" && !c.value().isEmpty()) {
            cookie = QString::fromLatin1(c.value());
            break;
        }
    }
    if (!cookie)
        throw TextError(QStringLiteral("signed in but no session cookie returned"));

    // Nothing is adopted from a sign-in that fails.
    const Json obj = decodeObject(response);
    const auto it = obj.find("email");
    std::optional<QString> email;
    if (it != obj.end() && it->is_string())
        email = QString::fromStdString(it->get<std::string>());
    else if (it != obj.end() && !it->is_null())
        throw TypeError(QStringLiteral("\"email\" is neither a text nor null (got %1)").arg(jsonTypeName(*it)));
    m_sessionCookie = std::move(cookie);
    m_accountEmail = std::move(email);
    emit sessionChanged();
}

QString KestroveApi::err(const HttpResponse &response)
{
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

Json KestroveApi::decodeObject(const HttpResponse &response)
{
    Json j = Json::parse(decodeBody(response).toStdString());
    if (!j.is_object())
        throw TypeError(QStringLiteral("the reply is not a JSON object (got %1)").arg(jsonTypeName(j)));
    return j;
}

} // namespace kestrove
