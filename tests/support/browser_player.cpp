/*
 * Stands in for a browser during sign-in. openUrl records the URL, waits if a delay is set and
 * answers by mode; in Browse mode it also queues browse, which loads the page and, on a redirect,
 * asks the target for its icon and then for the redirect itself. Results collect in fetched, and
 * done marks the end in every mode.
 */
#include "browser_player.h"

#include "core/errors.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>
#include <memory>
#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcorotimer.h>

namespace kestrove::test {

QCoro::Task<FetchResult> fetch(QUrl url)
{
    QNetworkAccessManager nam;
    nam.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    // Declared after the manager so that it is destroyed first; the manager is the reply's parent
    // and would otherwise delete it too.
    std::unique_ptr<QNetworkReply> reply(nam.get(QNetworkRequest(url)));
    co_await reply.get();
    FetchResult r;
    r.url = url;
    // Without an HTTP answer the attribute is an invalid variant, and toInt() gives 0.
    r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    r.contentType = reply->rawHeader("Content-Type");
    r.location = reply->rawHeader("Location");
    r.body = reply->readAll();
    co_return r;
}

QCoro::Task<bool> BrowserPlayer::openUrl(QUrl url)
{
    opened.append(url);
    if (answerDelayMs > 0) {
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(answerDelayMs);
        co_await timer;
    }
    switch (mode) {
    case Refuse:
        done = true;
        co_return false;
    case Fail:
        done = true;
        throw PlatformError(QStringLiteral("no desktop session to open a browser in"));
    case OpenOnly:
        done = true;
        co_return true;
    case Browse:
        break;
    }
    // A browser loads the page after the launcher has returned.
    QTimer::singleShot(0, this, [this, url] { browse(url); });
    co_return true;
}

QCoro::Task<> BrowserPlayer::browse(QUrl url)
{
    const FetchResult page = co_await fetch(url);
    fetched.append(page);
    // Integer division picks out the redirects: 302 / 100 is 3, 200 / 100 is 2.
    if (page.status / 100 == 3 && !page.location.isEmpty()) {
        // Resolving against the page's URL also handles a relative Location.
        const QUrl callback = url.resolved(QUrl::fromEncoded(page.location));
        fetched.append(co_await fetch(callback.resolved(QUrl(QStringLiteral("/favicon.ico")))));
        fetched.append(co_await fetch(callback));
    }
    done = true;
}

quint16 BrowserPlayer::port() const
{
    if (opened.isEmpty())
        return 0;
    // A missing, non-numeric or too large value (above 65535) also gives 0.
    return QUrlQuery(opened.last()).queryItemValue(QStringLiteral("port")).toUShort();
}

bool loopbackPortRefuses(quint16 port)
{
    QTcpSocket socket;
    QEventLoop loop;
    QObject::connect(&socket, &QTcpSocket::connected, &loop, &QEventLoop::quit);
    QObject::connect(&socket, &QTcpSocket::errorOccurred, &loop, &QEventLoop::quit);
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    loop.exec();
    // A timeout or any other socket error gives false; only an explicit refusal counts.
    return socket.state() != QAbstractSocket::ConnectedState
        && socket.error() == QAbstractSocket::ConnectionRefusedError;
}

} // namespace kestrove::test
