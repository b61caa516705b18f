#pragma once

#include <QHttpServer>
#include <QString>

class DevState;

// "/app-login.html?port=N" stands in for the identity provider's page: it issues a one-time
// credential for `accountEmail` and sends the browser to http://127.0.0.1:N/?credential=….
// "/api/google" {"credential"} takes such a credential once and signs its account in.
void addLoginPageRoutes(QHttpServer &server, DevState &state, const QString &accountEmail);
