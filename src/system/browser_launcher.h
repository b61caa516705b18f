#pragma once

// Opens a URL in the system's default browser, never in a view inside the application.

#include <QUrl>
#include <memory>
#include <qcoro/qcorotask.h>

namespace kestrove {

class BrowserLauncher {
public:
    virtual ~BrowserLauncher() = default;
    // True when the URL was handed to a browser; false when none could take it.
    virtual QCoro::Task<bool> openUrl(QUrl url) = 0;

    // The desktop's launcher (QDesktopServices).
    static std::shared_ptr<BrowserLauncher> system();
};

} // namespace kestrove
