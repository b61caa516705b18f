/*
 * Checks KestroveApi against a local HTTPS server that records requests and plays back prepared
 * replies. A test queues the reply first, then makes the call and awaits it, and afterwards reads
 * the recorded requests or the session state held by the api object. The tests cover the exact
 * bytes sent, the choice of the session cookie among several headers, the text of errors, and
 * which state survives a failed sign-in. Failures arrive as exceptions, which failureOf() turns
 * into text for comparison.
 */
#include "core/errors.h"
#include "service/kestrove_api.h"
#include "service/settings.h"
#include "support/recording_https_server.h"
#include "support/await.h"
#include "support/test_env.h"

#include <QtTest>
#include <qcoro/qcorotask.h>

using namespace kestrove;
using namespace kestrove::test;
using Headers = QList<QPair<QByteArray, QByteArray>>;

namespace {

// Names no charset, so replies with this type also exercise the default decoding, which is UTF-8
// for JSON.
const QByteArray jsonType = "application/json";

QByteArray okLogin(const QByteArray &setCookie, const QByteArray &body = R"({"email":"ada@example.com"})")
{
    return RecordingHttpsServer::response(200, {{"Content-Type", jsonType}, {"Set-Cookie", setCookie}}, body);
}

// Takes over the task, awaits it and drops its result. Success gives a marker text instead of an
// empty string, so a call that unexpectedly succeeds shows up clearly in a failed comparison.
template <typename T>
QString failureOf(QCoro::Task<T> task)
{
    try {
        await(std::move(task));
    } catch (const std::exception &e) {
        return errorText(e);
    }
    return QStringLiteral("<no failure>");
}

} // namespace

// The server is shared through the member but replaced before each test, and the api objects are
// local to the tests, so no session carries over from one to the next.
class TestKestroveApi : public QObject {
    Q_OBJECT

    std::unique_ptr<RecordingHttpsServer> server;

    // Queues one reply and uses it up at once. It must not be called while other replies are
    // waiting, or the sign-in would be answered with the wrong one.
    void signIn(KestroveApi &api, const QByteArray &cookie)
    {
        server->enqueue(okLogin("ks_session=" + cookie + "; Path=/"));
        await(api.login(QStringLiteral("a"), QStringLiteral("b")));
    }

private slots:
    // Runs before every test and every data row, so requests starts out empty and no unused reply
    // is left over. The new server has a port of its own, so the settings must follow it each
    // time.
    void init()
    {
        server = std::make_unique<RecordingHttpsServer>();
        useLocalService(server->port(), 1);
    }

    void requestsGoOutExactly()
    {
        KestroveApi api;
        server->enqueue(okLogin("ks_session=abc123; Path=/; HttpOnly"));
        // The password has outer spaces, a letter outside ASCII and quotes. The body checked below
        // must keep the spaces, send the letter as two UTF-8 bytes and escape the quotes.
        await(api.login(QStringLiteral("ada@example.com"), QStringLiteral(" p\u00e4ss \"x\" ")));
        QCOMPARE(api.sessionCookie().value(), QStringLiteral("abc123"));
        QCOMPARE(api.accountEmail().value(), QStringLiteral("ada@example.com"));

        server->enqueue(RecordingHttpsServer::response(200, {{"Content-Type", jsonType}}, R"({"hostId":"h-1"})"));
        // The id is given the way people write it; the request must carry the digits alone,
        // "596465315".
        QCOMPARE(await(api.lookupHostId(QStringLiteral("596-465 315"))), QStringLiteral("h-1"));

        // The members are deliberately out of alphabetical order, z before a and b before a, and
        // include a null and a nested array. A JSON type that sorts its keys or drops nulls would
        // not give back the same bytes.
        const QByteArray token = R"({"viewerId":"v1","token":"t","plan":{"b":1,"a":[2]},"email":null,"z":1,"a":2})";
        server->enqueue(RecordingHttpsServer::response(200, {{"Content-Type", jsonType}}, token));
        const Json tokenData = await(api.connectToken(QStringLiteral("h-1")));
        QCOMPARE(QByteArray::fromStdString(tokenData.dump()), token); // whole, members in order

        server->enqueue(okLogin("ks_session=second"));
        await(api.loginWithGoogle(QStringLiteral("cred+/=")));

        // Each call was awaited before the next, so the index of a request is the order of the
        // calls.
        QCOMPARE(server->requests.size(), 4);
        const auto &login = server->requests[0];
        QCOMPARE(login.method, QByteArray("POST"));
        QCOMPARE(login.target, QByteArray("/api/login"));
        QVERIFY(login.headerNames().contains("content-type"));
        QCOMPARE(login.headerValues("content-type"), QList<QByteArray>{"application/json"});
        QVERIFY(login.headerValues("cookie").isEmpty());
        QCOMPARE(login.body, QByteArray("{\"email\":\"ada@example.com\",\"password\":\" p\xc3\xa4ss \\\"x\\\" \"}"));

        const auto &lookup = server->requests[1];
        QCOMPARE(lookup.target, QByteArray("/api/lookup"));
        QVERIFY(lookup.headerNames().contains("cookie"));
        QCOMPARE(lookup.headerValues("cookie"), QList<QByteArray>{"ks_session=abc123"});
        QCOMPARE(lookup.body, QByteArray(R"({"displayId":"596465315"})"));

        const auto &connect = server->requests[2];
        QCOMPARE(connect.target, QByteArray("/api/connect-token"));
        QCOMPARE(connect.headerValues("cookie"), QList<QByteArray>{"ks_session=abc123"});
        QCOMPARE(connect.body, QByteArray(R"({"hostId":"h-1"})"));

        const auto &google = server->requests[3];
        QCOMPARE(google.target, QByteArray("/api/google"));
        QVERIFY(google.headerValues("cookie").isEmpty()); // never on sign-in, even while one is held
        // The plus, slash and equals sign go into the JSON unchanged; this is a JSON body, not a
        // form that needs percent escapes.
        QCOMPARE(google.body, QByteArray(R"({"credential":"cred+/="})"));
        QCOMPARE(api.sessionCookie().value(), QStringLiteral("second"));
    }

    // Both calls work without a session: they are sent without a cookie header instead of failing
    // on the client's side.
    void noCookieBeforeSignIn()
    {
        KestroveApi api;
        server->enqueue(RecordingHttpsServer::response(200, {{"Content-Type", jsonType}}, R"({"hostId":"h"})"));
        await(api.lookupHostId(QStringLiteral("1")));
        // An empty object is enough for connectToken(), which hands the data on without asking for
        // certain members. lookupHostId() does need its hostId.
        server->enqueue(RecordingHttpsServer::response(200, {{"Content-Type", jsonType}}, "{}"));
        await(api.connectToken(QStringLiteral("h")));
        for (const auto &r : server->requests) {
            QCOMPARE(r.headerValues("cookie").size(), 0);
            QCOMPARE(r.headerValues("content-type"), QList<QByteArray>{"application/json"});
        }
    }

    void sessionCookie_data()
    {
        // Each list element is sent as a Set-Cookie header of its own, because a cookie must be
        // looked for header by header.
        QTest::addColumn<QList<QByteArray>>("setCookies");
        QTest::addColumn<QString>("expected"); // empty: no cookie found

        QTest::newRow("attributes dropped") << QList<QByteArray>{"ks_session=v1; Path=/; HttpOnly"} << "v1";
        QTest::newRow("among other cookies")
            << QList<QByteArray>{"a=1; Path=/", "ks_session=v2; Secure", "b=2"} << "v2";
        QTest::newRow("ends at the end of its own header")
            << QList<QByteArray>{"ks_session=v3", "other=x; Path=/"} << "v3";
        QTest::newRow("white space around a value removed")
            << QList<QByteArray>{"ks_session= v4   ", "z=1"} << "v4";
        // Headers joined with commas and split again would break at the comma in the date.
        QTest::newRow("a date with a comma in an earlier cookie")
            << QList<QByteArray>{"a=1; Expires=Wed, 21 Oct 2026 07:28:00 GMT", "ks_session=v5"} << "v5";
        // Only the semicolon ends a value, so the comma and the w after it stay in.
        QTest::newRow("a comma inside one header is part of the value")
            << QList<QByteArray>{"ks_session=v6,w; Path=/"} << "v6,w";
        // An empty value counts as not found and the search goes on, whereas of two filled ones
        // the first is taken.
        QTest::newRow("empty value, later match wins")
            << QList<QByteArray>{"ks_session=; Path=/", "ks_session=late"} << "late";
        QTest::newRow("first of two wins") << QList<QByteArray>{"ks_session=one", "ks_session=two"} << "one";
        // The name has to begin the header; finding it somewhere inside is not enough.
        QTest::newRow("another cookie's name ending in it") << QList<QByteArray>{"old_ks_session=v7"} << "";
        QTest::newRow("in another cookie's value") << QList<QByteArray>{"a=ks_session=v8"} << "";
        QTest::newRow("empty value only") << QList<QByteArray>{"ks_session=; Max-Age=0"} << "";
        QTest::newRow("case matters") << QList<QByteArray>{"KS_SESSION=v6"} << "";
        QTest::newRow("no set-cookie") << QList<QByteArray>{} << "";
    }

    void sessionCookie()
    {
        QFETCH(QList<QByteArray>, setCookies);
        QFETCH(QString, expected);
        KestroveApi api;
        // An earlier session makes both outcomes visible: a row without a usable cookie must leave
        // it in place, the others must replace it.
        signIn(api, "earlier");
        Headers headers{{"Content-Type", jsonType}};
        for (const auto &c : setCookies)
            headers.append({"Set-Cookie", c});
        // The body is good in every row, so when the cookie is missing the new address must be
        // dropped along with it. Cookie and address change together or not at all.
        server->enqueue(RecordingHttpsServer::response(200, headers, R"({"email":"new@example.com"})"));
        const QString failure = failureOf(api.login(QStringLiteral("a"), QStringLiteral("b")));
        if (expected.isEmpty()) {
            QCOMPARE(failure, QStringLiteral("signed in but no session cookie returned"));
            QCOMPARE(api.sessionCookie().value(), QStringLiteral("earlier"));
            QCOMPARE(api.accountEmail().value(), QStringLiteral("ada@example.com"));
        } else {
            QCOMPARE(failure, QStringLiteral("<no failure>"));
            QCOMPARE(api.sessionCookie().value(), expected);
            QCOMPARE(api.accountEmail().value(), QStringLiteral("new@example.com"));
        }
    }

    void failures_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QString>("expected");
        // The replies built here carry a session cookie, so an api that stored cookies from a
        // refused sign-in would be caught. An empty type leaves the Content-Type header out
        // altogether.
        auto r = [](int status, const QByteArray &type, const QByteArray &body) {
            Headers h{{"Set-Cookie", "ks_session=zzz"}};
            if (!type.isEmpty())
                h.append({"Content-Type", type});
            return RecordingHttpsServer::response(status, h, body);
        };
        // Only 200 counts as success; any other status fails, even with a body that would do for a
        // sign-in.
        QTest::newRow("201 with a valid body") << r(201, jsonType, R"({"email":"x"})") << "HTTP 201";
        QTest::newRow("201 with an error text") << r(201, jsonType, R"({"error":"made"})") << "made";
        QTest::newRow("401 text error") << r(401, jsonType, R"({"error":"Wrong password"})") << "Wrong password";
        // The error member is used only if it is text and not empty. Otherwise the message falls
        // back to the status, as in this and the next rows.
        QTest::newRow("401 numeric error") << r(401, jsonType, R"({"error":401})") << "HTTP 401";
        QTest::newRow("401 null error") << r(401, jsonType, R"({"error":null})") << "HTTP 401";
        QTest::newRow("401 empty error") << r(401, jsonType, R"({"error":""})") << "HTTP 401";
        QTest::newRow("201 empty error") << r(201, jsonType, R"({"error":""})") << "HTTP 201";
        QTest::newRow("401 not JSON") << r(401, "text/html", "<h1>nope</h1>") << "HTTP 401";
        QTest::newRow("401 JSON array") << r(401, jsonType, R"([{"error":"x"}])") << "HTTP 401";
        // Without a content type the body is read as Latin-1, where the single byte e9 is an
        // accented e. The expected text is the same letter built from its two UTF-8 bytes.
        QTest::newRow("500 no content type, latin-1")
            << r(500, "", "{\"error\":\"caf\xe9\"}") << QString::fromUtf8("caf\xc3\xa9");
        QTest::newRow("500 unknown charset read as latin-1")
            << r(500, "application/json; charset=x-klingon", "{\"error\":\"\xe0 bient\xf4t\"}")
            << QString::fromUtf8("\xc3\xa0 bient\xc3\xb4t");
        QTest::newRow("500 declared latin-1")
            << r(500, "application/json; charset=ISO-8859-1", "{\"error\":\"\xfc\"}") << QString::fromUtf8("\xc3\xbc");
        QTest::newRow("500 utf-8 by default")
            << r(500, jsonType, "{\"error\":\"\xc3\xbc\"}") << QString::fromUtf8("\xc3\xbc");
        QTest::newRow("500 quoted utf-8 charset")
            << r(500, "application/json;charset=\"UTF-8\"", "{\"error\":\"\xe2\x80\x94\"}") << QString::fromUtf8("\xe2\x80\x94");
        // A body that can't be decoded is given up as a whole: the message is the status, not text
        // with replacement characters.
        QTest::newRow("403 bytes invalid in utf-8") << r(403, jsonType, "{\"error\":\"\xff\xfe\"}") << "HTTP 403";
        QTest::newRow("403 bytes invalid in us-ascii")
            << r(403, "application/json; charset=us-ascii", "{\"error\":\"\xe9\"}") << "HTTP 403";
        QTest::newRow("302 not followed")
            << RecordingHttpsServer::response(302, {{"Location", "/api/elsewhere"}}, "") << "HTTP 302";
    }

    void failures()
    {
        QFETCH(QByteArray, raw);
        QFETCH(QString, expected);
        KestroveApi api;
        server->enqueue(raw);
        QCOMPARE(failureOf(api.login(QStringLiteral("a"), QStringLiteral("b"))), expected);
        QVERIFY(!api.sessionCookie());
        // The same reply goes to the other two calls, which must report it in the same words as
        // the sign-in.
        server->enqueue(raw);
        QCOMPARE(failureOf(api.lookupHostId(QStringLiteral("1"))), expected);
        server->enqueue(raw);
        QCOMPARE(failureOf(api.connectToken(QStringLiteral("h"))), expected);
        // One request for each call: no retry after an error, and no second request for the
        // redirect.
        QCOMPARE(server->requests.size(), 3);
    }

    void failedSignInKeepsTheEarlierSession_data()
    {
        QTest::addColumn<QByteArray>("body");
        // Only a fragment of the message; the test looks for it inside the full text.
        QTest::addColumn<QString>("failure");
        QTest::newRow("not JSON") << QByteArray("<html>") << "parse error";
        QTest::newRow("JSON but not an object") << QByteArray("[1,2]") << "not a JSON object";
        QTest::newRow("email a number") << QByteArray(R"({"email":7})") << "email";
        QTest::newRow("email an object") << QByteArray(R"({"email":{}})") << "email";
        QTest::newRow("bytes invalid in the charset") << QByteArray("{\"email\":\"\xff\"}") << "not valid";
    }

    // The reply is a 200 with a usable cookie, and only the body is bad. The body must therefore
    // be read and checked before the new cookie is stored, or the account would end up with a new
    // session and the old address.
    void failedSignInKeepsTheEarlierSession()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, failure);
        KestroveApi api;
        signIn(api, "first");
        server->enqueue(okLogin("ks_session=second", body));
        const QString got = failureOf(api.login(QStringLiteral("a"), QStringLiteral("b")));
        QVERIFY2(got.contains(failure), qPrintable(got));
        QCOMPARE(api.sessionCookie().value(), QStringLiteral("first"));
        QCOMPARE(api.accountEmail().value(), QStringLiteral("ada@example.com"));
    }

    // A reply without an address is still a valid sign-in. The old address must go, since it may
    // belong to a different account than the new session.
    void missingOrNullEmailDropsTheEarlierOne()
    {
        KestroveApi api;
        signIn(api, "first");
        server->enqueue(okLogin("ks_session=fifth", R"({"ok":true})"));
        await(api.login(QStringLiteral("a"), QStringLiteral("b")));
        QVERIFY(!api.accountEmail());
        QCOMPARE(api.sessionCookie().value(), QStringLiteral("fifth"));
        // The first half has already cleared the address. Signing in again brings one back, so
        // that the null case has something to drop.
        signIn(api, "sixth");
        server->enqueue(okLogin("ks_session=seventh", R"({"email":null})"));
        await(api.login(QStringLiteral("a"), QStringLiteral("b")));
        QVERIFY(!api.accountEmail());
    }

    void hostIdMustBeText_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("number") << QByteArray(R"({"hostId":42})");
        QTest::newRow("null") << QByteArray(R"({"hostId":null})");
        QTest::newRow("missing") << QByteArray(R"({"id":"h"})");
        QTest::newRow("not an object") << QByteArray(R"("h")");
    }

    void hostIdMustBeText()
    {
        QFETCH(QByteArray, body);
        KestroveApi api;
        server->enqueue(RecordingHttpsServer::response(200, {{"Content-Type", jsonType}}, body));
        const QString failure = failureOf(api.lookupHostId(QStringLiteral("596465315")));
        // The row whose body is a bare string fails as not being an object; the other three fail
        // over the member itself and name it.
        QVERIFY2(failure.contains(QStringLiteral("hostId")) || failure.contains(QStringLiteral("not a JSON object")),
                 qPrintable(failure));
    }

    void lastResponseWins()
    {
        KestroveApi api;
        // The first request is answered last.
        server->enqueue(CannedResponse{okLogin("ks_session=slow", R"({"email":"slow@example.com"})"), 300});
        server->enqueue(CannedResponse{okLogin("ks_session=fast", R"({"email":"fast@example.com"})"), 0});
        auto slow = api.login(QStringLiteral("a"), QStringLiteral("b"));
        // The second sign-in may start only once the server has the first request. Otherwise the
        // two could arrive in either order and swap their prepared replies.
        QTRY_COMPARE(server->requests.size(), 1);
        auto fast = api.login(QStringLiteral("c"), QStringLiteral("d"));
        await(std::move(fast));
        QCOMPARE(api.sessionCookie().value(), QStringLiteral("fast"));
        // The state follows the order in which replies arrive, not the order of the calls: the
        // older sign-in, answered after 300 ms, overwrites the newer one.
        await(std::move(slow));
        QCOMPARE(api.sessionCookie().value(), QStringLiteral("slow"));
        QCOMPARE(api.accountEmail().value(), QStringLiteral("slow@example.com"));
    }

    void transportErrorsPassThrough()
    {
        KestroveApi api;
        // Replaces the address set before the test; the next init() points it at a live server
        // again.
        useLocalService(1, 1); // nothing listens on port 1
        const QString failure = failureOf(api.login(QStringLiteral("a"), QStringLiteral("b")));
        // The network layer's own message must reach the caller. Only one word is compared,
        // without regard to case, so the exact wording doesn't matter.
        QVERIFY2(failure.contains(QStringLiteral("refused"), Qt::CaseInsensitive), qPrintable(failure));
    }
};

// The network code needs an event loop but no window system, so this test also runs where there is
// no display.
QTEST_GUILESS_MAIN(TestKestroveApi)
#include "test_kestrove_api.moc"
