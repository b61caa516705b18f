#include "gui/video/video_path.h"

#include <QByteArray>
#include <QDir>
#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QWindow>
#include <cstdio>
#include <optional>

namespace kestrove {

namespace {

std::optional<VideoPath> &chosen()
{
    static std::optional<VideoPath> path;
    return path;
}

bool softwareRenderer(const QByteArray &renderer)
{
    const QByteArray r = renderer.toLower();
    return r.contains("llvmpipe") || r.contains("softpipe") || r.contains("swrast")
        || r.contains("software rasterizer");
}

VideoPath detect()
{
#ifdef Q_OS_LINUX
    // No DRM device: whatever OpenGL there is rasterizes on the CPU. Saves creating a context.
    if (QDir(QStringLiteral("/dev/dri")).entryList({QStringLiteral("renderD*"), QStringLiteral("card*")}, QDir::System).isEmpty())
        return VideoPath::Software;
#endif
    QOpenGLContext context;
    QOffscreenSurface surface;
    surface.create();
    if (!context.create() || !context.makeCurrent(&surface))
        return VideoPath::Software;
    const auto *renderer = reinterpret_cast<const char *>(context.functions()->glGetString(GL_RENDERER));
    const bool software = !renderer || softwareRenderer(QByteArray(renderer));
    context.doneCurrent();
    return software ? VideoPath::Software : VideoPath::Gpu;
}

// On X11 the software loop draws an update 5 ms after it is asked for, a third of a frame's delay
// to the screen, and drawing the frame at once instead left the timed draw to run a second,
// empty pass per frame. Qt reads the delay once, at the first update any window asks for; the
// setting is then taken back so that the browser started for sign-in does not inherit it.
void drawUpdatesAtOnce()
{
    constexpr char name[] = "QT_QPA_UPDATE_IDLE_TIME";
    if (!qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb") || qEnvironmentVariableIsSet(name))
        return;
    qputenv(name, "0");
    QWindow probe;
    probe.create();
    probe.requestUpdate();
    qunsetenv(name);
}

} // namespace

VideoPath chooseVideoPath()
{
    if (chosen())
        return *chosen();
    const QByteArray forced = qgetenv("KESTROVE_VIDEO_PATH");
    VideoPath path;
    if (forced == "gpu")
        path = VideoPath::Gpu;
    else if (forced == "software")
        path = VideoPath::Software;
    else if (forced == "gl-image")
        path = VideoPath::GlImage;
    else {
        if (!forced.isEmpty() && forced != "auto")
            std::fprintf(stderr, "KESTROVE_VIDEO_PATH: unknown value \"%s\" (gpu, software, gl-image or auto)\n",
                forced.constData());
        path = detect();
    }
    if (path == VideoPath::Software) {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        drawUpdatesAtOnce();
    }
    chosen() = path;
    return path;
}

VideoPath videoPath() { return chosen().value_or(VideoPath::Gpu); }

} // namespace kestrove
