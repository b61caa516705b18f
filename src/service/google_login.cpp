/*
 * Runs one browser sign-in as a coroutine: it listens on a loopback port, opens the sign-in page
 * with that port in its URL, and waits until a request brings a credential, the time limit passes
 * or the user cancels. These outcomes meet in a local slot that accepts only the first of them.
 * The flow object and the run share a small state block, through which a cancel reaches the
 * waiting coroutine. Success and failure pass through the same clean-up before the run returns or
 * throws.
 */
#include "google_login.h"

#include "core/errors.h"
#include "core/logging.h"
#include "net/loopback_http_server.h"
#include "settings.h"

#include <QObject>
#include <QTimer>
#include <qcoro/qcorosignal.h>

namespace kestrove {

namespace {

// The run's one-shot result: settled once, by the first credential or by the time limit.
class ResultSlot : public QObject {
    Q_OBJECT
public:
    explicit ResultSlot(std::chrono::milliseconds limit)
    {
        m_timer.setSingleShot(true);
        m_timer.setInterval(limit);
        connect(&m_timer, &QTimer::timeout, this, [this] { settle(); });
    }
    // Kept apart from construction so that the time the browser takes to open does not count
    // against the limit.
    void startClock() { m_timer.start(); }
    // Settles without a value.
    void cancel() { settle(); }
    void fill(const QString &credential)
    {
        if (m_settled)
            return;
        // Stored before settling, because the signal may wake the waiting run, which reads the
        // value.
        m_value = credential;
        settle();
    }
    bool isSettled() const { return m_settled; }
    const std::optional<QString> &value() const { return m_value; }

signals:
    void settled();

private:
    void settle()
    {
        if (m_settled)
            return;
        // Set before the signal goes out, so a second credential, a cancel or a timeout from then
        // on changes nothing.
        m_settled = true;
        m_timer.stop();
        emit settled();
    }

    QTimer m_timer;
    bool m_settled = false;
    std::optional<QString> m_value;
};

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "+" as space, then percent escapes; a "%" without two hex digits stays as it is.
QString decodeFormComponent(QByteArrayView text)
{
    // Collected as bytes and read as UTF-8 only at the end, since one character may span several
    // escapes: "%C3%A9" is the two bytes of "é".
    QByteArray bytes;
    bytes.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            bytes.append(' ');
        } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            // "%3D" gives 3 * 16 + 13 = 61, which is "=". The result is not scanned again, so
            // "%2B" stays a plus and does not turn into a space.
            bytes.append(char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            bytes.append(c);
        }
    }
    return QString::fromUtf8(bytes);
}

} // namespace

GoogleLoginFlow::GoogleLoginFlow(std::shared_ptr<BrowserLauncher> launcher, std::chrono::milliseconds timeLimit)
    : m_launcher(std::move(launcher)), m_timeLimit(timeLimit), m_run(std::make_shared<Run>())
{
}

void GoogleLoginFlow::cancel()
{
    if (m_run->cancelled)
        return;
    // The flag stays set, so a cancel before or during the browser launch still ends the run once
    // the launcher answers.
    m_run->cancelled = true;
    if (m_run->onCancel)
        m_run->onCancel();
}

const QByteArray &GoogleLoginFlow::successPage()
{
    static const QByteArray page = QStringLiteral(
        "<!doctype html><meta charset=\"utf-8\"><title>Kestrove</title><body style=\"font-family:system-ui;"
        "background:#0b0e14;color:#e6edf3;display:flex;align-items:center;justify-content:center;height:100vh;"
        "margin:0\"><div style=\"text-align:center\"><h2>Kestrove</h2><p>Signed in \u2014 you can close this tab "
        "and return to Kestrove.</p></div></body>").toUtf8();
    return page;
}

const QByteArray &GoogleLoginFlow::failurePage()
{
    static const QByteArray page = QByteArrayLiteral(
        "<!doctype html><meta charset=\"utf-8\"><title>Kestrove</title><body style=\"font-family:system-ui;"
        "background:#0b0e14;color:#e6edf3;display:flex;align-items:center;justify-content:center;height:100vh;"
        "margin:0\"><div style=\"text-align:center\"><h2>Kestrove</h2><p>Sign-in failed. Please try again from "
        "the app.</p></div></body>");
    return page;
}

QString GoogleLoginFlow::timeoutText()
{
    return QStringLiteral("Google sign-in timed out: the browser did not answer within 3 minutes");
}

std::optional<QString> GoogleLoginFlow::credentialIn(QByteArrayView target)
{
    const qsizetype question = target.indexOf('?');
    if (question < 0)
        return std::nullopt;
    QByteArrayView query = target.sliced(question + 1);
    // A fragment is no part of the query: "/?credential=a%2Bb#x" yields "a+b".
    if (const qsizetype hash = query.indexOf('#'); hash >= 0)
        query = query.first(hash);
    std::optional<QString> found;
    while (!query.isEmpty()) {
        const qsizetype amp = query.indexOf('&');
        const QByteArrayView pair = amp < 0 ? query : query.first(amp);
        query = amp < 0 ? QByteArrayView() : query.sliced(amp + 1);
        if (pair.isEmpty())
            continue;
        const qsizetype eq = pair.indexOf('=');
        const QByteArrayView name = eq < 0 ? pair : pair.first(eq);
        if (decodeFormComponent(name) == u"credential")
            found = eq < 0 ? QString() : decodeFormComponent(pair.sliced(eq + 1));
    }
    return found;
}

QCoro::Task<QString> GoogleLoginFlow::obtainCredential()
{
    // Copied: nothing below touches the flow object after the first wait.
    const std::shared_ptr<BrowserLauncher> launcher = m_launcher;
    const std::shared_ptr<Run> run = m_run;
    ResultSlot slot(m_timeLimit);
    // Declared after the slot so that it is destroyed first: its handlers hold a reference to the
    // slot.
    LoopbackHttpServer server;
    const quint16 port = server.listen();
    run->onCancel = [&slot] { slot.cancel(); }; // cleared below, on every way out
    qCDebug(lcSignIn) << "browser sign-in: listening on loopback port" << port;

    std::exception_ptr failure;
    try {
        const QUrl url(Settings::current().serviceBaseUrl + QStringLiteral("/app-login.html?port=")
                       + QString::number(port));
        const bool opened = launcher && co_await launcher->openUrl(url);
        if (run->cancelled)
            throw Cancelled();
        if (!opened)
            throw TextError(QStringLiteral("could not open the browser for sign-in"));
        qCDebug(lcSignIn) << "browser sign-in: browser opened, waiting for the callback";

        slot.startClock();
        server.start([&slot](const LoopbackHttpServer::Request &request) {
            LoopbackHttpServer::Response response;
            response.contentType = QByteArrayLiteral("text/html; charset=utf-8");
            const std::optional<QString> credential = credentialIn(request.target);
            if (credential && !credential->isEmpty()) {
                response.status = 200;
                response.body = successPage();
                // Filling the slot ends the wait and closes the listener, so it is left to the
                // callback on sending. The value is copied because the local credential is gone by
                // then.
                response.onSent = [&slot, value = *credential] { slot.fill(value); };
            } else {
                // A missing or empty credential gets the failure page but leaves the slot open, so
                // a later request can still succeed.
                response.status = 400;
                response.body = failurePage();
            }
            return response;
        });
        // The signal fires only once; waiting for it after it has fired would never end.
        if (!slot.isSettled())
            co_await qCoro(&slot, &ResultSlot::settled);
        server.stopDelivering();
        // A credential that arrived before the cancel wins, so the value is checked first.
        if (!slot.value() && run->cancelled)
            throw Cancelled();
        if (!slot.value())
            throw TextError(timeoutText());
    } catch (...) {
        failure = std::current_exception();
    }
    // It refers to the local slot, so it must not outlive this run.
    run->onCancel = nullptr;
    server.close();
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const Cancelled &) {
            qCDebug(lcSignIn) << "browser sign-in: cancelled";
        } catch (const std::exception &e) {
            qCWarning(lcSignIn) << "browser sign-in failed:" << e.what();
        }
        // The caller gets the original exception; the inner rethrow serves only to choose the log
        // level.
        std::rethrow_exception(failure);
    }
    qCDebug(lcSignIn) << "browser sign-in: credential received";
    co_return *slot.value();
}

} // namespace kestrove

#include "google_login.moc"
