/*
 * Signs the user in by email and password or through the browser, each as a coroutine that reports
 * through property signals. Both set busy and clear the old error, await the API, emit signedIn on
 * success, then drop busy and store the text of a caught exception. The browser way first gets a
 * credential from a flow built by a replaceable factory, and cancelGoogle reaches that flow
 * through m_flow. After each wait the coroutines go through a QPointer, since the object may be
 * gone by then.
 */
#include "gui/screens/login_screen.h"

#include "core/errors.h"

using kestrove::GoogleLoginFlow;
using kestrove::KestroveApi;

namespace {

LoginScreenState::FlowFactory &flowFactory()
{
    // Built on first use and shared by the whole process, so a factory set through setFlowFactory
    // serves the flows of every LoginScreenState started later.
    static LoginScreenState::FlowFactory factory = [] { return std::make_unique<GoogleLoginFlow>(); };
    return factory;
}

QString describe(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return kestrove::errorText(e);
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace

LoginScreenState::LoginScreenState(QObject *parent) : QObject(parent) {}

void LoginScreenState::setFlowFactory(FlowFactory factory) { flowFactory() = std::move(factory); }

void LoginScreenState::setApi(KestroveApi *api)
{
    if (m_api == api)
        return;
    m_api = api;
    emit apiChanged();
}

void LoginScreenState::setBusyAndError(bool busy, std::optional<QString> error)
{
    const bool busyChanges = m_busy != busy;
    const bool errorChanges = m_error != error;
    // Both fields are stored before either signal goes out, so a handler of busyChanged already
    // reads the new error.
    m_busy = busy;
    m_error = std::move(error);
    if (busyChanges)
        emit busyChanged();
    if (errorChanges)
        emit errorChanged();
}

QString LoginScreenState::trimEmail(const QString &text)
{
    auto blank = [](QChar c) { return c.isSpace() || c == QChar(0xFEFF); };
    qsizetype begin = 0;
    qsizetype end = text.size();
    // " a@b " has 5 characters: begin stops at 1 and end at 4, so mid(1, 3) gives "a@b". For blank
    // text begin reaches end and the result is empty.
    while (begin < end && blank(text[begin]))
        ++begin;
    while (end > begin && blank(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

void LoginScreenState::setGoogleState(bool busy, bool waiting)
{
    const bool busyChanges = m_googleBusy != busy;
    const bool waitingChanges = m_waitingForBrowser != waiting;
    m_googleBusy = busy;
    m_waitingForBrowser = waiting;
    if (busyChanges)
        emit googleBusyChanged();
    if (waitingChanges)
        emit waitingForBrowserChanged();
}

void LoginScreenState::cancelGoogle()
{
    if (m_flow)
        m_flow->cancel();
}

void LoginScreenState::submit(const QString &email, const QString &password)
{
    QCoro::connect(submitAsync(email, password), this, [] {});
}

void LoginScreenState::google()
{
    QCoro::connect(googleAsync(), this, [] {});
}

// The strings are taken by value because the coroutine outlives the references its caller passed
// to submit.
QCoro::Task<> LoginScreenState::submitAsync(QString email, QString password)
{
    QPointer<LoginScreenState> self(this);
    QPointer<KestroveApi> api = m_api;
    if (!api)
        co_return;
    setBusyAndError(true, std::nullopt);
    std::exception_ptr failure;
    try {
        co_await api->login(trimEmail(email), password);
        if (self)
            emit self->signedIn();
    } catch (...) {
        failure = std::current_exception();
    }
    // The screen may have ended while the request ran, or inside signedIn.
    if (!self)
        co_return;
    // Without a failure the current error is handed back, so errorChanged stays silent.
    self->setBusyAndError(false, failure ? std::optional<QString>(describe(failure)) : self->m_error);
}

QCoro::Task<> LoginScreenState::googleAsync()
{
    QPointer<LoginScreenState> self(this);
    QPointer<KestroveApi> api = m_api;
    if (!api)
        co_return;
    setBusyAndError(true, std::nullopt);
    setGoogleState(true, true);
    std::exception_ptr failure;
    try {
        // The coroutine owns the flow and m_flow only borrows it, so the pointer is reset after
        // the try block.
        const std::unique_ptr<GoogleLoginFlow> flow = flowFactory()();
        m_flow = flow.get();
        const QString credential = co_await flow->obtainCredential();
        // The credential has arrived: the browser is no longer awaited, but googleBusy holds until
        // the API has answered.
        if (self)
            self->setGoogleState(true, false);
        // The API client goes only with the application itself.
        if (api) {
            co_await api->loginWithGoogle(credential);
            if (self)
                emit self->signedIn();
        }
    } catch (const GoogleLoginFlow::Cancelled &) {
        // The user's own choice: nothing to report.
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    self->m_flow = nullptr;
    self->setGoogleState(false, false);
    self->setBusyAndError(false, failure ? std::optional<QString>(describe(failure)) : self->m_error);
}
