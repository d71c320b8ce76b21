/*
 * Draws a scene into an image without a window. One headless context, made on first use, holds the
 * renderer that the instances share, while each instance keeps its own pair of framebuffers inside
 * that context. A snapshot checks its input, lets the delegate update, then takes the context's
 * mutex and makes the context current, since the GL calls after that depend on both. It then sizes
 * the framebuffers, draws, reduces the result to one sample per pixel, reads it back and turns it
 * the right way up.
 */
#include "gfx/OffscreenRenderer.hpp"

#include <algorithm>
#include <cstring>
#include <epoxy/egl.h>
#include <epoxy/gl.h>
#include <string>

#ifndef EGL_PLATFORM_SURFACELESS_MESA
#define EGL_PLATFORM_SURFACELESS_MESA 0x31DD
#endif

namespace nodlet {

namespace {

// Matches whole words in a space-separated list, since plain strstr would also accept a longer
// name that starts with the wanted one: looking for "EGL_EXT_device" in "EGL_EXT_device_base"
// finds '_' after the match and moves on. Stepping by n lands at most on the terminator, because n
// characters have just matched. A null list has no extensions.
bool hasExtension(const char* list, const char* name) {
    if (!list) return false;
    const std::size_t n = std::strlen(name);
    for (const char* p = list; (p = std::strstr(p, name)); p += n)
        if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) return true;
    return false;
}

/// The process's one headless context. Made on first use and kept until exit (never torn down: the
/// shared renderer's objects live in it and static destruction order is not ours to choose).
struct HeadlessContext {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    // Set by the constructor's last step, so a null renderer means that some step failed and
    // `failure` says which.
    std::shared_ptr<Renderer> renderer;
    std::string failure;
    // Recursive, so that a thread already holding it, for instance while a snapshot draws, can
    // call sharedRenderer without deadlocking.
    std::recursive_mutex mutex;

    // Binds no draw or read surface, so there is no default framebuffer to draw to; drawing has to
    // go to a framebuffer object.
    bool makeCurrent() const {
        return eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context) == EGL_TRUE;
    }

    EGLDisplay openDisplay(std::string& why) {
        // Asking with EGL_NO_DISPLAY returns the client extensions, which are known before a
        // display exists. A null answer means that EGL cannot list them, so neither platform below
        // can be looked up.
        const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
        if (!clientExtensions) {
            why = "EGL has no client extensions";
            return EGL_NO_DISPLAY;
        }
        if (hasExtension(clientExtensions, "EGL_MESA_platform_surfaceless")) {
            EGLDisplay d =
                eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
            EGLint major = 0, minor = 0;
            // Having a display handle does not mean that it works; initialization decides. A
            // failure here falls through to the device platform.
            if (d != EGL_NO_DISPLAY && eglInitialize(d, &major, &minor)) return d;
        }
        if (hasExtension(clientExtensions, "EGL_EXT_platform_device") &&
            hasExtension(clientExtensions, "EGL_EXT_device_enumeration")) {
            // Looks at up to eight devices and takes the first whose display initializes, in the
            // order EGL lists them.
            EGLDeviceEXT devices[8];
            EGLint count = 0;
            if (eglQueryDevicesEXT(8, devices, &count)) {
                for (EGLint i = 0; i < count; ++i) {
                    EGLDisplay d = eglGetPlatformDisplayEXT(EGL_PLATFORM_DEVICE_EXT, devices[i], nullptr);
                    EGLint major = 0, minor = 0;
                    if (d != EGL_NO_DISPLAY && eglInitialize(d, &major, &minor)) return d;
                }
            }
        }
        why = "neither the surfaceless nor the device platform of EGL is available";
        return EGL_NO_DISPLAY;
    }

    // Runs the steps in the order EGL needs: display, API, configuration, context, make current,
    // renderer. A failing step stores its reason and returns rather than throwing, so that
    // available() can answer false and require() can report the reason later.
    HeadlessContext() {
        std::string why;
        display = openDisplay(why);
        if (display == EGL_NO_DISPLAY) {
            failure = why;
            return;
        }
        // EGL's default API is OpenGL ES, so desktop OpenGL has to be bound before the context is
        // created.
        if (!eglBindAPI(EGL_OPENGL_API)) {
            failure = "EGL cannot bind OpenGL";
            return;
        }
        const EGLint configAttributes[] = {EGL_SURFACE_TYPE,
                                           EGL_PBUFFER_BIT,
                                           EGL_RED_SIZE,
                                           8,
                                           EGL_GREEN_SIZE,
                                           8,
                                           EGL_BLUE_SIZE,
                                           8,
                                           EGL_ALPHA_SIZE,
                                           8,
                                           EGL_DEPTH_SIZE,
                                           24,
                                           EGL_RENDERABLE_TYPE,
                                           EGL_OPENGL_BIT,
                                           EGL_NONE};
        EGLConfig config = nullptr;
        EGLint configs = 0;
        // eglChooseConfig may succeed and still match nothing, hence the separate test of the
        // count.
        if (!eglChooseConfig(display, configAttributes, &config, 1, &configs) || configs < 1) {
            // Surfaceless contexts need no surface type; some drivers list no pbuffer configs.
            const EGLint anyConfig[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
            if (!eglChooseConfig(display, anyConfig, &config, 1, &configs) || configs < 1) {
                failure = "EGL offers no OpenGL configuration";
                return;
            }
        }
        const EGLint contextAttributes[] = {EGL_CONTEXT_MAJOR_VERSION,
                                            3,
                                            EGL_CONTEXT_MINOR_VERSION,
                                            3,
                                            EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                            EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                            EGL_NONE};
        context = eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttributes);
        if (context == EGL_NO_CONTEXT) {
            failure = "EGL refused an OpenGL 3.3 core context";
            return;
        }
        if (!makeCurrent()) {
            failure = "the OpenGL context could not be made current";
            return;
        }
        try {
            // The callback captures `this`, which stays valid because get() never deletes the
            // object.
            renderer = std::make_shared<Renderer>([this] { return makeCurrent(); });
        } catch (const Error& e) {
            failure = e.what();
        }
    }

    static HeadlessContext& get() {
        // A function-local static is initialized once, even when several threads arrive together.
        // An object that recorded a failure is kept as well, so later calls report the same reason
        // without trying again.
        static HeadlessContext* shared = new HeadlessContext();
        return *shared;
    }

    void require() const {
        if (!renderer) throw GraphicsError("No OpenGL context could be made: " + failure);
    }
};

} // namespace

// Two render targets of the same size: a multisampled one with depth and stencil for drawing the
// scene, and a single-sample colour one that receives the finished picture and is read back. Zero
// names mean that nothing is allocated.
struct OffscreenRenderer::Framebuffer {
    GLuint msFbo = 0, msColor = 0, msDepth = 0;
    GLuint fbo = 0, color = 0;
    int width = 0, height = 0, samples = 0;

    // Needs the context current. GL ignores the name 0 when deleting, so this also works on an
    // empty or half-built object. Resetting the fields makes the next ensure() build again.
    void release() {
        glDeleteFramebuffers(1, &msFbo);
        glDeleteTextures(1, &msColor);
        glDeleteRenderbuffers(1, &msDepth);
        glDeleteFramebuffers(1, &fbo);
        glDeleteRenderbuffers(1, &color);
        *this = {};
    }

    void ensure(int w, int h, int s) {
        // Snapshots that repeat the same size and sample count reuse the buffers; a change in any
        // of the three rebuilds both targets.
        if (msFbo && w == width && h == height && s == samples) return;
        release();
        width = w;
        height = h;
        samples = s;
        // A texture, so that the renderer's own program resolves it (see Renderer::resolveMultisample).
        glGenTextures(1, &msColor);
        glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, msColor);
        // The last argument asks for fixed sample locations. GL requires them when a framebuffer
        // mixes a multisampled texture with a renderbuffer, as this one does with its depth
        // buffer, and the sample counts of the two must agree too.
        glTexImage2DMultisample(GL_TEXTURE_2D_MULTISAMPLE, std::max(s, 1), GL_RGBA8, w, h, GL_TRUE);
        glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, 0);
        glGenRenderbuffers(1, &msDepth);
        glBindRenderbuffer(GL_RENDERBUFFER, msDepth);
        glRenderbufferStorageMultisample(GL_RENDERBUFFER, std::max(s, 1), GL_DEPTH24_STENCIL8, w, h);
        glGenFramebuffers(1, &msFbo);
        glBindFramebuffer(GL_FRAMEBUFFER, msFbo);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D_MULTISAMPLE, msColor, 0);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, msDepth);
        // The check applies to the framebuffer bound at this moment, so it has to come before the
        // second one is bound.
        const bool msOk = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
        glGenRenderbuffers(1, &color);
        glBindRenderbuffer(GL_RENDERBUFFER, color);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, w, h);
        glGenFramebuffers(1, &fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, color);
        const bool ok = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        if (!msOk || !ok) {
            // Frees the partial result before throwing, so that a later call does not take it for
            // a finished one.
            release();
            throw GraphicsError("The offscreen framebuffer could not be made");
        }
    }
};

// The framebuffer struct starts empty; GL objects are first made by a snapshot, which knows the
// size.
OffscreenRenderer::OffscreenRenderer() : framebuffer_(std::make_unique<Framebuffer>()) {
    HeadlessContext::get().require();
}

// GL names can be deleted only while their context is current, so the context is locked and bound
// first.
OffscreenRenderer::~OffscreenRenderer() {
    HeadlessContext& c = HeadlessContext::get();
    std::lock_guard lock(c.mutex);
    if (c.makeCurrent()) framebuffer_->release();
}

bool OffscreenRenderer::available() {
    return HeadlessContext::get().renderer != nullptr;
}

std::shared_ptr<Renderer> OffscreenRenderer::sharedRenderer() {
    HeadlessContext& c = HeadlessContext::get();
    c.require();
    std::lock_guard lock(c.mutex);
    if (!c.makeCurrent()) throw GraphicsError("No OpenGL context could be made: it cannot be made current");
    return c.renderer;
}

// Returns a shared pointer taken under the lock, so a caller keeps its technique alive even if
// setTechnique replaces it meanwhile.
std::shared_ptr<const Technique> OffscreenRenderer::technique() const {
    std::lock_guard lock(techniqueMutex_);
    return technique_;
}

void OffscreenRenderer::setTechnique(std::shared_ptr<const Technique> technique) {
    std::lock_guard lock(techniqueMutex_);
    technique_ = std::move(technique);
}

void OffscreenRenderer::update(double time) {
    if (auto d = delegate.lock()) d->updateAtTime(time);
}

Image OffscreenRenderer::snapshot(double time, int width, int height, int samples) {
    if (!scene || !pointOfView) throw GraphicsError("The offscreen renderer has no scene or point of view");
    if (width < 1 || height < 1 || width > 16384 || height > 16384)
        throw GraphicsError("The snapshot size " + std::to_string(width) + " × " + std::to_string(height) +
                            " is not possible");
    // Runs before the technique is fetched and the context locked, so a technique the delegate
    // sets now is used for this picture.
    if (auto d = delegate.lock()) d->updateAtTime(time);

    HeadlessContext& c = HeadlessContext::get();
    c.require();
    std::lock_guard lock(c.mutex);
    if (!c.makeCurrent()) throw GraphicsError("The OpenGL context could not be made current");
    GLint maxSamples = 1;
    glGetIntegerv(GL_MAX_SAMPLES, &maxSamples);
    // With a driver limit of 8, a request for 16 becomes 8 and a request for 0 becomes 1. The
    // inner max keeps the upper bound from falling below the lower one, which std::clamp requires.
    samples = std::clamp(samples, 1, std::max(1, int(maxSamples)));
    framebuffer_->ensure(width, height, samples);

    const auto technique = this->technique();
    if (technique && Renderer::readsSceneColor(*technique)) {
        // The renderer multisamples its own scene colour and composes into a single sample: no
        // full-screen pass runs per sample and no second resolve is needed.
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_->fbo);
        c.renderer->render(*scene, *pointOfView, width, height, time, technique.get(), samples);
    } else {
        // Draws into the multisampled target, then binds the single-sample one as the destination
        // before the resolve reads msColor. The sample count passed must be the one given to
        // ensure().
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_->msFbo);
        c.renderer->render(*scene, *pointOfView, width, height, time, technique.get());
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_->fbo);
        c.renderer->resolveMultisample(framebuffer_->msColor, samples, width, height);
    }
    glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer_->fbo);
    // Four bytes per pixel; the largest permitted size, 16384 × 16384, needs 1 GiB here and as
    // much again for the flipped copy.
    std::vector<std::uint8_t> raw(std::size_t(width) * std::size_t(height) * 4);
    // RGBA rows are a multiple of 4 bytes long, so this alignment adds no padding: a width of 5
    // gives rows of exactly 20 bytes, as the copy below assumes.
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, raw.data());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (glGetError() == GL_OUT_OF_MEMORY) throw GraphicsError("Out of graphics memory for the snapshot");

    // GL keeps the bottom row first; images keep the top row first.
    std::vector<std::uint8_t> rows(raw.size());
    const std::size_t row = std::size_t(width) * 4;
    // With a height of 3, output rows 0, 1 and 2 come from GL rows 2, 1 and 0.
    for (int y = 0; y < height; ++y)
        std::memcpy(rows.data() + std::size_t(y) * row, raw.data() + std::size_t(height - 1 - y) * row, row);
    return Image(width, height, std::move(rows));
}

} // namespace nodlet
