// What reaches a ViewerSession from outside: the connect token, and then any sequence of
// signaling frames, control and data channel messages and channel state changes, fed
// through fakes of the WebRTC stack and the signaling socket.
//
// Input: lines. The first is the connect token's JSON; each further line starts with one
// byte that says where the rest goes: 's' signaling text, 'b' signaling binary, 'c' control
// message, 'd' data message, 'i' input message, 'o' control channel opens, 'e' socket error,
// 't' remote video track, 'f' connection fails; 'x' disposes in the middle.

#include "fuzz_common.h"
#include "service/settings.h"
#include "session/viewer_session.h"
#include "support/fake_platform.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    kestrove::fuzz::initApplication(argc, argv);
    kestrove::Settings s = kestrove::Settings::defaults();
    s.signalingUrl = QStringLiteral("wss://127.0.0.1:1");
    kestrove::Settings::setCurrent(s);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace kestrove;
    using namespace kestrove::test;
    const QList<QByteArray> lines = fuzz::bytes(data, size).split('\n');
    FakePlatform fakes;
    auto session = std::make_unique<ViewerSession>(QStringLiteral("a@x.test"), fakes.platform());
    Json token = Json::parse(lines.first().toStdString(), nullptr, false);
    if (token.is_discarded())
        token = Json::object();
    const QString mode = lines.first().contains("unattended") ? QStringLiteral("unattended") : QStringLiteral("approval");
    fuzz::runToEnd(session->start(token, QStringLiteral("h-1"), mode, QStringLiteral("pw")));

    bool disposed = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        if (line.isEmpty())
            continue;
        const QByteArray rest = line.mid(1);
        FakeDataChannel *control = fakes.channel(QStringLiteral("control"));
        switch (line[0]) {
        case 's':
            if (fakes.ws())
                fakes.ws()->serverText(QString::fromUtf8(rest));
            break;
        case 'b':
            if (fakes.ws())
                fakes.ws()->serverBinary(rest);
            break;
        case 'c':
            if (control)
                control->receiveText(rest);
            break;
        case 'd':
            if (FakeDataChannel *c = fakes.channel(QStringLiteral("data")))
                c->receiveText(rest);
            break;
        case 'i':
            if (FakeDataChannel *c = fakes.channel(QStringLiteral("input")))
                c->receiveText(rest);
            break;
        case 'o':
            for (const char *label : {"input", "control", "data"})
                if (FakeDataChannel *c = fakes.channel(QString::fromLatin1(label)))
                    c->setState(DataChannelState::Open);
            break;
        case 'e':
            if (fakes.ws())
                fakes.ws()->fail(QString::fromUtf8(rest));
            break;
        case 't':
            if (fakes.pc())
                fakes.pc()->remoteTrack(QStringLiteral("video"), {QString::fromUtf8(rest)});
            break;
        case 'f':
            if (fakes.pc())
                fakes.pc()->setState(PeerConnectionState::Failed);
            break;
        case 'x':
            if (!disposed) {
                disposed = true;
                fuzz::runToEnd(session->dispose());
            }
            break;
        default:
            break;
        }
        QCoreApplication::processEvents();
    }
    if (!disposed)
        fuzz::runToEnd(session->dispose());
    session.reset();
    QCoreApplication::processEvents();
    return 0;
}
