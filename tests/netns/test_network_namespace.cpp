// The suite runs in a network namespace of its own (scripts/in-netns.sh): what its peers send
// can reach only loopback and the namespace's own address, never the machine's interfaces.
// Every test requires this one (a ctest fixture), so a run outside the namespace stops here
// with the reason instead of sending traffic out or waiting for candidates that never come.

#include "support/test_env.h"

#include <QNetworkInterface>
#include <QtTest>

using namespace kestrove::test;

class TestNetworkNamespace : public QObject {
    Q_OBJECT
private slots:
    void onlyLoopbackAndTheNamespaceAddress()
    {
        QString why;
        const QString address = testNetworkAddress(&why);
        QVERIFY2(!address.isEmpty(), qPrintable(why));
        const QHostAddress own(address);
        QVERIFY2(own.isInSubnet(QHostAddress(QStringLiteral("198.18.0.0")), 15), qPrintable(address));

        int withAddress = 0;
        for (const QNetworkInterface &i : QNetworkInterface::allInterfaces()) {
            if (!(i.flags() & QNetworkInterface::IsUp))
                continue;
            if (i.flags() & QNetworkInterface::IsLoopBack) {
                for (const QNetworkAddressEntry &e : i.addressEntries())
                    QVERIFY2(e.ip().isLoopback(), qPrintable(i.name() + ": " + e.ip().toString()));
                continue;
            }
            for (const QNetworkAddressEntry &e : i.addressEntries()) {
                QVERIFY2(e.ip() == own, qPrintable(i.name() + QStringLiteral(" has ") + e.ip().toString()));
                ++withAddress;
            }
        }
        QCOMPARE(withAddress, 1);
    }
};

QTEST_GUILESS_MAIN(TestNetworkNamespace)
#include "test_network_namespace.moc"
