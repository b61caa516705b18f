// A webrtcbin host for tests and benchmarks, as a process that can be killed. JSON lines on
// stdin ({"type":"offer","sdp"}, {"type":"ice","mline","candidate"}) and the same on stdout
// ({"type":"answer","sdp"}, {"type":"ice",...}); it exits when stdin closes.

#include "service/kestrove_api.h"
#include "support/webrtc_test_host.h"

#include <QCoreApplication>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

using namespace kestrove;

namespace {
void writeLine(const Json &message)
{
    const std::string line = message.dump() + "\n";
    // A pipe makes stdout block-buffered, so without the flush an answer could sit here while the
    // parent process waits for it.
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // mid(1) drops the program name, leaving only the options.
    test::WebRtcTestHost host(test::HostOptions::fromArguments(app.arguments().mid(1)));
    QObject::connect(&host, &test::TestAnswerer::answer, [](const QString &sdp) {
        writeLine(Json{{"type", "answer"}, {"sdp", sdp.toStdString()}});
    });
    QObject::connect(&host, &test::TestAnswerer::iceCandidate, [](int mline, const QString &candidate) {
        writeLine(Json{{"type", "ice"}, {"mline", mline}, {"candidate", candidate.toStdString()}});
    });

    // getline blocks, so stdin gets its own thread and the event loop stays free.
    std::thread([&host] {
        std::string line;
        while (std::getline(std::cin, line)) {
            // Queues the work on the thread that host lives in. The line is captured by copy
            // because the next getline overwrites it.
            QMetaObject::invokeMethod(&host, [&host, line] {
                // With exceptions off, malformed JSON gives a discarded value, which is not an
                // object, so the line is skipped.
                const Json message = Json::parse(line, nullptr, false);
                if (!message.is_object())
                    return;
                const std::string type = message.value("type", "");
                if (type == "offer")
                    host.handleOffer(QString::fromStdString(message.value("sdp", "")));
                else if (type == "ice")
                    host.addIceCandidate(message.value("mline", 0), QString::fromStdString(message.value("candidate", "")));
            });
        }
        // Queued behind the lines already posted, so those are handled before the loop ends.
        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit);
    }).detach();
    return app.exec();
}
