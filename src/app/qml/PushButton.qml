import QtQuick
import QtQuick.Controls

// A Button that assistive technology can press: in Qt 6.4 a Button's AT-SPI "Press" action
// reports success without clicking.
Button {
    Accessible.onPressAction: if (enabled) clicked()
}
