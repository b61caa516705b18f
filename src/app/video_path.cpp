/*
 * Decides once per process how video is drawn. An environment variable can force the path;
 * otherwise detect looks at the OpenGL renderer. chooseVideoPath stores the result and, for the
 * software path, switches Qt Quick to its software scene graph, so it must run before the first
 * Quick window is made.
 */
#include "video_path.h"

#include <QByteArray>
#include <QDir>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>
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
    // Lower case first, so that "Software Rasterizer" matches too.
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
    // The string belongs to OpenGL and is read while the context is current; a null one counts as
    // software.
    const auto *renderer = reinterpret_cast<const char *>(context.functions()->glGetString(GL_RENDERER));
    const bool software = !renderer || softwareRenderer(QByteArray(renderer));
    context.doneCurrent();
    return software ? VideoPath::Software : VideoPath::Gpu;
}

} // namespace

VideoPath chooseVideoPath()
{
    // The first choice stands: a later change of the environment variable has no effect.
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
    if (path == VideoPath::Software)
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    chosen() = path;
    return path;
}

// Until chooseVideoPath has run this reports Gpu, without probing or storing anything.
VideoPath videoPath() { return chosen().value_or(VideoPath::Gpu); }

} // namespace kestrove
