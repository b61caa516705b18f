#include "api_routes.h"

#include "dev_state.h"

#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;
using Status = QHttpServerResponse::StatusCode;

QHttpServerResponse jsonReply(const QByteArray &compactJson, Status status)
{
    return QHttpServerResponse(QByteArrayLiteral("application/json"), compactJson, status);
}

namespace {

QHttpServerResponse error(Status status, const char *text)
{
    return jsonReply(QByteArray::fromStdString(Json{{"error", text}}.dump()), status);
}

std::optional<Json> bodyObject(const QHttpServerRequest &req)
{
    try {
        Json j = Json::parse(req.body().toStdString());
        if (j.is_object())
            return j;
    } catch (const std::exception &) {
    }
    return std::nullopt;
}

QString text(const Json &obj, const char *key)
{
    const auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

QString cookieHeader(const QHttpServerRequest &req)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    return QString::fromUtf8(req.headers().value(QHttpHeaders::WellKnownHeader::Cookie));
#else
    for (const auto &[name, value] : req.headers())
        if (name.compare("cookie", Qt::CaseInsensitive) == 0)
            return QString::fromUtf8(value);
    return {};
#endif
}

} // namespace

void addHeader(QHttpServerResponse &response, const QByteArray &name, const QByteArray &value)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    QHttpHeaders headers = response.headers();
    headers.append(name, value);
    response.setHeaders(std::move(headers));
#else
    response.addHeader(name, value);
#endif
}

void addApiRoutes(QHttpServer &server, DevState &state)
{
    server.route(QStringLiteral("/api/login"), QHttpServerRequest::Method::Post,
                 [&state](const QHttpServerRequest &req) {
        const auto body = bodyObject(req);
        if (!body)
            return error(Status::BadRequest, "Malformed request");
        const QString email = text(*body, "email");
        const auto it = state.accounts.find(email.toLower());
        if (it == state.accounts.end() || it->password != text(*body, "password"))
            return error(Status::Unauthorized, "Invalid email or password");
        const QString cookie = state.newSession(it->email);
        QHttpServerResponse r = jsonReply(
            QByteArray::fromStdString(Json{{"ok", true}, {"email", it->email.toStdString()}}.dump()), Status::Ok);
        addHeader(r, "Set-Cookie", "ks_session=" + cookie.toLatin1() + "; Path=/; HttpOnly; Secure; SameSite=Lax");
        return r;
    });

    server.route(QStringLiteral("/api/lookup"), QHttpServerRequest::Method::Post,
                 [&state](const QHttpServerRequest &req) {
        if (!state.emailForCookieHeader(cookieHeader(req)))
            return error(Status::Unauthorized, "Not signed in");
        const auto body = bodyObject(req);
        if (!body)
            return error(Status::BadRequest, "Malformed request");
        const auto it = state.devices.find(text(*body, "displayId"));
        if (it == state.devices.end())
            return error(Status::NotFound, "No machine with this Device ID");
        return jsonReply(QByteArray::fromStdString(Json{{"hostId", it->hostId.toStdString()}}.dump()), Status::Ok);
    });

    server.route(QStringLiteral("/api/connect-token"), QHttpServerRequest::Method::Post,
                 [&state](const QHttpServerRequest &req) {
        const auto email = state.emailForCookieHeader(cookieHeader(req));
        if (!email)
            return error(Status::Unauthorized, "Not signed in");
        const auto body = bodyObject(req);
        if (!body)
            return error(Status::BadRequest, "Malformed request");
        const QString hostId = text(*body, "hostId");
        if (!state.deviceByHostId(hostId))
            return error(Status::NotFound, "Unknown host");
        const QString token = DevState::randomHex(16);
        const QString viewerId = QStringLiteral("v-") + DevState::randomHex(6);
        state.tokens.insert(token, IssuedToken{viewerId, hostId, *email, false});
        Json reply = {{"viewerId", viewerId.toStdString()},
                      {"token", token.toStdString()},
                      {"plan", "dev"},
                      {"userKey", DevState::randomHex(8).toStdString()},
                      {"email", email->toStdString()},
                      {"location", "Local dev service"}};
        return jsonReply(QByteArray::fromStdString(reply.dump()), Status::Ok);
    });
}
