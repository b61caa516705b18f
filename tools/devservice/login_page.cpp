#include "login_page.h"

#include "api_routes.h"
#include "dev_state.h"

#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QUrlQuery>
#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;
using Status = QHttpServerResponse::StatusCode;

namespace {

QHttpServerResponse htmlReply(const QByteArray &text, Status status)
{
    QHttpServerResponse r(QByteArrayLiteral("text/html; charset=utf-8"),
                          "<!doctype html><meta charset=\"utf-8\"><title>Kestrove dev sign-in</title><p>" + text
                              + "</p>",
                          status);
    addHeader(r, "Cache-Control", "no-store");
    return r;
}

QHttpServerResponse jsonError(Status status, const char *text)
{
    return jsonReply(QByteArray::fromStdString(Json{{"error", text}}.dump()), status);
}

} // namespace

void addLoginPageRoutes(QHttpServer &server, DevState &state, const QString &accountEmail)
{
    server.route(QStringLiteral("/app-login.html"), QHttpServerRequest::Method::Get,
                 [&state, accountEmail](const QHttpServerRequest &req) {
        // Only a loopback port of the viewer is a valid destination.
        const QString portText = req.query().queryItemValue(QStringLiteral("port"));
        bool ok = false;
        const uint port = portText.toUInt(&ok);
        if (!ok || port == 0 || port > 65535 || portText.size() > 5)
            return htmlReply(QByteArrayLiteral("Missing or bad port."), Status::BadRequest);
        const QString credential = DevState::randomHex(16);
        state.googleCredentials.insert(credential, accountEmail);
        QHttpServerResponse r = htmlReply(QByteArrayLiteral("Signing in\xe2\x80\xa6"), Status::Found);
        addHeader(r, "Location", "http://127.0.0.1:" + QByteArray::number(port) + "/?credential=" + credential.toLatin1());
        return r;
    });

    server.route(QStringLiteral("/api/google"), QHttpServerRequest::Method::Post,
                 [&state](const QHttpServerRequest &req) {
        Json body;
        try {
            body = Json::parse(req.body().toStdString());
        } catch (const std::exception &) {
        }
        if (!body.is_object())
            return jsonError(Status::BadRequest, "Malformed request");
        const auto it = body.find("credential");
        const QString credential = it != body.end() && it->is_string()
            ? QString::fromStdString(it->get<std::string>()) : QString();
        // One use per credential.
        const std::optional<QString> email = credential.isEmpty() ? std::nullopt
            : std::optional<QString>(state.googleCredentials.take(credential));
        if (!email || email->isEmpty())
            return jsonError(Status::Unauthorized, "Invalid or used Google credential");
        const QString cookie = state.newSession(*email);
        QHttpServerResponse r = jsonReply(
            QByteArray::fromStdString(Json{{"ok", true}, {"email", email->toStdString()}}.dump()), Status::Ok);
        addHeader(r, "Set-Cookie", "ks_session=" + cookie.toLatin1() + "; Path=/; HttpOnly; Secure; SameSite=Lax");
        return r;
    });
}
