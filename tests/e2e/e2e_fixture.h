#pragma once

// A real session against the dev service and a dev host on loopback.

#include "service/kestrove_api.h"
#include "session/viewer_session.h"
#include "support/await.h"
#include "support/devhost_process.h"
#include "support/test_env.h"

#include <QProcess>
#include <QtTest>
#include <memory>

namespace kestrove::test {

struct Connected {
    Json token;
    QString hostId;
};

// Signs in with the demo account and fetches a connect token for the demo device.
inline Connected demoToken(KestroveApi &api)
{
    await(api.login(QString::fromLatin1(DevService::demoEmail), QString::fromLatin1(DevService::demoPassword)));
    const QString hostId = await(api.lookupHostId(QString::fromLatin1(DevService::demoDeviceId)));
    return Connected{await(api.connectToken(hostId)), hostId};
}

// Every text the status took, in order.
struct StatusRecorder {
    QStringList seen;
    explicit StatusRecorder(ViewerSession *session)
    {
        QObject::connect(session, &ViewerSession::statusChanged, session,
                         [this, session] { seen << session->status(); });
    }
    // Whether `texts` occur in this order (not necessarily one right after another).
    bool sawInOrder(const QStringList &texts) const
    {
        qsizetype at = 0;
        for (const QString &t : texts) {
            at = seen.indexOf(t, at);
            if (at < 0)
                return false;
            ++at;
        }
        return true;
    }
};

// Runs one xdotool step (real X input) and lets the window handle what it caused before the
// next one.
inline bool xdotool(const QStringList &args)
{
    const bool ok = QProcess::execute(QStringLiteral("xdotool"), args) == 0;
    QTest::qWait(150);
    return ok;
}

} // namespace kestrove::test
