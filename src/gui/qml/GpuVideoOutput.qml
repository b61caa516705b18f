import QtQuick
import QtMultimedia
import Kestrove

// The video on a GPU: YUV frames into the sink, converted and scaled by shaders.
VideoOutput {
    objectName: "videoOutput"
    property VideoRenderer renderer
    fillMode: VideoOutput.PreserveAspectFit
    onRendererChanged: if (renderer) renderer.setVideoSink(videoSink)
}
