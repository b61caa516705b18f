// Typing a text as input messages: what each character becomes, the pacing by the input
// channel's buffered amount, and the stops, on a session over fakes.

#include "session/paste_typer.h"
#include "session/viewer_session.h"
#include "support/await.h"
#include "support/fake_platform.h"

#include <QtTest>
#include <functional>

using namespace kestrove;
using namespace kestrove::test;

using Step = PasteTyper::Step;
using Outcome = PasteTyper::Outcome;
// Lets QTest::addColumn and QFETCH carry a list of steps as a test value.
Q_DECLARE_METATYPE(QList<PasteTyper::Step>)

namespace {

// Builds an expected step that types a character as text. Keys such as Enter and Tab are named
// steps and come from key() instead.
Step type(const QString &c) { return Step{Step::Type, c}; }
Step key(const char *name) { return Step{Step::Key, QLatin1String(name)}; }

// A session over fakes, live and in control, its channels open.
struct LiveSession {
    // Declared before the session so that it is destroyed after it: the session uses this platform
    // until its own end.
    FakePlatform fakes;
    std::unique_ptr<ViewerSession> session = std::make_unique<ViewerSession>(QStringLiteral("a@x.test"), fakes.platform());

    // Takes the session through the whole start: the host's answer, a video track, three open
    // channels and last the grant of control. With control false only the grant is left out, so a
    // refusal can have no other cause.
    explicit LiveSession(bool control = true)
    {
        // The start must have finished before the next lines use the fake socket and peer
        // connection.
        await(session->start(Json{{"viewerId", "v"}, {"token", "t"}}, QStringLiteral("h"), QStringLiteral("approval"), std::nullopt));
        fakes.ws()->serverText(QStringLiteral(R"({"type":"answer","answer":{"sdp":"S","type":"answer"}})"));
        fakes.pc()->remoteTrack(QStringLiteral("video"), {QStringLiteral("s")});
        for (const char *label : {"input", "control", "data"})
            fakes.channel(QLatin1String(label))->setState(DataChannelState::Open);
        if (control)
            fakes.channel(QStringLiteral("control"))->receiveText(R"({"type":"control","controlGranted":true})");
    }
    FakeDataChannel *input() const { return fakes.channel(QStringLiteral("input")); }
    // The order is that of the channel's own list, so an index taken from input()->sent is also
    // valid here.
    QStringList sent() const
    {
        QStringList out;
        for (const auto &m : input()->sent)
            out << QString::fromUtf8(m);
        return out;
    }
};

// Messages are compared as exact text, so this builds the expected one with Json as well, for
// instance {"t":"type","text":"x"}.
QString typeMessage(const QString &c) { return QString::fromStdString(Json{{"t", "type"}, {"text", c.toStdString()}}.dump()); }

} // namespace

class TestPasteTyper : public QObject {
    Q_OBJECT

private slots:
    // skipped counts the characters that lead to no step at all; a line break made of two
    // characters is not among them.
    void plan_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<Step>>("steps");
        QTest::addColumn<int>("skipped");

        QTest::newRow("empty") << QString() << QList<Step>{} << 0;
        QTest::newRow("accents, Cyrillic, CJK")
            << QString::fromUtf8("é Жу漢") << QList<Step>{type(QString::fromUtf8("é")), type(" "), type(QString::fromUtf8("Ж")),
                                                           type(QString::fromUtf8("у")), type(QString::fromUtf8("漢"))} << 0;
        // One character outside the BMP is one message with both halves of its pair.
        QTest::newRow("emoji") << QString::fromUtf8("a😀b")
                               << QList<Step>{type("a"), type(QString::fromUtf8("😀")), type("b")} << 0;
        // A combining sequence goes as its characters in order.
        QTest::newRow("combining") << QString::fromUtf8("e\u0301!")
                                   << QList<Step>{type("e"), type(QString::fromUtf8("\u0301")), type("!")} << 0;
        // The text gives nine steps: four letters and five Enters, since the final two LF count
        // separately.
        QTest::newRow("line breaks: CRLF, CR and LF are one Enter each")
            << QStringLiteral("a\r\nb\rc\nd\n\n")
            << QList<Step>{type("a"), key("Enter"), type("b"), key("Enter"), type("c"), key("Enter"), type("d"),
                           key("Enter"), key("Enter")} << 0;
        // The first CR has no LF after it and is an Enter of its own; the second forms a pair with
        // the LF. Three characters, two steps.
        QTest::newRow("CR then CRLF") << QStringLiteral("\r\r\n") << QList<Step>{key("Enter"), key("Enter")} << 0;
        QTest::newRow("tab") << QStringLiteral("k\tv") << QList<Step>{type("k"), key("Tab"), type("v")} << 0;
        // The length 13 is in UTF-8 bytes and is given because the text contains a NUL, which
        // would otherwise end it. Six controls are skipped, but the "[1m" after the escape
        // character is plain text and is typed.
        QTest::newRow("other controls left out")
            << QString::fromUtf8("a\x07\x1b[1m\x7f\u0085\u009f\x00z", 13)
            << QList<Step>{type("a"), type("["), type("1"), type("m"), type("z")} << 6;
        // The two halves would form an emoji if they were adjacent. With x between them each is
        // alone and is skipped by itself.
        QTest::newRow("broken surrogates left out")
            << (QString(QChar(0xD83D)) + u'x' + QChar(0xDE00)) << QList<Step>{type("x")} << 2;
    }

    void plan()
    {
        QFETCH(QString, text);
        QFETCH(QList<Step>, steps);
        QFETCH(int, skipped);
        const PasteTyper::Plan p = PasteTyper::plan(text);
        QCOMPARE(p.steps, steps);
        QCOMPARE(p.skipped, skipped);
    }

    void characterCount()
    {
        // Counts code points: a, the emoji, e, the accent, CR and LF make 6. The same text has 7
        // UTF-16 units, and plan() would give 5 steps, as CRLF is one Enter there.
        QCOMPARE(PasteTyper::characterCount(QString::fromUtf8("a😀e\u0301\r\n")), 6);
    }

    // Typing goes a burst at a time, so that pointer messages go between bursts, and waits
    // while the channel holds more than the high-water mark.
    void pacedByBufferedAmount()
    {
        LiveSession live;
        QVERIFY(PasteTyper::inputAllowed(live.session.get()));
        // Has to be longer than one burst, or the typer would be done before it can be held back.
        const QString text = QString(40, u'x');
        PasteTyper typer;
        QSignalSpy finished(&typer, &PasteTyper::finished);
        // Typed messages are counted from here, whatever the channel carried earlier.
        const qsizetype before = live.input()->sent.size();
        QVERIFY(typer.start(live.session.get(), text));
        QCOMPARE(live.input()->lowThreshold, PasteTyper::lowWater);
        // The first burst goes out inside start(), for no event loop has run since the call.
        QCOMPARE(live.input()->sent.size() - before, PasteTyper::burst);
        live.session->sendMove(0.5, 0.5);
        QCOMPARE(live.sent().at(before + PasteTyper::burst), QStringLiteral(R"({"t":"move","x":0.5,"y":0.5})"));

        // The host falls behind: nothing more goes, however long it takes.
        live.input()->buffered = PasteTyper::highWater + 1;
        // The buffer now stands one above the mark, and no event has been handled since the first
        // burst, so the wait below is the typer's first chance to send more.
        const qsizetype held = live.input()->sent.size();
        QTest::qWait(200);
        QCOMPARE(live.input()->sent.size(), held);
        QVERIFY(typer.running());

        live.input()->drain();
        QTRY_COMPARE(finished.size(), 1);
        QCOMPARE(finished.at(0).at(0).value<Outcome>(), Outcome::Completed);
        // This part still contains the pointer message, which sits right after the first burst and
        // is taken out before the 40 typed ones are compared.
        QStringList typed = live.sent().mid(before);
        typed.removeAt(PasteTyper::burst);
        QCOMPARE(typed, QStringList(40, typeMessage("x")));
        QCOMPARE(typer.done(), 40);
        QVERIFY(!typer.running());
    }

    // Each row ends the typing in another way. Only the user's cancel is reported as Cancelled;
    // whatever takes the session or its channel away is Stopped.
    void stops_data()
    {
        QTest::addColumn<std::function<void(LiveSession &, PasteTyper &)>>("stop");
        QTest::addColumn<Outcome>("outcome");
        QTest::newRow("cancel") << std::function([](LiveSession &, PasteTyper &t) { t.cancel(); }) << Outcome::Cancelled;
        QTest::newRow("media lost")
            << std::function([](LiveSession &l, PasteTyper &) { l.fakes.pc()->setState(PeerConnectionState::Failed); })
            << Outcome::Stopped;
        QTest::newRow("input channel closed")
            << std::function([](LiveSession &l, PasteTyper &) { l.input()->setState(DataChannelState::Closed); })
            << Outcome::Stopped;
        QTest::newRow("disconnect") << std::function([](LiveSession &l, PasteTyper &) { await(l.session->dispose()); })
                                    << Outcome::Stopped;
        // The session is destroyed under a running typer, which must notice this and not touch it
        // again.
        QTest::newRow("session gone") << std::function([](LiveSession &l, PasteTyper &) { l.session.reset(); })
                                      << Outcome::Stopped;
    }

    void stops()
    {
        QFETCH(std::function<void(LiveSession &, PasteTyper &)>, stop);
        QFETCH(Outcome, outcome);
        LiveSession live;
        PasteTyper typer;
        QSignalSpy finished(&typer, &PasteTyper::finished);
        QVERIFY(typer.start(live.session.get(), QString(500, u'y')));
        // A few turns of the event loop, then the stop, part way.
        QDeadlineTimer deadline(5000);
        // Runs events without blocking until three bursts are out. The deadline ends the loop if
        // typing stalls, and the check on running() and the later ones then decide.
        while (typer.done() < 3 * PasteTyper::burst && !deadline.hasExpired())
            QCoreApplication::processEvents();
        QVERIFY(typer.running());
        stop(live, typer);
        // Exactly one finished signal is expected, also where a stop shows itself in more than one
        // way.
        QTRY_COMPARE(finished.size(), 1);
        QCOMPARE(finished.at(0).at(0).value<Outcome>(), outcome);
        QVERIFY(!typer.running());
        const int done = typer.done();
        QVERIFY(done < 500);
        // Gives a burst that was still scheduled time to go out; neither the count nor the channel
        // may grow after the stop.
        QTest::qWait(100);
        // In the "session gone" row there is no session left, so the sent messages are not read.
        if (live.session)
            QCOMPARE(live.sent().count(typeMessage("y")), done);
        QCOMPARE(typer.done(), done);
    }

    void refusedWithoutControl()
    {
        LiveSession live(false);
        PasteTyper typer;
        const qsizetype before = live.input()->sent.size();
        QVERIFY(!PasteTyper::inputAllowed(live.session.get()));
        // A refused start sends nothing and leaves the typer idle, so no finished signal is needed
        // to clean up.
        QVERIFY(!typer.start(live.session.get(), QStringLiteral("secret")));
        QVERIFY(!typer.running());
        QCOMPARE(live.input()->sent.size(), before);
        // Nothing typable at all.
        LiveSession control;
        // Control is granted here, but both characters are skipped and no step remains. skipped()
        // still gives 2, so a caller can tell why nothing was typed.
        QVERIFY(!typer.start(control.session.get(), QStringLiteral("\x01\x02")));
        QCOMPARE(typer.skipped(), 2);
    }
};

QTEST_GUILESS_MAIN(TestPasteTyper)
#include "test_paste_typer.moc"
