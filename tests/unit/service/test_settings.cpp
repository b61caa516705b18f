/*
 * Checks what a settings file turns into: the values it holds, or the built-in ones together with
 * a fault text when something in it is wrong. Most tests write JSON into a temporary directory,
 * load it with Settings::fromFile and then look at both the settings and the fault. An empty fault
 * means that the file was accepted or absent; otherwise the text must name the file and the
 * trouble in one line. CA files are also passed straight to the functions that trust them, up to
 * an HTTPS request to a local server.
 */
#include "service/kestrove_api.h"
#include "service/settings.h"
#include "support/await.h"
#include "support/recording_https_server.h"
#include "support/test_env.h"

#include "core/trusted_roots.h"

#include <QtTest>
#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

using namespace kestrove;

// The tests share one temporary directory and one settings.json in it, so a test that loads that
// file must write its own content first.
class TestSettings : public QObject {
    Q_OBJECT

    QTemporaryDir dir;

    // Truncate removes what an earlier, longer content left behind. The file is closed when f goes
    // out of scope, so the data is on disk before the caller loads the returned path.
    QString write(const QByteArray &content)
    {
        const QString path = dir.filePath(QStringLiteral("settings.json"));
        QFile f(path);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(content);
        return path;
    }

private slots:
    void defaults()
    {
        // Only scheme, port and form are compared, not host names, so another host of the same
        // kind passes.
        const Settings s = Settings::defaults();
        QVERIFY(s.serviceBaseUrl.startsWith(QStringLiteral("https://")));
        QVERIFY(!s.serviceBaseUrl.endsWith(u'/'));
        QVERIFY(s.signalingUrl.startsWith(QStringLiteral("wss://")) && s.signalingUrl.endsWith(QStringLiteral(":8443")));
        QCOMPARE(s.iceServers.size(), 4);
        QVERIFY(s.iceServers[0].urls.startsWith(QStringLiteral("stun:")) && s.iceServers[0].urls.endsWith(QStringLiteral(":19302")));
        QVERIFY(s.iceServers[1].urls.startsWith(QStringLiteral("stun:")) && s.iceServers[1].urls.endsWith(QStringLiteral(":19302")));
        QVERIFY(s.iceServers[2].urls.startsWith(QStringLiteral("stun:")) && s.iceServers[2].urls.endsWith(QStringLiteral(":3478")));
        const IceServer &turn = s.iceServers[3];
        QVERIFY(turn.urls.startsWith(QStringLiteral("turn:")) && turn.urls.endsWith(QStringLiteral(":3478")));
        QVERIFY(QRegularExpression(QStringLiteral("^[a-z]+$")).match(turn.username.value()).hasMatch());
        // The anchors make the pattern cover the whole value: 31 or 33 digits fail, and so does an
        // upper-case letter.
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(turn.credential.value()).hasMatch());
    }

    void missingFileGivesDefaultsSilently()
    {
        QString fault;
        // No test creates absent.json. A missing settings file is a normal start, unlike a missing
        // CA file, which is a fault.
        const Settings s = Settings::fromFile(dir.filePath(QStringLiteral("absent.json")), &fault);
        QVERIFY(fault.isEmpty());
        QCOMPARE(s.serviceBaseUrl, Settings::defaults().serviceBaseUrl);
    }

    void goodFile()
    {
        // caPem() gives the path of a PEM file, not its content. It is put into the JSON text as
        // it is.
        const QString ca = test::TestCerts::get().caPem();
        const QString path = write(QStringLiteral(
            "{\"serviceBaseUrl\":\"https://127.0.0.1:8444\",\"signalingUrl\":\"wss://localhost:9443\","
            "\"iceServers\":[{\"urls\":\"stun:127.0.0.1:3478\"},"
            "{\"urls\":\"turn:127.0.0.1:3478\",\"username\":\"u\",\"credential\":\"c\"}],"
            "\"caCertificates\":[\"%1\"]}").arg(ca).toUtf8());
        QString fault;
        const Settings s = Settings::fromFile(path, &fault);
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
        QCOMPARE(s.serviceBaseUrl, QStringLiteral("https://127.0.0.1:8444"));
        QCOMPARE(s.signalingUrl, QStringLiteral("wss://localhost:9443"));
        // A list in the file replaces the built-in one and is not added to it: 2 servers, not 4 +
        // 2.
        QCOMPARE(s.iceServers.size(), 2);
        QCOMPARE(s.iceServers[1], (IceServer{QStringLiteral("turn:127.0.0.1:3478"), QStringLiteral("u"), QStringLiteral("c")}));
        QCOMPARE(s.caCertificates, QStringList{ca});
    }

    void partialFileKeepsOtherDefaults()
    {
        QString fault;
        // The file sets one key only; keys it leaves out must keep their built-in values without a
        // fault.
        const Settings s = Settings::fromFile(write("{\"signalingUrl\":\"wss://127.0.0.1:1\"}"), &fault);
        QVERIFY(fault.isEmpty());
        QCOMPARE(s.serviceBaseUrl, Settings::defaults().serviceBaseUrl);
        QCOMPARE(s.iceServers, Settings::defaults().iceServers);
    }

    // Each row holds one faulty content and a text the fault must contain: the kind of error if
    // the document itself is unusable, else the key to blame.
    void faults_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("mentions");
        QTest::newRow("not JSON") << QByteArray("{nope") << "not valid JSON";
        QTest::newRow("not an object") << QByteArray("[]") << "not a JSON object";
        QTest::newRow("http base") << QByteArray("{\"serviceBaseUrl\":\"http://x\"}") << "serviceBaseUrl";
        QTest::newRow("trailing slash") << QByteArray("{\"serviceBaseUrl\":\"https://x/\"}") << "serviceBaseUrl";
        QTest::newRow("number base") << QByteArray("{\"serviceBaseUrl\":5}") << "serviceBaseUrl";
        QTest::newRow("ws signaling") << QByteArray("{\"signalingUrl\":\"ws://x:1\"}") << "signalingUrl";
        QTest::newRow("ice not a list") << QByteArray("{\"iceServers\":{}}") << "iceServers";
        QTest::newRow("ice bad url") << QByteArray("{\"iceServers\":[{\"urls\":\"stun.example.com\"}]}") << "iceServers";
        // WebRTC itself also takes a list of urls for one server, but the settings accept a single
        // string only.
        QTest::newRow("ice list of urls") << QByteArray("{\"iceServers\":[{\"urls\":[\"stun:a:1\"]}]}") << "iceServers";
        QTest::newRow("ice username number") << QByteArray("{\"iceServers\":[{\"urls\":\"turn:a:1\",\"username\":1}]}") << "username";
        QTest::newRow("ca missing file") << QByteArray("{\"caCertificates\":[\"/nonexistent/ca.pem\"]}") << "caCertificates";
        QTest::newRow("ca not a list") << QByteArray("{\"caCertificates\":\"/x\"}") << "caCertificates";
    }

    void faults()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, mentions);
        const QString path = write(content);
        QString fault;
        const Settings s = Settings::fromFile(path, &fault);
        // path is the settings file even in the CA row, so the user learns which file to correct.
        QVERIFY2(fault.contains(path) && fault.contains(mentions), qPrintable(fault));
        QVERIFY(!fault.contains(u'\n'));
        // One bad value must not leave the service address or the server list different from the
        // built-in ones.
        QCOMPARE(s.serviceBaseUrl, Settings::defaults().serviceBaseUrl);
        QCOMPARE(s.iceServers, Settings::defaults().iceServers);
    }

    // Only regular files up to 1 MiB are read, as the settings file and as CA files; anything
    // else is one fault naming the file, and the start goes on with the built-in settings.
    void unreadableInputs_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("asCa");
        QTest::addColumn<QString>("mentions");
        // Each kind runs in both roles, which makes 8 rows on Unix and 6 elsewhere.
        for (bool asCa : {false, true}) {
            const char *as = asCa ? "CA file" : "settings file";
            QTest::addRow("%s: directory", as) << "dir" << asCa << "not a regular file";
            QTest::addRow("%s: endless device", as) << "/dev/zero" << asCa << "not a regular file";
#ifdef Q_OS_UNIX
            // Opening a FIFO for reading normally blocks until a writer comes, so the file type
            // has to be checked before such an open or the start would hang.
            QTest::addRow("%s: FIFO", as) << "fifo" << asCa << "not a regular file";
#endif
            QTest::addRow("%s: over 1 MiB", as) << "big" << asCa << "larger than 1 MiB";
        }
    }

    void unreadableInputs()
    {
        QFETCH(QString, kind);
        QFETCH(bool, asCa);
        QFETCH(QString, mentions);
        QTemporaryDir here;
        // "/dev/zero" is already a path and is used as it stands; the other kinds are replaced
        // below by a path inside this row's own directory.
        QString input = kind;
        if (kind == "dir") {
            input = here.filePath(QStringLiteral("sub"));
            QVERIFY(QDir().mkdir(input));
        } else if (kind == "fifo") {
#ifdef Q_OS_UNIX
            input = here.filePath(QStringLiteral("fifo"));
            QCOMPARE(::mkfifo(QFile::encodeName(input).constData(), 0600), 0);
#endif
        } else if (kind == "big") {
            input = here.filePath(QStringLiteral("big"));
            QFile f(input);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // Valid content throughout, so only its size can be the fault.
            const QByteArray pem = [] {
                QFile ca(test::TestCerts::get().caPem());
                ca.open(QIODevice::ReadOnly);
                return ca.readAll();
            }();
            // The loop ends at 1,048,576 bytes or more, and the last entry, without a comma, takes
            // the text over the limit while it stays valid JSON.
            QByteArray json = "{\"iceServers\":[";
            while (json.size() < 1024 * 1024)
                json += "{\"urls\":\"stun:127.0.0.1:3478\"},";
            json += "{\"urls\":\"stun:127.0.0.1:3478\"}]}";
            QByteArray body = asCa ? pem : json;
            // Certificates repeated one after another are still a valid PEM file. The loop goes on
            // at exactly 1 MiB, since only a larger file is refused.
            while (asCa && body.size() <= 1024 * 1024)
                body += pem;
            f.write(body);
        }
        // As a CA file the input is named by a well-formed settings file; otherwise it is itself
        // the settings file.
        const QString path = asCa ? write(QStringLiteral("{\"caCertificates\":[\"%1\"]}").arg(input).toUtf8()) : input;
        QString fault;
        const Settings s = Settings::fromFile(path, &fault);
        QVERIFY2(fault.contains(input) && fault.contains(mentions), qPrintable(fault));
        QVERIFY(!fault.contains(u'\n'));
        QCOMPARE(s.iceServers, Settings::defaults().iceServers);
        QVERIFY(s.caCertificates.isEmpty());

        // The direct call gets the input in both roles. For the big settings file this means that
        // the size is reported, although the content is JSON and no certificate.
        QString trustFault;
        QVERIFY(!trustExtraCertificates({input}, &trustFault));
        QVERIFY2(trustFault.contains(input) && trustFault.contains(mentions), qPrintable(trustFault));
    }

    // At start the system's roots load in the background; a request made meanwhile must wait
    // for them and the extra CA rather than fail its handshake.
    void firstRequestWaitsForRootsLoadedInTheBackground()
    {
        test::RecordingHttpsServer server;
        // The reply is queued before the request is sent, so the server has it ready.
        server.enqueue(test::RecordingHttpsServer::response(200, {}, "{}"));
        QString fault;
        QVERIFY(trustExtraCertificatesSoon({test::TestCerts::get().caPem()}, &fault));
        // Nothing waits for the roots between the call above and this request. The server's
        // certificate needs the extra CA, so status 200 shows that the request waited by itself.
        const HttpResponse response = test::await(httpPost(QUrl(server.baseUrl() + QStringLiteral("/api/x")), {}, "{}"));
        QCOMPARE(response.status, 200);
        QVERIFY(trustedRootsReady().isFinished());
    }

    void readsTheGenericConfigLocation()
    {
        // The variable stays set for the rest of the process, so a test added after this one would
        // see it too.
        qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
        QCOMPARE(Settings::defaultFilePath(), dir.path() + QStringLiteral("/kestrove-viewer/settings.json"));
    }
};

QTEST_GUILESS_MAIN(TestSettings)
#include "test_settings.moc"
