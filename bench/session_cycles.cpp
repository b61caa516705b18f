// Connect/disconnect cycles of a real viewer session against one dev host: the resident
// memory of this viewer process and of the dev host after every 10 cycles.
//   session_cycles_bench [cycles=50]
// Each cycle signs in, fetches a connect token, starts a session, waits for the first
// decoded picture, disposes the session and drops it.

#include "bench_common.h"
#include "core/allocator.h"
#include "service/kestrove_api.h"
#include "session/viewer_session.h"
#include "support/await.h"
#include "support/devhost_process.h"
#include "support/test_env.h"

#include <QFile>
#include <QGuiApplication>
#include <QVideoFrame>
#include <QVideoSink>
#include <QtTest>
#include <cstdio>

using namespace kestrove;
using namespace kestrove::test;

int main(int argc, char **argv)
{
    kestrove::bench::runInTestNetwork(argv);
    // As the program does.
    keepLargeBlocksInOwnMaps();
    QGuiApplication app(argc, argv);
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 50;
    DevService service;
    if (!service.ok())
        return 1;
    useLocalService(service.apiPort(), service.signalingPort());
    DevHostProcess host(service, {"--width", "640", "--height", "360", "--fps", "15"});
    if (!host.waitReady())
        return 1;

    std::printf("cycle  viewer RSS MiB  dev host RSS MiB\n");
    std::printf("%5d  %14.1f  %16.1f\n", 0, processRssMiB(QCoreApplication::applicationPid()), processRssMiB(host.pid()));
    for (int i = 1; i <= cycles; ++i) {
        KestroveApi api;
        await(api.login(QString::fromLatin1(DevService::demoEmail), QString::fromLatin1(DevService::demoPassword)));
        const QString hostId = await(api.lookupHostId(QString::fromLatin1(DevService::demoDeviceId)));
        const Json token = await(api.connectToken(hostId));
        auto session = std::make_unique<ViewerSession>(api.accountEmail().value_or(QString()));
        QVideoSink sink;
        bool framed = false;
        QObject::connect(&sink, &QVideoSink::videoFrameChanged, &sink, [&] { framed = true; });
        session->renderer()->setVideoSink(&sink);
        await(session->initRenderer());
        await(session->start(token, hostId, QStringLiteral("approval"), std::nullopt));
        if (!QTest::qWaitFor([&] { return framed; }, 30000)) {
            std::fprintf(stderr, "cycle %d: no picture (status %s)\n", i, qPrintable(session->status()));
            return 1;
        }
        await(session->dispose(), 10000);
        session->renderer()->setVideoSink(nullptr);
        session.reset();
        giveBackFreedMemory();
        QTest::qWait(200); // the host drops the viewer on its session-stop
        if (i % 10 == 0)
            std::printf("%5d  %14.1f  %16.1f\n", i, processRssMiB(QCoreApplication::applicationPid()), processRssMiB(host.pid()));
        std::fflush(stdout);
    }
    return host.stop() == 0 ? 0 : 1;
}
