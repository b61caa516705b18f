// The loopback listener of the browser sign-in: any bytes a local client sends on one
// connection, then the end of that connection.

#include "fuzz_common.h"
#include "net/loopback_http_server.h"

#include <QTcpSocket>

namespace {
// One listener, started once by the initializer, serves all inputs; each input gets its own client
// connection, which sends the bytes, closes its side and waits until the server has let go of it.
kestrove::LoopbackHttpServer *server;
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    kestrove::fuzz::initApplication(argc, argv);
    server = new kestrove::LoopbackHttpServer;
    server->listen();
    server->start([](const kestrove::LoopbackHttpServer::Request &request) {
        kestrove::LoopbackHttpServer::Response response;
        response.status = request.target.isEmpty() ? 400 : 200;
        response.contentType = "text/html; charset=utf-8";
        response.body = "<p>" + request.target.left(64) + "</p>";
        return response;
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server->port());
    if (!client.waitForConnected(2000))
        return 0;
    client.write(kestrove::fuzz::bytes(data, size));
    client.disconnectFromHost();
    kestrove::fuzz::spinUntil([&] {
        return client.state() == QAbstractSocket::UnconnectedState && server->connectionCount() == 0;
    });
    // If the wait above timed out, this drops the client's end at once; the second wait then gives
    // the shared server up to 2 s more to reach zero connections before the next input.
    client.abort();
    kestrove::fuzz::spinUntil([&] { return server->connectionCount() == 0; });
    return 0;
}
