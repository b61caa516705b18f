#pragma once

#include <QHttpServer>

class DevState;

// "/api/login", "/api/lookup" and "/api/connect-token".
void addApiRoutes(QHttpServer &server, DevState &state);

// A JSON reply with the given status.
QHttpServerResponse jsonReply(const QByteArray &compactJson, QHttpServerResponse::StatusCode status);
