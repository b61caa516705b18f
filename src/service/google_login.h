#pragma once

// Sign-in with a Google account through the system browser: the service's sign-in page sends
// the browser back to a one-shot listener on 127.0.0.1 with the credential in the query.

#include "system/browser_launcher.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stdexcept>

namespace kestrove {

class GoogleLoginFlow {
public:
    static constexpr std::chrono::milliseconds defaultTimeLimit = std::chrono::minutes(3);

    // Tests pass their own launcher (one that plays the browser) and a shorter limit.
    explicit GoogleLoginFlow(std::shared_ptr<BrowserLauncher> launcher = BrowserLauncher::system(),
                             std::chrono::milliseconds timeLimit = defaultTimeLimit);

    // The first non-empty credential the browser brings back, handed on once the browser has
    // its success page. The listener is closed on every way out. The flow object itself may
    // go away while a run is under way.
    QCoro::Task<QString> obtainCredential();

    // Ends a run under way at once, listener closed: obtainCredential throws Cancelled, unless
    // the credential has already been handed on.
    void cancel();
    struct Cancelled : std::runtime_error {
        Cancelled() : std::runtime_error("browser sign-in cancelled") {}
    };

    static const QByteArray &successPage();
    static const QByteArray &failurePage();
    static QString timeoutText();

    // The last "credential" parameter in a request-target's query, read the way an HTML form
    // query is: "+" is a space, percent escapes are UTF-8, a name without "=" has an empty value.
    static std::optional<QString> credentialIn(QByteArrayView target);

private:
    std::shared_ptr<BrowserLauncher> m_launcher;
    std::chrono::milliseconds m_timeLimit;
    // What the flow shares with its runs: whether the user cancelled, and how to tell the run.
    struct Run {
        bool cancelled = false;
        std::function<void()> onCancel;
    };
    std::shared_ptr<Run> m_run;
};

} // namespace kestrove
