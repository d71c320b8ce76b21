import QtQuick

Item {
    property real size: 20
    width: 1
    height: size
}
