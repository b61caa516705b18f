#pragma once

// Plays the system browser for the browser sign-in: a launcher that opens the sign-in URL with
// a real HTTP client, follows the service's redirect to the loopback listener and, like a
// browser, also asks that listener for the site icon.

#include "system/browser_launcher.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

namespace kestrove::test {

struct FetchResult {
    QUrl url;
    int status = 0; // 0: no HTTP answer
    QByteArray contentType;
    QByteArray location;
    QByteArray body;
};

// One GET with a fresh client, redirects not followed.
QCoro::Task<FetchResult> fetch(QUrl url);

class BrowserPlayer : public QObject, public BrowserLauncher {
    Q_OBJECT
public:
    enum Mode {
        Browse,   // open the page, ask for the icon, follow the redirect
        OpenOnly, // say it opened, then do nothing
        Refuse,   // report that no browser took the URL
        Fail,     // the launcher itself fails
    };
    explicit BrowserPlayer(Mode mode = Browse, QObject *parent = nullptr) : QObject(parent), mode(mode) {}

    QCoro::Task<bool> openUrl(QUrl url) override;

    Mode mode;
    int answerDelayMs = 0;       // the launcher takes this long to answer
    QList<QUrl> opened;
    QList<FetchResult> fetched;  // in order: the page, the icon, the callback
    bool done = false;           // browsing finished (or never started)

    // The loopback port named in the last opened URL.
    quint16 port() const;

private:
    QCoro::Task<> browse(QUrl url);
};

// True when nothing accepts connections on 127.0.0.1:port (waits up to 5 s for the answer).
bool loopbackPortRefuses(quint16 port);

} // namespace kestrove::test
