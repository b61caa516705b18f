#pragma once

#include "core/ice_server.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace kestrove {

// Where the service lives. Fixed for the life of the process once the app has started.
struct Settings {
    QString serviceBaseUrl;
    QString signalingUrl;
    QList<IceServer> iceServers;
    QStringList caCertificates;

    static Settings defaults();

    // Reads a settings file over the defaults. A missing file gives the defaults silently;
    // a faulty one gives the defaults and `fault` names the file and what is wrong.
    static Settings fromFile(const QString &path, QString *fault);

    // $XDG_CONFIG_HOME/kestrove-viewer/settings.json (the generic config location).
    static QString defaultFilePath();

    // The settings in force for this process.
    static const Settings &current();
    static void setCurrent(const Settings &settings);

    // Loads the default file, reports a fault on stderr, makes the result current and
    // trusts its extra CA certificates. Called once at start.
    static void loadAtStart();
};

// Adds the PEM certificates of these files to the trusted roots of this process.
// Returns false and sets `fault` when a file cannot be read or holds no certificate.
bool trustExtraCertificates(const QStringList &pemFiles, QString *fault);

// The same, with the files checked at once but the system's roots (which must be kept beside
// the extra ones, and take 100-300 ms to read) loaded on a thread of their own; the roots
// take effect on the main thread, and trustedRootsReady() finishes then. Needs a
// QCoreApplication.
bool trustExtraCertificatesSoon(const QStringList &pemFiles, QString *fault);

} // namespace kestrove
