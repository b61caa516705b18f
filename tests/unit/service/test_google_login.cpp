/*
 * Drives GoogleLoginFlow over real loopback sockets and checks what the browser sees and what the
 * caller gets. A test builds a BrowserPlayer as the launcher, calls start(), reads the listener's
 * port from the player and then talks to that port, mostly with RawClient. The flow's outcome
 * lands in a shared FlowRun, which tests poll while the event loop runs. Client status and body
 * show the answer sent to the browser; the FlowRun shows the credential or error handed to the
 * app. One test goes through a DevService and KestroveApi as well, and another runs the system
 * launcher against a small shell script.
 */
#include "core/errors.h"
#include "service/google_login.h"
#include "service/kestrove_api.h"
#include "support/await.h"
#include "support/browser_player.h"
#include "support/test_env.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <sys/socket.h>

using namespace kestrove;
using namespace kestrove::test;
using namespace std::chrono_literals;

namespace {

// The pages as the browser must receive them, byte for byte.
const QByteArray successPage = QStringLiteral(
    "<!doctype html><meta charset=\"utf-8\"><title>Kestrove</title><body style=\"font-family:system-ui;background:#0b0e14;"
    "color:#e6edf3;display:flex;align-items:center;justify-content:center;height:100vh;margin:0\"><div style=\"text-align:"
    "center\"><h2>Kestrove</h2><p>Signed in \u2014 you can close this tab and return to Kestrove.</p></div></body>").toUtf8();
// Pure ASCII, so the literal's bytes are already the expected ones. The success page holds a dash
// outside ASCII and has to be encoded as UTF-8 first.
const QByteArray failurePage =
    "<!doctype html><meta charset=\"utf-8\"><title>Kestrove</title><body style=\"font-family:system-ui;background:#0b0e14;"
    "color:#e6edf3;display:flex;align-items:center;justify-content:center;height:100vh;margin:0\"><div style=\"text-align:"
    "center\"><h2>Kestrove</h2><p>Sign-in failed. Please try again from the app.</p></div></body>";
const QByteArray htmlUtf8 = "text/html; charset=utf-8";

// Outcome of one run, shared by the coroutine that fills it and the test that watches it. After
// done turns true, either credential or error has been settled and neither changes again.
struct FlowRun {
    bool done = false;
    std::optional<QString> credential;
    QString error;
};

// The coroutine keeps its own reference to out, so the result outlives whichever side finishes
// first. The flow is a bare pointer and is used just once, to make the call; nothing here touches
// it after the wait, which lets a test destroy the flow while the run is pending.
QCoro::Task<> runFlow(GoogleLoginFlow *flow, std::shared_ptr<FlowRun> out)
{
    try {
        out->credential = co_await flow->obtainCredential();
    } catch (const std::exception &e) {
        out->error = errorText(e);
    }
    // Set last and on both paths, so a test that sees done can read credential and error without
    // another wait.
    out->done = true;
}

// A QCoro task starts running as soon as it is called, so the flow has already gone as far as its
// first real wait when this returns. The returned task is dropped on purpose: that detaches the
// coroutine and does not stop it.
std::shared_ptr<FlowRun> start(GoogleLoginFlow &flow)
{
    auto out = std::make_shared<FlowRun>();
    runFlow(&flow, out);
    return out;
}

// A bare TCP client that sends raw bytes and keeps everything it gets back.
class RawClient : public QObject {
public:
    // With `halfClose`, the client shuts its sending side once the request is out, as some
    // command-line clients do.
    RawClient(quint16 port, const QByteArray &request, bool halfClose = false)
    {
        // An empty request makes a client that connects and stays silent, which the idle-client
        // test needs.
        connect(&socket, &QTcpSocket::connected, this, [this, request] {
            connected = true;
            if (!request.isEmpty())
                socket.write(request);
        });
        if (halfClose) {
            // QTcpSocket can't close just one direction, so the descriptor is shut down directly.
            // That has to wait until Qt's write buffer is empty, or the part of the request still
            // in it could no longer be sent.
            connect(&socket, &QTcpSocket::bytesWritten, this, [this] {
                if (socket.bytesToWrite() == 0)
                    ::shutdown(int(socket.socketDescriptor()), SHUT_WR);
            });
        }
        connect(&socket, &QTcpSocket::readyRead, this, [this] { received += socket.readAll(); });
        connect(&socket, &QTcpSocket::disconnected, this, [this] { closed = true; });
        // A refused connection never emits disconnected, so closed must be set here too, or a test
        // waiting for it would run into its timeout. Bytes that arrived before a reset are
        // collected first.
        connect(&socket, &QTcpSocket::errorOccurred, this, [this] {
            received += socket.readAll();
            if (socket.state() == QAbstractSocket::UnconnectedState)
                closed = true;
        });
        socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    }
    // The prefix is nine bytes long, so the three after it are the code: "HTTP/1.1 400 ..." gives
    // 400. Zero means that no such reply arrived, for instance because the connection was cut off.
    int status() const
    {
        return received.startsWith("HTTP/1.1 ") ? received.mid(9, 3).toInt() : 0;
    }
    // Names match without regard to case and the first match wins. Splitting at the line feed
    // leaves a carriage return at the end of the line, which trimmed() removes along with the
    // space after the colon.
    QByteArray header(const QByteArray &name) const
    {
        for (const QByteArray &line : head().split('\n'))
            if (line.toLower().startsWith(name.toLower() + ':'))
                return line.mid(name.size() + 1).trimmed();
        return {};
    }
    // Head and body meet at the first blank line; its four bytes belong to neither.
    QByteArray head() const { return received.left(received.indexOf("\r\n\r\n")); }
    QByteArray body() const { return received.mid(received.indexOf("\r\n\r\n") + 4); }

    QTcpSocket socket;
    QByteArray received;
    // Never cleared again, so after the close it still tells whether the handshake had completed.
    bool connected = false;
    bool closed = false;
};

// The target goes in as it stands, without escaping, so a row can send broken escapes such as %zz.
QByteArray get(const QByteArray &target)
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n\r\n";
}

} // namespace

// Tests that run a flow build their own player and flow. Several end by checking that the port
// refuses connections, so a listener left open fails the test that left it.
class TestGoogleLogin : public QObject {
    Q_OBJECT

private slots:
    // Tests that look only at the listener need an address to open, not a service behind it. The
    // end-to-end test puts in the ports of its own DevService.
    void initTestCase() { useLocalService(1, 1); }

    // The whole way: the service's page, its redirect to the listener, the browser's icon
    // request on the side, and the credential exchanged for a session.
    void browserSignInEndToEnd()
    {
        DevService service;
        QVERIFY(service.ok());
        useLocalService(service.apiPort(), service.signalingPort());

        auto player = std::make_shared<BrowserPlayer>(BrowserPlayer::Browse);
        GoogleLoginFlow flow(player);
        auto run = start(flow);
        QTRY_VERIFY_WITH_TIMEOUT(run->done, 20000);
        QVERIFY2(run->credential, qPrintable(run->error));
        QVERIFY(!run->credential->isEmpty());

        const quint16 port = player->port();
        QVERIFY(port != 0);
        QCOMPARE(player->opened, QList<QUrl>{QUrl(service.baseUrl() + "/app-login.html?port=" + QString::number(port))});
        // The run can end as soon as the credential is in, while the player is still reading the
        // page sent in reply. Its results are complete only once the player is done as well.
        QTRY_VERIFY(player->done);
        QCOMPARE(player->fetched.size(), 3);
        const FetchResult &page = player->fetched[0];
        const FetchResult &icon = player->fetched[1];
        const FetchResult &callback = player->fetched[2];
        QCOMPARE(page.status, 302);
        // Compares the decoded credential with the raw redirect, which matches only while the
        // service issues credentials that need no percent escapes.
        QCOMPARE(page.location, "http://127.0.0.1:" + QByteArray::number(port) + "/?credential=" + run->credential->toLatin1());
        QCOMPARE(icon.url.path(), QStringLiteral("/favicon.ico"));
        // The icon request carries no credential: it gets the failure page, yet the run goes on to
        // accept the callback that follows.
        QCOMPARE(icon.status, 400);
        QCOMPARE(icon.contentType, htmlUtf8);
        QCOMPARE(icon.body, failurePage);
        QCOMPARE(callback.status, 200);
        QCOMPARE(callback.contentType, htmlUtf8);
        QCOMPARE(callback.body, successPage);
        QVERIFY(loopbackPortRefuses(port));

        KestroveApi api;
        await(api.loginWithGoogle(*run->credential));
        QVERIFY(api.sessionCookie());
        QCOMPARE(api.accountEmail(), std::optional<QString>(DevService::demoEmail));
        // The credential is good once.
        try {
            await(api.loginWithGoogle(*run->credential));
            QFAIL("a used credential signed in again");
        } catch (const TextError &e) {
            QCOMPARE(e.text(), QStringLiteral("Invalid or used Google credential"));
        }
    }

    void requests_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status"); // -1: 400, or cut off after the capped read
        QTest::addColumn<QString>("credential");

        QTest::newRow("root path") << get("/?credential=abc") << 200 << "abc";
        // Both %20 and + become spaces, while %2B and %26 become a literal + and &, which gives "a
        // b c+&". The query has to be split at & before decoding, or the escaped & would cut the
        // value short. The bare y does no harm.
        QTest::newRow("any path, other parameters, form decoding")
            << get("/done/page?x=1&credential=a%20b+c%2B%26&y") << 200 << "a b c+&";
        QTest::newRow("last occurrence counts") << get("/?credential=first&credential=last") << 200 << "last";
        // The three valid escapes form one UTF-8 character; %zz is no escape and stays in the
        // value as written.
        QTest::newRow("UTF-8 escapes") << get("/?credential=%E2%9C%93%zz") << 200 << QString::fromUtf8("\u2713%zz");
        // %65 is the letter e, so names are decoded before they are compared.
        QTest::newRow("escaped name") << get("/?cred%65ntial=x") << 200 << "x";
        QTest::newRow("POST with a body") << QByteArray("POST /cb?credential=p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello")
                                          << 200 << "p";
        QTest::newRow("absolute-form target") << get("http://127.0.0.1/?credential=abs") << 200 << "abs";
        QTest::newRow("bare LF line ends") << QByteArray("GET /?credential=lf HTTP/1.0\n\n") << 200 << "lf";

        // From here on the requests must be refused, and the run must outlive them.
        QTest::newRow("site icon") << get("/favicon.ico") << 400 << "";
        QTest::newRow("no query") << get("/") << 400 << "";
        QTest::newRow("name without =") << get("/?credential") << 400 << "";
        QTest::newRow("empty value") << get("/?credential=") << 400 << "";
        // The last occurrence decides even when it is empty; there is no falling back to the
        // earlier x.
        QTest::newRow("last occurrence empty") << get("/?credential=x&credential=") << 400 << "";
        QTest::newRow("other name") << get("/?Credential=x&credentials=y") << 400 << "";
        QTest::newRow("malformed request line") << QByteArray("GARBAGE\r\n\r\n") << 400 << "";
        // A credential is there, but a request line without a version is not accepted as HTTP.
        QTest::newRow("no HTTP version") << QByteArray("GET /?credential=x\r\n\r\n") << 400 << "";
        // The length is given because the data begins with a zero byte, where a plain literal
        // would end: 4 binary bytes, 24 of text and 4 of line ends make 32.
        QTest::newRow("binary") << QByteArray("\x00\x01\xff\xfe /?credential=x HTTP/1.1\r\n\r\n", 32) << 400 << "";
        // Closing a socket that still has unread input makes TCP send a reset, which can destroy a
        // reply already on its way. So the client may see the 400 or nothing at all, and -1 allows
        // both.
        QTest::newRow("oversized head")
            << "GET /?credential=big HTTP/1.1\r\nX-Filler: " + QByteArray(200 * 1024, 'a') + "\r\n\r\n" << -1 << "";
        QTest::newRow("oversized body")
            << "POST /upload HTTP/1.1\r\nContent-Length: 8000000\r\n\r\n" + QByteArray(8000000, 'b') << -1 << "";
    }

    // Each request alone; after a refused one the flow still takes the good one that follows.
    void requests()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        QFETCH(QString, credential);

        auto player = std::make_shared<BrowserPlayer>(BrowserPlayer::OpenOnly);
        GoogleLoginFlow flow(player);
        auto run = start(flow);
        // Needs no wait: start() has already run the flow up to the launcher, which was handed the
        // port in the URL.
        const quint16 port = player->port();
        QVERIFY(port != 0);

        RawClient client(port, request);
        QTRY_VERIFY_WITH_TIMEOUT(client.closed, 20000);
        if (status == 200) {
            QCOMPARE(client.status(), 200);
            QCOMPARE(client.header("Content-Type"), htmlUtf8);
            QCOMPARE(client.body(), successPage);
            QTRY_VERIFY(run->done);
            QCOMPARE(run->credential, std::optional<QString>(credential));
        } else {
            // A row marked -1 may end without a reply, but if one did arrive it must be the
            // complete failure page.
            if (status == 400 || client.status() != 0) {
                QCOMPARE(client.status(), 400);
                QCOMPARE(client.header("Content-Type"), htmlUtf8);
                QCOMPARE(client.body(), failurePage);
            }
            // Gives a run that wrongly took the refused request time to finish, so that the next
            // check would catch it.
            QTest::qWait(20);
            QVERIFY(!run->done);
            RawClient good(port, get("/?credential=good"));
            QTRY_VERIFY(run->done);
            QCOMPARE(run->credential, std::optional<QString>(QStringLiteral("good")));
            QTRY_VERIFY(good.closed);
            QCOMPARE(good.status(), 200);
        }
        QVERIFY(loopbackPortRefuses(port));
    }

    // The server sees the end of input right behind the request. It must not take that for a
    // client that has left, since the other direction is still open for the page.
    void clientThatHalfClosesGetsItsPage()
    {
        auto player = std::make_shared<BrowserPlayer>(BrowserPlayer::OpenOnly);
        GoogleLoginFlow flow(player);
        auto run = start(flow);
        RawClient client(player->port(), get("/?credential=half"), true);
        QTRY_VERIFY(client.closed);
        QCOMPARE(client.status(), 200);
        QCOMPARE(client.body(), successPage);
        QTRY_VERIFY(run->done);
        QCOMPARE(run->credential, std::optional<QString>(QStringLiteral("half")));
    }

    // Both requests wait in the backlog while the browser opens, so both are answered before
    // the run ends; the first one's credential is the one handed on.
    void secondCredentialKeepsTheFirst()
    {
        auto player = std::make_shared<BrowserPlayer>(BrowserPlayer::OpenOnly);
        // Keeps the launcher's answer pending for 300 ms, the time in which both requests have to
        // be sent.
        player->answerDelayMs = 300;
        GoogleLoginFlow flow(player);
        auto run = start(flow);
        QVERIFY(!player->opened.isEmpty());
        const quint16 port = player->port();
        RawClient first(port, get("/?credential=first"));
        // The first client must be connected with its bytes out before the second one starts; that
        // fixes their order in the backlog, and so which credential comes first.
        QTRY_VERIFY(first.connected && first.socket.bytesToWrite() == 0);
        RawClient second(port, get("/other?credential=second"));
        QTRY_VERIFY(second.connected && second.socket.bytesToWrite() == 0);
        // Proves that both requests went out before the run ended. Without it a slow machine could
        // pass the test without having tested the overlap.
        QVERIFY(!run->done);

        QTRY_VERIFY(run->done);
        QCOMPARE(run->credential, std::optional<QString>(QStringLiteral("first")));
        QTRY_VERIFY(first.closed && second.closed);
        QCOMPARE(first.status(), 200);
        QCOMPARE(second.status(), 200);
        QCOMPARE(second.body(), successPage);
        QVERIFY(loopbackPortRefuses(port));
    }

    // Clients that connect and say nothing, or never finish their head, more of them than the
    // listener keeps: the browser's request still gets through, and the run closes them all.
    void idleAndSlowClientsDoNotBlock()
    {
        auto player = std::make_shared<BrowserPlayer>(BrowserPlayer::OpenOnly);
        GoogleLoginFlow flow(player);
        auto run = start(flow);
        const quint16 port = player->port();

        std::vector<std::unique_ptr<RawClient>> idle;
        // Every tenth client, 15 of the 150, sends the start of a request line and then stops; the
        // other 135 send nothing. The unfinished line already contains a credential, which must
        // not count until the head is complete.
        for (int i = 0; i < 150; ++i)
            idle.push_back(std::make_unique<RawClient>(port, i % 10 ? QByteArray() : QByteArray("GET /?credential=slow")));
        // A client may have been dropped already to make room, so closed counts as settled too.
        QTRY_VERIFY(std::all_of(idle.begin(), idle.end(), [](const auto &c) { return c->connected || c->closed; }));
        QTest::qWait(100);
        QVERIFY(!run->done);

        RawClient good(port, get("/?credential=good"));
        QTRY_VERIFY_WITH_TIMEOUT(run->done, 5000);
        QCOMPARE(run->credential, std::optional<QString>(QStringLiteral("good")));
        QTRY_VERIFY(good.closed);
        QCOMPARE(good.status(), 200);
        // A handshake the kernel completed while the backlog was full never reached the
        // listener; a byte sent on it now draws a reset like the rest.
        for (auto &c : idle)
            if (!c->closed)
                c->socket.write("x");
        QTRY_VERIFY(std::all_of(idle.begin(), idle.end(), [](const auto &c) { return c->closed; }));
        // The dropped clients get no page, not even a failure page.
        QVERIFY(std::all_of(idle.begin(), idle.end(), [](const auto &c) { return c->received.isEmpty(); }));
        QVERIFY(loopbackPortRefuses(port));
    }

    void launcherDoesNotOpen_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("error");
        QTest::newRow("no browser") << int(BrowserPlayer::Refuse) << "could not open the browser for sign-in";
        QTest::newRow("launcher fails") << int(BrowserPlayer::Fail) << "no desktop session to open a browser in";
    }

    void launcherDoesNotOpen()
    {
        QFETCH(int, mode);
        QFETCH(QString, error);
        auto player = std::make_shared<BrowserPlayer>(BrowserPlayer::Mode(mode));
        GoogleLoginFlow flow(player);
        auto run = start(flow);
        // This works without a turn of the event loop because the coroutine runs to its end inside
        // start().
        QVERIFY(run->done); // at once: nothing was waited for
        QVERIFY(!run->credential);
        QCOMPARE(run->error, error);
        // The listener is up before the launcher is called, since the URL has to name its port. A
        // failed opening must therefore close it again.
        QVERIFY(player->port() != 0);
        QVERIFY(loopbackPortRefuses(player->port()));
    }

    // Cancel ends a waiting run at once, listener closed, and also one whose browser is still
    // being opened.
    void cancelEndsTheRunAtOnce_data()
    {
        QTest::addColumn<int>("answerDelayMs");
        QTest::newRow("waiting for the browser's answer") << 0;
        QTest::newRow("while the browser opens") << 300;
    }

    void cancelEndsTheRunAtOnce()
    {
        QFETCH(int, answerDelayMs);
        auto player = std::make_shared<BrowserPlayer>(BrowserPlayer::OpenOnly);
        player->answerDelayMs = answerDelayMs;
        // The limit is far beyond the 2 seconds allowed below, so running out of time can't pass
        // for a cancel.
        GoogleLoginFlow flow(player, 60s);
        auto run = start(flow);
        // With no delay, the test waits until the browser has been asked to open. With 300 ms it
        // goes straight on, so the cancel falls into the opening itself.
        if (answerDelayMs == 0)
            QTRY_VERIFY(player->opened.size() == 1);
        QVERIFY(!run->done);
        flow.cancel();
        QTRY_VERIFY_WITH_TIMEOUT(run->done, 2000);
        QVERIFY(!run->credential);
        QCOMPARE(run->error, QStringLiteral("browser sign-in cancelled"));
        QVERIFY(loopbackPortRefuses(player->port()));
    }

    // The desktop's launcher: a browser command that fails is known at once, not after the
    // time limit.
    void systemLauncher_data()
    {
        QTest::addColumn<QString>("script"); // empty: no such program
        QTest::addColumn<bool>("opened");
        // In the script $0 is the program's own path and $1 the URL, so the URL lands in a file
        // named browser.url beside the script, where the test reads it back.
        QTest::newRow("browser takes the URL") << "echo \"$1\" > \"$0.url\"; exit 0" << true;
        QTest::newRow("no browser found") << "echo 'no browser' >&2; exit 3" << false;
        QTest::newRow("no such program") << "" << false;
    }

    void systemLauncher()
    {
        QFETCH(QString, script);
        QFETCH(bool, opened);
        QTemporaryDir dir;
        const QString program = dir.filePath(QStringLiteral("browser"));
        if (!script.isEmpty()) {
            QFile f(program);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("#!/bin/sh\n" + script.toUtf8() + "\n");
            // Closed before the launcher runs it: the text has to be on disk, and Linux refuses to
            // execute a file that is still open for writing.
            f.close();
            f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        qputenv("DEFAULT_BROWSER", program.toLocal8Bit());
        const QUrl url(QStringLiteral("https://127.0.0.1:1/app-login.html?port=5"));
        QElapsedTimer clock;
        clock.start();
        const bool result = await(BrowserLauncher::system()->openUrl(url), 10000);
        // Unset before the checks, because a failing check returns from the test at once and would
        // leave the variable set for later ones.
        qunsetenv("DEFAULT_BROWSER");
        QCOMPARE(result, opened);
        QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
        if (opened) {
            QFile f(program + QStringLiteral(".url"));
            QVERIFY(f.open(QIODevice::ReadOnly));
            // The trim takes off the line end that echo adds.
            QCOMPARE(f.readAll().trimmed(), url.toEncoded());
        }
    }

    // The limit starts once the browser has opened, and the port is closed when it runs out.
    void timeLimitCountsFromTheOpenBrowser()
    {
        auto player = std::make_shared<BrowserPlayer>(BrowserPlayer::OpenOnly);
        player->answerDelayMs = 600;
        GoogleLoginFlow flow(player, 400ms);
        QElapsedTimer clock;
        clock.start();
        auto run = start(flow);
        QTRY_VERIFY_WITH_TIMEOUT(run->done, 5000);
        // 600 ms of opening plus the 400 ms limit make 1000 ms; 950 leaves some room for timer
        // inaccuracy. A limit counted from the start would end the run well before that.
        QVERIFY2(clock.elapsed() >= 950, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(!run->credential);
        QCOMPARE(run->error, GoogleLoginFlow::timeoutText());
        // The text names a fixed 3 minutes even though this run was given 400 ms; it does not
        // follow the limit passed in.
        QVERIFY(run->error.contains(QStringLiteral("3 minutes")));
        QVERIFY(loopbackPortRefuses(player->port()));
    }

    // The run keeps what it needs: the flow object may go before the browser comes back.
    void flowObjectMayGoFirst()
    {
        auto player = std::make_shared<BrowserPlayer>(BrowserPlayer::OpenOnly);
        auto flow = std::make_unique<GoogleLoginFlow>(player);
        auto run = start(*flow);
        // The run is suspended inside obtainCredential() at this point, so whatever it uses from
        // here on must belong to the coroutine and not to the flow object.
        flow.reset();
        RawClient good(player->port(), get("/?credential=late"));
        QTRY_VERIFY(run->done);
        QCOMPARE(run->credential, std::optional<QString>(QStringLiteral("late")));
    }
};

QTEST_MAIN(TestGoogleLogin)
#include "test_google_login.moc"
