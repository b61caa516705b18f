#pragma once

#include <QObject>
#include <QtQml/qqml.h>

namespace kestrove {

// How video reaches the screen.
//  Gpu:      the scene graph on OpenGL, YUV frames converted and scaled by shaders (VideoOutput).
//  Software: the software scene graph; frames converted and scaled to the size shown on the
//            streaming thread (SIMD) and copied to the window, redrawing only what changed.
//  GlImage:  the OpenGL scene graph drawing those same ready-made images as a texture.
// Without a GPU, a software OpenGL rasterizer spends most of a core running the shaders and
// redrawing the whole window for every frame; the software path avoids both.
enum class VideoPath { Gpu, Software, GlImage };

// Chooses the path once, before any window exists: KESTROVE_VIDEO_PATH=gpu|software|gl-image
// forces one; otherwise a software OpenGL renderer (llvmpipe, softpipe, swrast) means Software.
VideoPath chooseVideoPath();
VideoPath videoPath();

} // namespace kestrove

// The chosen path, for the QML views.
class VideoPathInfo : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(VideoPath)
    QML_SINGLETON
    Q_PROPERTY(bool usesSink READ usesSink CONSTANT)
public:
    using QObject::QObject;
    static bool usesSink() { return kestrove::videoPath() == kestrove::VideoPath::Gpu; }
};
