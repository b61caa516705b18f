/*
 * Supplies the process-wide settings and the extra trusted certificates they name. At start the
 * JSON file is read over the built-in values, the certificate files are checked, and the result
 * becomes current; a fault in either step puts the built-in values in force as a whole. The extra
 * certificates join the system's roots in Qt's default TLS configuration, either at once or after
 * a helper thread has read the system's roots. On that second path a future tells when the roots
 * are in place.
 */
#include "settings.h"

#include "core/trusted_roots.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QPromise>
#include <QUrl>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

namespace kestrove {

namespace {

Settings &currentSettings()
{
    // Built on first use, so reading the settings before loadAtStart gives the built-in ones.
    static Settings s = Settings::defaults();
    return s;
}

bool checkUrl(const QString &text, const QString &scheme, QString *why)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != scheme || url.host().isEmpty()) {
        *why = QStringLiteral("must be a %1:// URL with a host").arg(scheme);
        return false;
    }
    // Paths such as "/api/login" are appended directly to the service URL, so even a lone "/"
    // counts as a path and is refused; a port is allowed.
    if (!url.path().isEmpty() || url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty()) {
        *why = QStringLiteral("must have no path, query or user (no trailing \"/\" either)");
        return false;
    }
    return true;
}

// Start-up input is read only from regular files of a sane size: a device would feed it
// without end, a FIFO would block the start for ever.
constexpr qint64 maxInputFile = 1024 * 1024;

std::optional<QByteArray> readInputFile(const QString &path, QString *why)
{
    const QFileInfo info(path);
    // A missing file is let through, so that open() supplies the reason.
    if (info.exists() && !info.isFile()) {
        *why = QStringLiteral("not a regular file");
        return std::nullopt;
    }
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *why = f.errorString();
        return std::nullopt;
    }
    // One byte past the limit tells the cases apart: a file of 1048576 bytes passes, a larger one
    // yields 1048577 and is refused.
    QByteArray data = f.read(maxInputFile + 1);
    if (data.size() > maxInputFile) {
        *why = QStringLiteral("larger than 1 MiB");
        return std::nullopt;
    }
    return data;
}

// An empty result means failure, and "why" is then set; no other case leaves the list empty.
QList<QSslCertificate> readPem(const QString &path, QString *why)
{
    QString fault;
    const std::optional<QByteArray> data = readInputFile(path, &fault);
    if (!data) {
        *why = QStringLiteral("cannot read %1: %2").arg(path, fault);
        return {};
    }
    const auto certs = QSslCertificate::fromData(*data, QSsl::Pem);
    if (certs.isEmpty())
        *why = QStringLiteral("%1 holds no PEM certificate").arg(path);
    return certs;
}

} // namespace

Settings Settings::defaults()
{
    Settings s;
    s.serviceBaseUrl = QStringLiteral("https://connect.kestrove.com");
    s.signalingUrl = QStringLiteral("wss://connect.kestrove.com:8443");
    s.iceServers = {
        {QStringLiteral("stun:stun.l.google.com:19302"), std::nullopt, std::nullopt},
        {QStringLiteral("stun:stun1.l.google.com:19302"), std::nullopt, std::nullopt},
        {QStringLiteral("stun:connect.kestrove.com:3478"), std::nullopt, std::nullopt},
        {QStringLiteral("turn:connect.kestrove.com:3478"), QStringLiteral("kestrove"),
         QStringLiteral("4f1c9a7e2b8d6035e91a7c4b0d2f8e63")},
    };
    return s;
}

Settings Settings::fromFile(const QString &path, QString *fault)
{
    fault->clear();
    if (!QFileInfo::exists(path))
        return defaults();
    // Every fault found in the file ends here and drops what was already read: a valid
    // signalingUrl does not survive a bad iceServers entry.
    auto fail = [&](const QString &why) {
        *fault = QStringLiteral("%1: %2; using the built-in settings").arg(path, why);
        return defaults();
    };
    QString readFault;
    const std::optional<QByteArray> data = readInputFile(path, &readFault);
    if (!data)
        return fail(readFault);
    QJsonParseError perr;
    const auto doc = QJsonDocument::fromJson(*data, &perr);
    if (perr.error != QJsonParseError::NoError)
        return fail(QStringLiteral("not valid JSON (%1 at offset %2)").arg(perr.errorString()).arg(perr.offset));
    if (!doc.isObject())
        return fail(QStringLiteral("not a JSON object"));
    const QJsonObject o = doc.object();
    Settings s = defaults();
    QString why;

    if (o.contains(u"serviceBaseUrl")) {
        const auto v = o.value(u"serviceBaseUrl");
        if (!v.isString() || !checkUrl(v.toString(), QStringLiteral("https"), &why))
            return fail(QStringLiteral("\"serviceBaseUrl\" %1").arg(v.isString() ? why : QStringLiteral("must be a text")));
        s.serviceBaseUrl = v.toString();
    }
    if (o.contains(u"signalingUrl")) {
        const auto v = o.value(u"signalingUrl");
        if (!v.isString() || !checkUrl(v.toString(), QStringLiteral("wss"), &why))
            return fail(QStringLiteral("\"signalingUrl\" %1").arg(v.isString() ? why : QStringLiteral("must be a text")));
        s.signalingUrl = v.toString();
    }
    if (o.contains(u"iceServers")) {
        const auto v = o.value(u"iceServers");
        if (!v.isArray())
            return fail(QStringLiteral("\"iceServers\" must be a list"));
        // The host may hold no ":", "?" or white space, so IPv6 literals and a "?transport=udp"
        // suffix are refused.
        static const QRegularExpression form(QStringLiteral("^(stun|turn):[^:?\\s]+:\\d{1,5}$"));
        // The list replaces the built-in servers instead of adding to them; an empty one leaves
        // none.
        s.iceServers.clear();
        int i = 0;
        for (const auto &e : v.toArray()) {
            const QString at = QStringLiteral("\"iceServers\"[%1]").arg(i++);
            if (!e.isObject())
                return fail(at + QStringLiteral(" must be an object"));
            const auto eo = e.toObject();
            const auto urls = eo.value(u"urls");
            if (!urls.isString() || !form.match(urls.toString()).hasMatch())
                return fail(at + QStringLiteral(".urls must be a text like \"stun:host:port\" or \"turn:host:port\""));
            IceServer ice{urls.toString(), std::nullopt, std::nullopt};
            // Each key is paired with a pointer into "ice", so both optional fields go through one
            // check; an absent key leaves its field unset, unlike an empty text.
            for (auto [key, slot] : {std::pair{u"username", &ice.username}, std::pair{u"credential", &ice.credential}}) {
                if (!eo.contains(key))
                    continue;
                if (!eo.value(key).isString())
                    return fail(at + QStringLiteral(".%1 must be a text").arg(QStringView(key)));
                *slot = eo.value(key).toString();
            }
            s.iceServers.append(ice);
        }
    }
    if (o.contains(u"caCertificates")) {
        const auto v = o.value(u"caCertificates");
        if (!v.isArray())
            return fail(QStringLiteral("\"caCertificates\" must be a list of file paths"));
        for (const auto &e : v.toArray()) {
            if (!e.isString())
                return fail(QStringLiteral("\"caCertificates\" must be a list of file paths"));
            // Read now only to prove the file usable; the paths are kept, and the certificates are
            // read again when they are trusted.
            if (readPem(e.toString(), &why).isEmpty())
                return fail(QStringLiteral("\"caCertificates\": ") + why);
            s.caCertificates.append(e.toString());
        }
    }
    return s;
}

QString Settings::defaultFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/kestrove-viewer/settings.json");
}

const Settings &Settings::current() { return currentSettings(); }

void Settings::setCurrent(const Settings &settings) { currentSettings() = settings; }

void Settings::loadAtStart()
{
    QString fault;
    Settings s = fromFile(defaultFilePath(), &fault);
    if (!fault.isEmpty())
        std::fprintf(stderr, "kestrove-viewer: %s\n", qPrintable(fault));
    // The files are read a second time here and may have changed since, so this can fail after
    // fromFile accepted them.
    if (!trustExtraCertificatesSoon(s.caCertificates, &fault)) {
        std::fprintf(stderr, "kestrove-viewer: %s\n", qPrintable(fault));
        s = defaults();
    }
    setCurrent(s);
}

namespace {

// All or nothing: one bad file discards the rest. No paths at all gives an empty list, which is
// success.
std::optional<QList<QSslCertificate>> readAll(const QStringList &pemFiles, QString *fault)
{
    QList<QSslCertificate> extra;
    for (const auto &path : pemFiles) {
        const auto certs = readPem(path, fault);
        if (certs.isEmpty())
            return std::nullopt;
        extra += certs;
    }
    return extra;
}

// Setting roots explicitly stops on-demand loading of the system's, so those are kept too.
void trust(const QList<QSslCertificate> &systemRoots, const QList<QSslCertificate> &extra)
{
    auto conf = QSslConfiguration::defaultConfiguration();
    auto roots = conf.caCertificates();
    // Roots set by an earlier call are kept and extended; the system's are used only when none are
    // set yet.
    if (roots.isEmpty())
        roots = systemRoots;
    conf.setCaCertificates(roots + extra);
    QSslConfiguration::setDefaultConfiguration(conf);
}

// Owns the loading thread; dies with the application object, joining the thread first so
// that nothing of it outlives Qt.
class RootsLoader final : public QObject {
public:
    explicit RootsLoader(QList<QSslCertificate> extra) : QObject(QCoreApplication::instance())
    {
        auto promise = std::make_shared<QPromise<void>>();
        setTrustedRootsReady(promise->future());
        promise->start();
        m_thread = std::thread([this, promise, extra = std::move(extra)] {
            QList<QSslCertificate> roots = QSslConfiguration::systemCaCertificates();
            // Queued to this object's thread, so the default configuration is changed there. That
            // also means m_thread has been assigned by the time this runs.
            QMetaObject::invokeMethod(this, [this, promise, roots = std::move(roots), extra] {
                trust(roots, extra);
                promise->finish();
                // The thread has nothing left but to return from the queuing, so this wait is
                // short; the destructor then finds nothing to join.
                m_thread.join();
                deleteLater();
            }, Qt::QueuedConnection);
        });
    }
    ~RootsLoader() override
    {
        // Reached when the application ends before the queued call has run; destroying a joinable
        // std::thread would end the process.
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::thread m_thread;
};

} // namespace

bool trustExtraCertificates(const QStringList &pemFiles, QString *fault)
{
    const auto extra = readAll(pemFiles, fault);
    if (!extra)
        return false;
    // Without extra certificates the configuration stays untouched, which keeps any on-demand
    // loading of the system's roots. Those are read here only if no roots are set yet.
    if (!extra->isEmpty())
        trust(QSslConfiguration::defaultConfiguration().caCertificates().isEmpty()
                ? QSslConfiguration::systemCaCertificates()
                : QList<QSslCertificate>(),
            *extra);
    return true;
}

bool trustExtraCertificatesSoon(const QStringList &pemFiles, QString *fault)
{
    auto extra = readAll(pemFiles, fault);
    if (!extra)
        return false;
    // The application object owns the loader, which deletes itself when done; true here means the
    // files were good, not that the roots are in force.
    if (!extra->isEmpty())
        new RootsLoader(std::move(*extra));
    return true;
}

} // namespace kestrove
