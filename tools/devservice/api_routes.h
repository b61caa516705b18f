#pragma once

#include <QHttpServer>

class DevState;

// "/api/login", "/api/lookup" and "/api/connect-token".
void addApiRoutes(QHttpServer &server, DevState &state);

// A JSON reply with the given status.
QHttpServerResponse jsonReply(const QByteArray &compactJson, QHttpServerResponse::StatusCode status);

// Qt 6.8 replaced the response's addHeader with a QHttpHeaders list.
void addHeader(QHttpServerResponse &response, const QByteArray &name, const QByteArray &value);
