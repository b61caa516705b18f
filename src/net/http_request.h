#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QUrl>
#include <chrono>
#include <qcoro/qcorotask.h>

namespace kestrove {

// One HTTP response.
struct HttpResponse {
    int status = 0;
    QMap<QString, QString> headers; // lower-case names; repeated headers joined by ","
    QList<QByteArray> setCookies;   // each Set-Cookie header as sent, in order
    QByteArray body;
};

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// How long one request may take before it fails (15 s); tests shorten it.
void setTransferDeadline(std::chrono::milliseconds limit);
std::chrono::milliseconds transferDeadline();

// POSTs `body` over a fresh connection; no cookie jar, no redirects followed.
// Throws PlatformError for transport failures (no connection, TLS, name resolution).
QCoro::Task<HttpResponse> httpPost(QUrl url, HeaderList headers, QByteArray body);

// Reads the body by the charset of its content type; throws on bytes invalid in it.
QString decodeBody(const HttpResponse &response);

} // namespace kestrove
