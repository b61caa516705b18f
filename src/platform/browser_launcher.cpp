/*
 * Opens URLs with the desktop's default handler through one shared launcher; openUrl() never
 * suspends, so its task is already finished when returned.
 */
#include "browser_launcher.h"

#include <QDesktopServices>

namespace kestrove {

namespace {

class DesktopBrowserLauncher : public BrowserLauncher {
public:
    QCoro::Task<bool> openUrl(QUrl url) override { co_return QDesktopServices::openUrl(url); }
};

} // namespace

std::shared_ptr<BrowserLauncher> BrowserLauncher::system()
{
    static const auto launcher = std::make_shared<DesktopBrowserLauncher>();
    return launcher;
}

} // namespace kestrove
