#include "net/http_request.h"

#include "core/errors.h"
#include "core/trusted_roots.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScopeGuard>
#include <QStringDecoder>
#include <QStringList>
#include <QTimer>
#include <memory>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcoronetworkreply.h>

namespace kestrove {

namespace {
std::chrono::milliseconds deadline{15000};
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

} // namespace kestrove
