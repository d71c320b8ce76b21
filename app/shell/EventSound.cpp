#include "shell/EventSound.hpp"

#include <canberra.h>

namespace nodlet::EventSound {

namespace {
// One context for the process: a sound still playing is cut off when its context is destroyed.
ca_context* context() {
    static ca_context* shared = [] {
        ca_context* made = nullptr;
        if (ca_context_create(&made) != CA_SUCCESS) return static_cast<ca_context*>(nullptr);
        ca_context_change_props(made, CA_PROP_APPLICATION_NAME, "Nodlet", CA_PROP_APPLICATION_ID, "nodlet",
                                nullptr);
        // Only through the sound server (PulseAudio, or PipeWire's stand-in for it): without one the
        // library would fall back to the sound card itself and complain on stderr where there is none.
        if (ca_context_set_driver(made, "pulse") != CA_SUCCESS || ca_context_open(made) != CA_SUCCESS) {
            ca_context_destroy(made);
            return static_cast<ca_context*>(nullptr);
        }
        return made;
    }();
    return shared;
}
} // namespace

void play(const std::string& eventId) {
    if (ca_context* ctx = context())
        ca_context_play(ctx, 0, CA_PROP_EVENT_ID, eventId.c_str(), nullptr); // no sound server: silent
}

} // namespace nodlet::EventSound
