import QtQuick

// A spring given as (response in seconds, damping fraction), the same closed-form curve as every other
// spring of the desktop.
NumberAnimation {
    property real response: 0.3
    property real damping: 1
    duration: motion.springDuration(response, damping)
    easing: motion.springCurve(response, damping)
}
