/*
 * Draws a scene into whichever framebuffer is bound when render is called, either directly or
 * through the passes of a technique. A frame drops uploads whose data has died, gathers
 * projection, lights and environment into the per-frame fields of Impl, flattens the node tree
 * into sorted draw items, draws them and then adds the particles. GL objects are made on first use
 * and kept across frames, so several scenes can take turns in one renderer. Apart from
 * prepareTechnique, which calls the makeCurrent callback, drawing and reading work on whatever
 * context is current. An error in a technique falls back to the direct drawing.
 */
#include "gfx/Renderer.hpp"

#include "gfx/EnvironmentLight.hpp"
#include "gfx/ParticleSystem.hpp"
#include "gfx/ShaderSource.hpp"
#include "platform/Log.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <epoxy/gl.h>
#include <glm/gtc/matrix_inverse.hpp>
#include <glm/gtc/type_ptr.hpp>
#include <set>
#include <unordered_map>

namespace nodlet {

namespace {

// WORKAROUND: Mesa llvmpipe: glGenerateMipmap runs a blit shader that is compiled afresh in every
// process (the shader cache does not keep it), about a tenth of a second of start-up for a snapshot.
// The 2 × 2 box filter here is what glGenerateMipmap computes, level by level, on the CPU.
template <typename T, typename Average>
void uploadMipmaps(GLint internalFormat, GLenum type, const T* base, int width, int height, Average average) {
    // The level pointer starts at the caller's pixels and afterwards points into previous, so one
    // vector is read while the other is written, and the swap lets both allocations serve again.
    // The base must hold width × height × 4 values and both sizes must be at least 1, since the
    // clamps below index the last row and column. texture() and environmentOf() turn empty images
    // away before they get here.
    std::vector<T> previous, next;
    const T* level = base;
    int w = width, h = height;
    for (int l = 0;; ++l) {
        glTexImage2D(GL_TEXTURE_2D, l, internalFormat, w, h, 0, GL_RGBA, type, level);
        if (w == 1 && h == 1) break;
        const int nw = std::max(1, w / 2), nh = std::max(1, h / 2);
        next.resize(std::size_t(nw) * std::size_t(nh) * 4);
        for (int y = 0; y < nh; ++y) {
            // The clamp matters once one side has shrunk to 1. A 4 × 1 image goes to 2 × 1 and
            // then 1 × 1: with h = 1 both row0 and row1 are row 0, so each output pixel averages
            // its two columns twice over and nothing past the only row is read.
            const T* row0 = level + std::size_t(std::min(2 * y, h - 1)) * std::size_t(w) * 4;
            const T* row1 = level + std::size_t(std::min(2 * y + 1, h - 1)) * std::size_t(w) * 4;
            T* out = next.data() + std::size_t(y) * std::size_t(nw) * 4;
            for (int x = 0; x < nw; ++x) {
                const std::size_t x0 = std::size_t(std::min(2 * x, w - 1)) * 4;
                const std::size_t x1 = std::size_t(std::min(2 * x + 1, w - 1)) * 4;
                for (int c = 0; c < 4; ++c)
                    out[std::size_t(x) * 4 + std::size_t(c)] =
                        average(row0[x0 + std::size_t(c)], row0[x1 + std::size_t(c)],
                                row1[x0 + std::size_t(c)], row1[x1 + std::size_t(c)]);
            }
        }
        previous.swap(next);
        level = previous.data();
        w = nw;
        h = nh;
    }
}

void uploadMipmaps8(const std::uint8_t* rgba, int width, int height) {
    // Adding 2 before the division rounds to nearest instead of down: 10, 10, 11 and 12 sum to 43,
    // and 45 / 4 gives 11 where 43 / 4 would give 10. Without it each level would come out
    // slightly darker than the one above.
    uploadMipmaps(
        GL_RGBA8, GL_UNSIGNED_BYTE, rgba, width, height,
        [](unsigned a, unsigned b, unsigned c, unsigned d) { return std::uint8_t((a + b + c + d + 2) / 4); });
}

void uploadMipmapsFloat(const float* rgba, int width, int height) {
    uploadMipmaps(GL_RGBA16F, GL_FLOAT, rgba, width, height,
                  [](float a, float b, float c, float d) { return ((a + b) + (c + d)) * 0.25f; });
}

// A linked GL program with its uniform locations remembered by name. A name the linker does not
// know is stored as -1 too, so it is looked up only once. The glUniform calls ignore location -1,
// which lets the callers set uniforms without asking whether this variant of the shader uses them.
struct Program {
    GLuint id = 0;
    std::unordered_map<std::string, GLint> locations;

    GLint loc(const std::string& name) {
        auto it = locations.find(name);
        if (it != locations.end()) return it->second;
        const GLint l = glGetUniformLocation(id, name.c_str());
        locations.emplace(name, l);
        return l;
    }
};

// Returns 0 on failure, with the driver's message appended to log; link() relies on that 0 to
// stop. On success the caller owns the shader object.
GLuint compileStage(GLenum type, const std::string& source, std::string& log) {
    const GLuint shader = glCreateShader(type);
    const char* text = source.c_str();
    glShaderSource(shader, 1, &text, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        GLint length = 0;
        glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
        // The buffer has at least one character, so data() is valid even when the driver reports
        // an empty log. The reported length counts the terminating zero, and appending through
        // c_str() stops there, which keeps stray zeros out of the message.
        std::string info(std::size_t(std::max(length, 1)), '\0');
        glGetShaderInfoLog(shader, length, nullptr, info.data());
        log += info.c_str();
        glDeleteShader(shader);
        return 0;
    }
    return shader;
}

/// The straight sRGB colour of a material slot as linear.
glm::vec3 linearColor(glm::vec3 c) {
    // Goes channel by channel, because the transfer curve is not linear and cannot be applied to a
    // sum or a scaled colour afterwards. Intensities are therefore multiplied in after this call,
    // never before it.
    return {EnvironmentLight::toLinear(c.r), EnvironmentLight::toLinear(c.g),
            EnvironmentLight::toLinear(c.b)};
}

GLenum wrapOf(WrapMode m) {
    switch (m) {
    case WrapMode::clamp:
        return GL_CLAMP_TO_EDGE;
    case WrapMode::repeat:
        return GL_REPEAT;
    case WrapMode::mirror:
        return GL_MIRRORED_REPEAT;
    case WrapMode::clampToBorder:
        return GL_CLAMP_TO_BORDER;
    }
    // Reached only for a value outside the enumeration; the switch covers each named mode.
    return GL_REPEAT;
}

void applyBlend(BlendMode mode) {
    // The factors expect premultiplied source colours, which is why the source factor is GL_ONE
    // and not GL_SRC_ALPHA. The equation is set back to add on every call, because a previous
    // subtract would otherwise stay in force for the next mode.
    glEnable(GL_BLEND);
    glBlendEquation(GL_FUNC_ADD);
    switch (mode) {
    case BlendMode::alpha:
        glBlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        break;
    case BlendMode::add:
        glBlendFuncSeparate(GL_ONE, GL_ONE, GL_ONE, GL_ONE);
        break;
    case BlendMode::replace:
        glDisable(GL_BLEND);
        break;
    case BlendMode::multiply:
        // Result is src · dst + dst · (1 - alpha). Over a destination of 0.8, an opaque 0.5 gives
        // 0.4; the same colour at alpha 0.5 arrives premultiplied as 0.25 and gives 0.2 + 0.4 =
        // 0.6, halfway between untouched and fully multiplied.
        glBlendFuncSeparate(GL_DST_COLOR, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        break;
    case BlendMode::screen:
        // Result is src + dst · (1 - src), so 0.5 over 0.5 gives 0.75 and the sum cannot pass 1
        // for inputs within 0 to 1.
        glBlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_COLOR, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        break;
    case BlendMode::subtract:
        // Colour becomes destination minus source. Alpha uses plain addition with factors zero and
        // one, so the destination's alpha stays as it was and a subtracting surface does not punch
        // holes in a transparent view.
        glBlendEquationSeparate(GL_FUNC_REVERSE_SUBTRACT, GL_FUNC_ADD);
        glBlendFuncSeparate(GL_ONE, GL_ONE, GL_ZERO, GL_ONE);
        break;
    }
}

const Material& defaultMaterial() {
    // One shared instance, so the pointer that a draw item takes to it stays valid for the life of
    // the process.
    static const Material m;
    return m;
}

// A light flattened out of the node tree for one frame. Colours may exceed 1 when the intensity is
// above 1000. For an ambient light the direction stays zero and must not be normalised; draw()
// takes the ambient branch before it touches the direction.
struct LightItem {
    glm::vec3 towardsLight{0.0f}; // world
    glm::vec3 color{0.0f};        // linear × intensity factor
    bool ambient = false;
    std::uint32_t categories = 0xFFFFFFFFu;
};

// One element of one node's geometry, ready to sort and draw. It owns nothing: the pointers lead
// into the scene, its geometries and their materials, so the scene must not change between
// collect() and the last draw() of that pass.
struct DrawItem {
    const Node* node = nullptr;
    const Geometry* geometry = nullptr;
    const std::vector<GeometryElement>* elements = nullptr; // the geometry's own, or a detail level's
    int element = 0;
    const Material* material = nullptr;
    glm::mat4 world{1.0f};
    float opacity = 1.0f;
    int order = 0;
    bool transparent = false;
    float depth = 0.0f; // eye-space distance of the node's origin, for back-to-front sorting
};

} // namespace

// All GL state and caches behind Renderer. The maps hand out pointers to their entries (programs,
// texture entries, the current environment); these survive later insertions because the map types
// used here do not move their elements, but not an erase, which is why sweep() runs before a frame
// picks up any of them.
struct Renderer::Impl {
    Renderer& owner;
    std::function<bool()> makeCurrent;
    GLuint vao = 0;
    GLuint borderSampler = 0;
    GLuint particleVao = 0, particleBuffer = 0;
    Program* particleProgram = nullptr;
    bool particleProgramFailed = false;

    // One map serves three kinds of program, kept apart by their keys: full-screen ones begin with
    // the word quad and a line break, surface ones with the number of the lighting model, and the
    // particle program uses a fixed word. Entries are never removed before the renderer is
    // destroyed, so a raw Program pointer stays good.
    std::unordered_map<std::string, std::unique_ptr<Program>> programs;
    std::set<std::string> failedPrograms;
    std::set<std::string> reportedTechniqueFailures;

    // The map is keyed by the address of the bytes, and an address can be handed out again once
    // its owner has died. The weak pointer tells the cases apart: if it has expired, the entry
    // belongs to former data even though the key matches.
    struct Buffer {
        std::weak_ptr<const Bytes> data;
        GLuint id = 0;
    };
    std::unordered_map<const Bytes*, Buffer> buffers;
    /// Largest index of each element buffer, so a mesh whose indices run past its vertices is skipped
    /// rather than read out of bounds by the driver.
    std::unordered_map<const Bytes*, std::pair<std::weak_ptr<const Bytes>, std::uint32_t>> maxIndices;

    // The entry is current only while the texture lives and its image still has the same pixel
    // storage. Comparing the storage address catches an image that was replaced in a living
    // texture; writing new values into the same storage goes unnoticed.
    struct TextureEntry {
        std::weak_ptr<Texture> texture;
        const std::uint8_t* pixels = nullptr;
        GLuint id = 0;
        bool hasAlpha = false;
    };
    std::unordered_map<const Texture*, TextureEntry> textures;
    std::unordered_map<int, GLuint> samplers;

    struct Environment {
        std::weak_ptr<Texture> texture;
        const std::uint8_t* pixels = nullptr;
        GLuint specular = 0;
        int lods = 0;
        std::array<glm::vec3, 9> sh{};
    };
    std::unordered_map<const Texture*, Environment> environments;

    struct Target {
        GLuint texture = 0, fbo = 0, depth = 0;
        int width = 0, height = 0;
    };
    std::map<std::string, Target> targets;
    struct SceneColor {
        GLuint fbo = 0, color = 0, depth = 0;        // drawn into (multisampled when the output is);
                                                     // color is a multisample texture
        GLuint resolvedFbo = 0, resolvedTexture = 0; // read by quad passes
        int width = 0, height = 0, samples = 0;
        /// The scene and technique whose drawing the resolved texture holds, null when none does.
        const Scene* scene = nullptr;
        const Technique* technique = nullptr;
    } sceneColor;
    /// The scene and technique whose frame the named targets hold, null when none does (several
    /// windows' scenes take turns in them).
    const Scene* targetsScene = nullptr;
    // These pointers, like those in sceneColor, are only compared with the addresses of the
    // current scene and technique and are never followed, so they may outlive what they point to.
    const Technique* targetsTechnique = nullptr;
    std::map<std::string, FloatImage> presets;

    // Per frame.
    Projection projection;
    float time = 0.0f;
    std::vector<LightItem> lights;
    const Environment* environment = nullptr;
    float environmentIntensity = 0.0f;
    glm::mat3 eyeToWorld{1.0f};

    Impl(Renderer& o, std::function<bool()> mc) : owner(o), makeCurrent(std::move(mc)) {}

    // ---- programs -------------------------------------------------------------------------------

    Program* link(const std::string& key, const std::string& vertex, const std::string& fragment,
                  std::string& log) {
        // The log holds only this attempt's messages. The counter goes up for failed builds as
        // well, as it is raised before the outcome is known. Only a successful program enters the
        // map; on failure the caller gets null and the text in log.
        log.clear();
        ++owner.compileCount_;
        const GLuint vs = compileStage(GL_VERTEX_SHADER, vertex, log);
        const GLuint fs = vs ? compileStage(GL_FRAGMENT_SHADER, fragment, log) : 0;
        if (!vs || !fs) {
            if (vs) glDeleteShader(vs);
            return nullptr;
        }
        const GLuint id = glCreateProgram();
        glAttachShader(id, vs);
        glAttachShader(id, fs);
        glLinkProgram(id);
        // A shader attached to a program is only marked for deletion here and goes away with the
        // program, so both branches below need no further clean-up of the stages.
        glDeleteShader(vs);
        glDeleteShader(fs);
        GLint ok = 0;
        glGetProgramiv(id, GL_LINK_STATUS, &ok);
        if (!ok) {
            GLint length = 0;
            glGetProgramiv(id, GL_INFO_LOG_LENGTH, &length);
            std::string info(std::size_t(std::max(length, 1)), '\0');
            glGetProgramInfoLog(id, length, nullptr, info.data());
            log += info.c_str();
            glDeleteProgram(id);
            return nullptr;
        }
        auto program = std::make_unique<Program>();
        program->id = id;
        Program* raw = program.get();
        programs[key] = std::move(program);
        return raw;
    }

    Program* quadProgram(const std::string& fragment, std::string& log) {
        // The fragment source itself is the key, so techniques with the same pass text share a
        // program. A failure is not remembered: each later call compiles again and fills log
        // afresh, which is how prepareTechnique can report the message every time it is asked. On
        // a cache hit log is left untouched.
        const std::string key = "quad\n" + fragment;
        auto it = programs.find(key);
        if (it != programs.end()) return it->second.get();
        return link(key, ShaderSource::fullScreenVertex, fragment, log);
    }

    // Into the bound framebuffer; leaves blending, depth and culling off.
    void resolve(GLuint msTexture, int samples, int w, int h) {
        std::string log;
        Program* p = quadProgram(ShaderSource::multisampleResolve, log);
        if (!p) throw GraphicsError("The multisample resolve did not compile: " + log);
        glViewport(0, 0, w, h);
        glDisable(GL_BLEND);
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_CULL_FACE);
        glDepthMask(GL_FALSE);
        glUseProgram(p->id);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, msTexture);
        glUniform1i(p->loc("u_source"), 0);
        glUniform1i(p->loc("u_samples"), std::max(samples, 1));
        glBindVertexArray(vao);
        // The vertex array is shared with draw(), which leaves attribute arrays enabled that point
        // into geometry buffers. This draw supplies no vertex data, so the four arrays are
        // switched off rather than fetched from buffers that may be shorter or already deleted.
        for (GLuint a = 0; a < 4; ++a)
            glDisableVertexAttribArray(a);
        glDrawArrays(GL_TRIANGLES, 0, 3);
        glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, 0);
        glDepthMask(GL_TRUE);
    }

    Program* surfaceProgram(LightingModel model, std::uint32_t features, int lightCount, const Geometry& g) {
        // The key is made of all that shapes the source: model, feature bits, number of lights,
        // declared uniforms and both modifier texts. Geometries that agree in these share a
        // program. The fragment marker between the modifiers keeps a text in the geometry slot
        // from matching the same text in the fragment slot.
        const std::string uniforms = ShaderSource::uniformDeclarations(g.uniforms);
        std::string key = std::to_string(int(model)) + ":" + std::to_string(features) + ":" +
                          std::to_string(lightCount) + "\n" + uniforms + "\n" + g.shaderModifiers.geometry +
                          "\n#fragment\n" + g.shaderModifiers.fragment;
        auto it = programs.find(key);
        if (it != programs.end()) return it->second.get();
        // A source that failed once is not tried again, so a broken modifier costs one compile and
        // one log entry instead of one per frame. Geometry using it is simply not drawn, as draw()
        // returns on null.
        if (failedPrograms.count(key)) return nullptr;
        std::string log;
        Program* p = link(
            key, ShaderSource::surfaceVertex(features, g.shaderModifiers, uniforms),
            ShaderSource::surfaceFragment(model, features, g.shaderModifiers, uniforms, lightCount), log);
        if (!p) {
            failedPrograms.insert(key);
            Log::error("Surface shader compile failed: " + log);
        }
        return p;
    }

    // ---- uploads --------------------------------------------------------------------------------

    GLuint buffer(const SharedBytes& data, GLenum target) {
        // Uploads the bytes once and returns the buffer name. The buffer is bound to target only
        // when an upload happens, so callers must bind the returned name themselves. Changing the
        // bytes in place does not cause a new upload; new contents need a new shared object.
        auto it = buffers.find(data.get());
        if (it != buffers.end() && !it->second.data.expired()) return it->second.id;
        if (it != buffers.end()) {
            glDeleteBuffers(1, &it->second.id);
            buffers.erase(it);
        }
        GLuint id = 0;
        glGenBuffers(1, &id);
        glBindBuffer(target, id);
        glBufferData(target, GLsizeiptr(data->size()), data->data(), GL_STATIC_DRAW);
        buffers[data.get()] = {data, id};
        ++owner.stats_.buffersUploaded;
        return id;
    }

    std::uint32_t maxIndex(const GeometryElement& el) {
        // Scans the index data once and remembers the result for as long as the bytes live.
        // Callers must have checked that bytesPerIndex is 1, 2 or 4, as it is the divisor below
        // and selects how an index is read; draw() does so first.
        auto it = maxIndices.find(el.data.get());
        if (it != maxIndices.end() && !it->second.first.expired()) return it->second.second;
        std::uint32_t top = 0;
        const std::uint8_t* d = el.data->data();
        const std::size_t n = el.data->size() / std::size_t(el.bytesPerIndex);
        for (std::size_t k = 0; k < n; ++k) {
            std::uint32_t v = 0;
            // The copy through memcpy avoids reading a wider integer from a byte address that may
            // not be aligned for it.
            if (el.bytesPerIndex == 4)
                std::memcpy(&v, d + k * 4, 4);
            else if (el.bytesPerIndex == 2) {
                std::uint16_t h;
                std::memcpy(&h, d + k * 2, 2);
                v = h;
            } else
                v = d[k];
            top = std::max(top, v);
        }
        maxIndices[el.data.get()] = {el.data, top};
        return top;
    }

    /// How many whole vectors a source's bytes hold (no more than it claims).
    static std::size_t usableVectors(const GeometrySource& s) {
        const std::size_t stride = std::size_t(s.dataStride > 0 ? s.dataStride : s.componentsPerVector * 4);
        // The last vector needs only its own components, not a full stride. With stride 32, offset
        // 12, three components and 96 bytes, need is 24 and (96 - 24) / 32 + 1 = 3 vectors;
        // dividing the size less the offset by the stride would give 2. Testing the size first
        // keeps the unsigned subtraction from wrapping.
        const std::size_t need = std::size_t(s.dataOffset) + std::size_t(s.componentsPerVector) * 4;
        if (s.data->size() < need || stride == 0) return 0;
        return std::min<std::size_t>(std::size_t(s.vectorCount), (s.data->size() - need) / stride + 1);
    }

    const TextureEntry* texture(const std::shared_ptr<Texture>& t) {
        // Returns the upload for a texture, making it on first use; null means nothing to draw
        // with, and callers then bind texture 0. The returned pointer stays valid until sweep()
        // drops the entry.
        if (!t || t->image.empty()) return nullptr;
        auto it = textures.find(t.get());
        if (it != textures.end() && !it->second.texture.expired() && it->second.pixels == t->image.data())
            return &it->second;
        TextureEntry e;
        if (it != textures.end()) {
            e.id = it->second.id; // re-upload into the same name
        } else {
            glGenTextures(1, &e.id);
        }
        e.texture = t;
        e.pixels = t->image.data();
        const Image& img = t->image;
        // Looks at every fourth byte, the alpha, and stops at the first that is not 255. The flag
        // lets isTransparent() sort a surface by its picture even when its material colour is
        // opaque.
        for (std::size_t i = 3; i < img.byteCount(); i += 4)
            if (img.data()[i] != 255) {
                e.hasAlpha = true;
                break;
            }
        glBindTexture(GL_TEXTURE_2D, e.id);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        // Top row first, as the image stores it: texture coordinate (0, 0) is the image's top left.
        uploadMipmaps8(img.data(), img.width(), img.height());
        textures[t.get()] = e;
        return &textures[t.get()];
    }

    GLuint sampler(const MaterialProperty& p) {
        // Packs five small enumerations into one integer, three bits each, so each value must stay
        // below 8. For instance wrapS = 1 and wrapT = 2 contribute 1 | 16 = 17. A mode numbered 8
        // or higher would spill into its neighbour and share the wrong sampler.
        const int key = int(p.wrapS) | int(p.wrapT) << 3 | int(p.minification) << 6 |
                        int(p.magnification) << 9 | int(p.mip) << 12;
        auto it = samplers.find(key);
        if (it != samplers.end()) return it->second;
        GLuint s = 0;
        glGenSamplers(1, &s);
        glSamplerParameteri(s, GL_TEXTURE_WRAP_S, GLint(wrapOf(p.wrapS)));
        glSamplerParameteri(s, GL_TEXTURE_WRAP_T, GLint(wrapOf(p.wrapT)));
        const float border[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        glSamplerParameterfv(s, GL_TEXTURE_BORDER_COLOR, border);
        // The minification and mip settings are combined because GL has a single enumeration for
        // both. A mip mode that is neither linear nor nearest leaves the plain filter, and the
        // smaller levels are then not read.
        const bool linear = p.minification != FilterMode::nearest;
        GLint minFilter = linear ? GL_LINEAR : GL_NEAREST;
        if (p.mip == FilterMode::linear)
            minFilter = linear ? GL_LINEAR_MIPMAP_LINEAR : GL_NEAREST_MIPMAP_LINEAR;
        if (p.mip == FilterMode::nearest)
            minFilter = linear ? GL_LINEAR_MIPMAP_NEAREST : GL_NEAREST_MIPMAP_NEAREST;
        glSamplerParameteri(s, GL_TEXTURE_MIN_FILTER, minFilter);
        glSamplerParameteri(s, GL_TEXTURE_MAG_FILTER,
                            p.magnification == FilterMode::nearest ? GL_NEAREST : GL_LINEAR);
        samplers[key] = s;
        return s;
    }

    const Environment* environmentOf(const std::shared_ptr<Texture>& t) {
        // Builds two things from one picture: nine spherical-harmonic colours and a small texture
        // whose levels are filtered for rising roughness. Both are kept until the picture is
        // replaced or dies, since the work is far too heavy for each frame. Null switches
        // environment lighting off in draw().
        if (!t || t->image.empty()) return nullptr;
        auto it = environments.find(t.get());
        if (it != environments.end() && !it->second.texture.expired() && it->second.pixels == t->image.data())
            return &it->second;
        if (it != environments.end()) {
            glDeleteTextures(1, &it->second.specular);
            environments.erase(it);
        }
        Environment env;
        env.texture = t;
        env.pixels = t->image.data();
        const Image& img = t->image;
        const std::vector<float> linear = EnvironmentLight::linearPixels(img);
        env.sh = EnvironmentLight::sphericalHarmonics(linear, img.width(), img.height());

        GLuint source = 0;
        glGenTextures(1, &source);
        glBindTexture(GL_TEXTURE_2D, source);
        uploadMipmapsFloat(linear.data(), img.width(), img.height());
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        // The number of levels the upload loop above makes: for 1024 × 512 it is 1 + log2(1024) =
        // 11, from 1024 down to 1.
        const int sourceLods = 1 + int(std::floor(std::log2(float(std::max(img.width(), img.height())))));

        // Half the source size, held between 8 × 4 and 256 × 128. A 1024 × 512 picture gives 256 ×
        // 128, and its six levels end at 8 × 4; a base of 8 × 4 would reach 0 when shifted, hence
        // the lower limit of 1 for each level's sides.
        const int baseW = std::max(8, std::min(256, img.width() / 2));
        const int baseH = std::max(4, std::min(128, img.height() / 2));
        env.lods = 6;
        glGenTextures(1, &env.specular);
        glBindTexture(GL_TEXTURE_2D, env.specular);
        for (int l = 0; l < env.lods; ++l)
            glTexImage2D(GL_TEXTURE_2D, l, GL_RGBA16F, std::max(1, baseW >> l), std::max(1, baseH >> l), 0,
                         GL_RGBA, GL_FLOAT, nullptr);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, env.lods - 1);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);

        std::string log;
        Program* p = quadProgram(ShaderSource::environmentPrefilter, log);
        if (p) {
            GLuint fbo = 0;
            glGenFramebuffers(1, &fbo);
            glBindFramebuffer(GL_FRAMEBUFFER, fbo);
            glDisable(GL_BLEND);
            glDisable(GL_DEPTH_TEST);
            glDisable(GL_CULL_FACE);
            glUseProgram(p->id);
            glActiveTexture(GL_TEXTURE0);
            glBindTexture(GL_TEXTURE_2D, source);
            // A sampler object left on this unit by an earlier draw would override the texture's
            // own filter and wrap settings, among them the mipmapping the filter pass reads
            // through.
            glBindSampler(0, 0);
            glUniform1i(p->loc("u_source"), 0);
            glUniform1f(p->loc("u_sourceLods"), float(sourceLods));
            glBindVertexArray(vao);
            for (int l = 0; l < env.lods; ++l) {
                glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, env.specular, l);
                glViewport(0, 0, std::max(1, baseW >> l), std::max(1, baseH >> l));
                // Level number and roughness run together: the six levels stand for 0, 0.2, 0.4,
                // 0.6, 0.8 and 1. The shader that reads the result gets the level count in
                // u_environmentLods, so the mapping has to stay the same on both sides.
                glUniform1f(p->loc("u_roughness"), float(l) / float(env.lods - 1));
                glDrawArrays(GL_TRIANGLES, 0, 3);
            }
            // Leaves framebuffer 0 bound, not the one that was bound on entry. render() has noted
            // its output beforehand and binds it again before drawing.
            glBindFramebuffer(GL_FRAMEBUFFER, 0);
            glDeleteFramebuffers(1, &fbo);
        } else {
            Log::error("Environment filter compile failed: " + log);
        }
        glDeleteTextures(1, &source);
        environments[t.get()] = env;
        return &environments[t.get()];
    }

    /// Drops the uploads whose data is gone.
    void sweep() {
        // Run at the start of a frame, before any pointer into these maps is taken. GL objects are
        // deleted along with their entries; the index maxima have none. Programs and samplers are
        // not swept, as they do not belong to any one piece of data.
        for (auto it = buffers.begin(); it != buffers.end();) {
            if (it->second.data.expired()) {
                glDeleteBuffers(1, &it->second.id);
                it = buffers.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = maxIndices.begin(); it != maxIndices.end();)
            it = it->second.first.expired() ? maxIndices.erase(it) : std::next(it);
        for (auto it = textures.begin(); it != textures.end();) {
            if (it->second.texture.expired()) {
                glDeleteTextures(1, &it->second.id);
                it = textures.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = environments.begin(); it != environments.end();) {
            if (it->second.texture.expired()) {
                glDeleteTextures(1, &it->second.specular);
                it = environments.erase(it);
            } else {
                ++it;
            }
        }
    }

    // ---- the scene ------------------------------------------------------------------------------

    void collectLights(const Node& n, const glm::mat4& parent) {
        // A hidden node takes its whole subtree out of the lighting. The node's own category mask
        // plays no part here; the light's mask is stored and compared in draw() with the
        // categories of the node being lit.
        if (n.hidden) return;
        const glm::mat4 world = parent * n.transform();
        if (n.light) {
            LightItem l;
            // The colour is made linear first and then scaled, so an intensity of 500 gives
            // exactly half the light of 1000.
            const float factor = n.light->intensity / 1000.0f;
            l.color = linearColor(n.light->color) * factor;
            l.categories = n.light->categoryBitMask;
            if (n.light->type == LightType::ambient) {
                l.ambient = true;
            } else if (n.light->type == LightType::omni && glm::length(glm::vec3(world[3])) > 1e-6f) {
                // Nothing here needs light falloff: an omni light shines from its side of the scene origin.
                l.towardsLight = glm::normalize(glm::vec3(world[3]));
            } else {
                // Directional: the light travels along the node's −z.
                l.towardsLight = glm::normalize(glm::vec3(world * glm::vec4(0.0f, 0.0f, 1.0f, 0.0f)));
            }
            lights.push_back(l);
        }
        for (const auto& c : n.children())
            collectLights(*c, world);
    }

    static bool isTransparent(const Material& m, float opacity, bool textureAlpha) {
        // Decides the sorting group, not the blending itself. Replace ignores what lies behind and
        // can go with the opaque items; add, multiply, screen and subtract depend on it and must
        // come later. With ordinary alpha, a faded node counts as transparent whatever its alpha
        // mode, while colour and texture alpha count only in blend mode.
        if (m.blendMode == BlendMode::replace) return false;
        if (m.blendMode != BlendMode::alpha) return true;
        if (opacity < 1.0f || m.transparency < 1.0f) return true;
        return m.alphaMode == AlphaMode::blend && (m.diffuse.color.a < 1.0f || textureAlpha);
    }

    /// The elements to draw for a geometry at `world`, its origin `depth` in front of the eye: the coarsest
    /// detail level whose error projects to under detailPixels, else the full elements. The figure's
    /// nearest surface may be closer than its origin; a third of the depth is allowed for that.
    const std::vector<GeometryElement>& detail(const Geometry& g, const glm::mat4& world, float depth) const {
        // The negated test also catches a depth that is not a number. At or behind the eye no
        // pixel size can be worked out, so the full elements are used.
        if (g.detailLevels.empty() || !(depth > 0.0f)) return g.elements;
        const float scale = std::max({glm::length(glm::vec3(world[0])), glm::length(glm::vec3(world[1])),
                                      glm::length(glm::vec3(world[2]))});
        // With a view 1000 high, projection[1][1] = 1.732 and depth 2 this is 866 / 1.34, about
        // 646 pixels per unit. At scale 1 an error of 0.0004 then covers 0.26 pixels and is
        // accepted, while 0.0005 covers 0.32 and is not.
        const float pixelsPerUnit =
            projection.viewSize.y * 0.5f * projection.projection[1][1] / (depth * 0.67f);
        const std::vector<GeometryElement>* best = &g.elements;
        // The last level that fits wins, so the list has to run from fine to coarse. A level with
        // a different number of elements is passed over, because collect() uses one element index
        // for the geometry, its materials and the chosen level.
        for (const DetailLevel& level : g.detailLevels)
            if (level.elements.size() == g.elements.size() &&
                level.error * scale * pixelsPerUnit <= detailPixels)
                best = &level.elements;
        return *best;
    }
    /// How far a coarser level's surface may stray from the full one, in pixels of the output.
    static constexpr float detailPixels = 0.3f;

    void collect(const Node& n, const glm::mat4& parent, float parentOpacity, std::uint32_t include,
                 std::uint32_t exclude, std::vector<DrawItem>& items) {
        // Hiding cuts off the subtree, but the category masks do not: a node that is not selected
        // still passes its transform and opacity on to its children, which are tested by their own
        // masks.
        if (n.hidden) return;
        const glm::mat4 world = parent * n.transform();
        const float opacity = parentOpacity * n.opacity;
        const bool selected = (n.categoryBitMask & include) != 0 && (n.categoryBitMask & exclude) == 0;
        if (selected && n.geometry && !n.geometry->elements.empty()) {
            const Geometry& g = *n.geometry;
            // The eye looks along -z, so the sign is turned to make distance in front positive: an
            // origin at view z = -3 has depth 3.
            const float depth = -(projection.view * world[3]).z;
            const std::vector<GeometryElement>& elements = detail(g, world, depth);
            for (std::size_t e = 0; e < g.elements.size(); ++e) {
                DrawItem item;
                item.node = &n;
                item.geometry = &g;
                item.elements = &elements;
                item.element = int(e);
                // Materials repeat when there are fewer of them than elements: with two materials,
                // element 2 takes the first again. An empty list or a null entry falls back to the
                // default material. The raw pointer kept in the item relies on the geometry
                // holding its materials until the frame is drawn.
                const auto& mat = g.materials.empty() ? nullptr : g.materials[e % g.materials.size()];
                item.material = mat ? mat.get() : &defaultMaterial();
                item.world = world;
                item.opacity = opacity;
                item.order = n.renderingOrder;
                // Fetching the texture here uploads it ahead of drawing, since the sort needs to
                // know whether the picture has alpha before the first item is drawn.
                const TextureEntry* tex =
                    item.material->diffuse.texture ? texture(item.material->diffuse.texture) : nullptr;
                item.transparent = isTransparent(*item.material, opacity, tex && tex->hasAlpha);
                item.depth = depth;
                items.push_back(item);
            }
        }
        for (const auto& c : n.children())
            collect(*c, world, opacity, include, exclude, items);
    }

    void bindMap(Program& p, const char* samplerName, int unit, const MaterialProperty& prop) {
        const TextureEntry* t = texture(prop.texture);
        glActiveTexture(GLenum(GL_TEXTURE0 + unit));
        glBindTexture(GL_TEXTURE_2D, t ? t->id : 0);
        glBindSampler(GLuint(unit), sampler(prop));
        glUniform1i(p.loc(samplerName), unit);
    }

    static const GeometrySource* floatSource(const Geometry& g, Semantic s) {
        // Accepts only 32-bit float data with at least one vector, the one format bindAttribute()
        // describes to GL. An optional source in another format is treated as absent; without
        // usable positions the item is not drawn.
        const GeometrySource* src = g.source(s);
        if (!src || !src->data || !src->floatComponents || src->bytesPerComponent != 4 ||
            src->vectorCount <= 0)
            return nullptr;
        return src;
    }

    void bindAttribute(GLuint location, const GeometrySource* src, int components, glm::vec4 fallback) {
        // Without a source the array is off and each vertex gets the fallback constant. With one,
        // GL fills the components the source lacks from (0, 0, 0, 1), so a colour source with
        // three components draws with alpha 1.
        if (!src) {
            glDisableVertexAttribArray(location);
            glVertexAttrib4f(location, fallback.x, fallback.y, fallback.z, fallback.w);
            return;
        }
        glBindBuffer(GL_ARRAY_BUFFER, buffer(src->data, GL_ARRAY_BUFFER));
        const int stride = src->dataStride > 0 ? src->dataStride : src->componentsPerVector * 4;
        glVertexAttribPointer(location, std::min(components, src->componentsPerVector), GL_FLOAT, GL_FALSE,
                              stride, reinterpret_cast<const void*>(std::uintptr_t(src->dataOffset)));
        glEnableVertexAttribArray(location);
    }

    // Draws one item with all the state it needs, taking nothing for granted from the item before.
    // Items it cannot draw, such as other primitive types, unusual index sizes or sources without
    // data, are left out silently.
    void draw(const DrawItem& item, bool encodeSrgb) {
        const Geometry& g = *item.geometry;
        const GeometryElement& el = (*item.elements)[std::size_t(item.element)];
        if (el.primitiveType != PrimitiveType::triangles || !el.data || el.data->empty()) return;
        if (el.bytesPerIndex != 4 && el.bytesPerIndex != 2 && el.bytesPerIndex != 1) return;
        const GeometrySource* pos = floatSource(g, Semantic::vertex);
        if (!pos) return;
        const GeometrySource* nrm = floatSource(g, Semantic::normal);
        const GeometrySource* uv = floatSource(g, Semantic::texcoord);
        const GeometrySource* col = floatSource(g, Semantic::color);
        std::size_t vertices = usableVectors(*pos);
        for (const GeometrySource* src : {nrm, uv, col})
            if (src) vertices = std::min(vertices, usableVectors(*src));
        // The shortest source sets the limit, because each index reads all enabled attributes.
        // With 100 positions but only 80 normals, an index of 80 or more makes the whole element
        // be skipped.
        if (vertices == 0 || maxIndex(el) >= vertices) return;
        const Material& m = *item.material;

        using namespace ShaderSource;
        // The bits choose the shader variant and, further down, which maps are bound. Testing the
        // same bits in both places keeps the samplers a program declares and the textures bound
        // for it in step. Maps a lighting model does not read are left out, so they do not create
        // extra variants.
        std::uint32_t f = 0;
        if (nrm) f |= hasNormal;
        if (uv) f |= hasTexcoord;
        if (col) f |= hasColor;
        const bool lit = m.lightingModel != LightingModel::constant;
        const bool pbr = m.lightingModel == LightingModel::physicallyBased;
        const bool classic = lit && !pbr;
        if (m.diffuse.texture) f |= diffuseMap;
        if (pbr && m.metalness.texture) f |= metalnessMap;
        if (pbr && m.roughness.texture) f |= roughnessMap;
        if (classic && m.specular.texture) f |= specularMap;
        if (lit && m.normal.texture) f |= normalMap;
        if (m.emission.texture) f |= emissionMap;
        if (lit && m.ambientOcclusion.texture) f |= occlusionMap;
        if (m.alphaMode == AlphaMode::mask) f |= alphaMask;
        if (m.alphaMode == AlphaMode::opaque) f |= alphaOpaque;
        // The qualified name is needed: inside Impl the plain name means the member pointer, which
        // hides the feature bit.
        if (pbr && environment && environmentIntensity > 0.0f) f |= ShaderSource::environment;

        // Lights that shine on this node's categories.
        std::array<glm::vec3, maxLights> dirs{}, colors{};
        int count = 0;
        glm::vec3 ambient(0.0f);
        // Ambient lights are summed into one colour and take no slot. Others fill the slots in
        // tree order, and those beyond maxLights are dropped for this node. Directions go to eye
        // space here, through the rotation part of the view only, as a direction has no position.
        for (const auto& l : lights) {
            if ((l.categories & item.node->categoryBitMask) == 0) continue;
            if (l.ambient) {
                ambient += l.color;
            } else if (count < maxLights) {
                dirs[std::size_t(count)] = glm::normalize(glm::mat3(projection.view) * l.towardsLight);
                colors[std::size_t(count)] = l.color;
                ++count;
            }
        }

        // Constant lighting reads no light: one program for any count.
        Program* p = surfaceProgram(m.lightingModel, f, lit ? count : 0, g);
        if (!p) return;
        glUseProgram(p->id);

        const glm::mat4 modelView = projection.view * item.world;
        glUniformMatrix4fv(p->loc("u_modelView"), 1, GL_FALSE, glm::value_ptr(modelView));
        glUniformMatrix4fv(p->loc("u_projection"), 1, GL_FALSE, glm::value_ptr(projection.projection));
        // Normals need the inverse transpose to stay perpendicular under uneven scale. A surface
        // along (1, 1) has the normal (1, -1); stretched by 2 in x it runs along (2, 1), and the
        // inverse transpose gives (0.5, -1), whose product with it is 0.
        const glm::mat3 normalMatrix = glm::inverseTranspose(glm::mat3(modelView));
        glUniformMatrix3fv(p->loc("u_normalMatrix"), 1, GL_FALSE, glm::value_ptr(normalMatrix));
        glUniform1f(p->loc("u_time"), time);

        glUniform3fv(p->loc("u_lightDirection"), maxLights, glm::value_ptr(dirs[0]));
        glUniform3fv(p->loc("u_lightColor"), maxLights, glm::value_ptr(colors[0]));
        glUniform3fv(p->loc("u_ambient"), 1, glm::value_ptr(ambient));

        // A texture replaces the slot's colour instead of being tinted by it: the factor sent is
        // then plain white. Metalness, roughness, specular and emission below follow the same
        // rule, while emission keeps its intensity in both cases.
        const glm::vec4 d = m.diffuse.texture ? glm::vec4(1.0f) : m.diffuse.color;
        const glm::vec4 diffuse(linearColor(glm::vec3(d)), d.a);
        glUniform4fv(p->loc("u_diffuse"), 1, glm::value_ptr(diffuse));
        glUniform1f(p->loc("u_metalness"), m.metalness.texture ? 1.0f : m.metalness.color.r);
        glUniform1f(p->loc("u_roughness"), m.roughness.texture ? 1.0f : m.roughness.color.r);
        glUniform1i(p->loc("u_metalnessChannel"), std::clamp(m.metalness.channel, 0, 3));
        glUniform1i(p->loc("u_roughnessChannel"), std::clamp(m.roughness.channel, 0, 3));
        const glm::vec3 spec =
            m.specular.texture ? glm::vec3(1.0f) : linearColor(glm::vec3(m.specular.color));
        glUniform3fv(p->loc("u_specular"), 1, glm::value_ptr(spec));
        // Maps the 0 to 1 setting to an exponent from 1 to 128; 0.5 becomes 64.5. It never reaches
        // 0.
        glUniform1f(p->loc("u_shininess"), 1.0f + 127.0f * std::clamp(m.shininess, 0.0f, 1.0f));
        const glm::vec3 emission =
            (m.emission.texture ? glm::vec3(1.0f) : linearColor(glm::vec3(m.emission.color))) *
            m.emission.intensity;
        glUniform3fv(p->loc("u_emission"), 1, glm::value_ptr(emission));
        glUniform1f(p->loc("u_normalIntensity"), m.normal.intensity);
        glUniform1f(p->loc("u_occlusionIntensity"), m.ambientOcclusion.intensity);
        glUniform1f(p->loc("u_transparency"), std::clamp(m.transparency, 0.0f, 1.0f));
        glUniform1f(p->loc("u_alphaCutoff"), m.alphaCutoff);
        glUniform1f(p->loc("u_opacity"), std::clamp(item.opacity, 0.0f, 1.0f));
        glUniform1i(p->loc("u_encodeSrgb"), encodeSrgb ? 1 : 0);

        // Units are handed out without gaps to the maps this variant uses. The same order of tests
        // need not match the shader, since each sampler is told its unit by name.
        int unit = 0;
        if (f & diffuseMap) bindMap(*p, "u_diffuseMap", unit++, m.diffuse);
        if (f & metalnessMap) bindMap(*p, "u_metalnessMap", unit++, m.metalness);
        if (f & roughnessMap) bindMap(*p, "u_roughnessMap", unit++, m.roughness);
        if (f & specularMap) bindMap(*p, "u_specularMap", unit++, m.specular);
        if (f & normalMap) bindMap(*p, "u_normalMap", unit++, m.normal);
        if (f & emissionMap) bindMap(*p, "u_emissionMap", unit++, m.emission);
        if (f & occlusionMap) bindMap(*p, "u_occlusionMap", unit++, m.ambientOcclusion);
        if (f & ShaderSource::environment) {
            glActiveTexture(GLenum(GL_TEXTURE0 + unit));
            glBindTexture(GL_TEXTURE_2D, environment->specular);
            glBindSampler(GLuint(unit), 0);
            glUniform1i(p->loc("u_environment"), unit++);
            glUniform1f(p->loc("u_environmentLods"), float(environment->lods));
            glUniform1f(p->loc("u_environmentIntensity"), environmentIntensity);
            glUniform3fv(p->loc("u_sh"), 9, glm::value_ptr(environment->sh[0]));
            glUniformMatrix3fv(p->loc("u_eyeToWorld"), 1, GL_FALSE, glm::value_ptr(eyeToWorld));
        }

        for (const auto& [name, value] : g.uniforms) {
            const GLint l = p->loc(name);
            // A uniform that the modifiers declare but do not use has no location and is passed
            // over. The value is either a float or a matrix; std::get would throw for anything
            // else.
            if (l < 0) continue;
            if (const float* v = std::get_if<float>(&value))
                glUniform1f(l, *v);
            else
                glUniformMatrix4fv(l, 1, GL_FALSE, glm::value_ptr(std::get<glm::mat4>(value)));
        }

        // State.
        if (m.readsFromDepthBuffer)
            glEnable(GL_DEPTH_TEST);
        else
            glDisable(GL_DEPTH_TEST);
        glDepthFunc(GL_LEQUAL);
        glDepthMask(m.writesToDepthBuffer ? GL_TRUE : GL_FALSE);
        if (m.doubleSided) {
            glDisable(GL_CULL_FACE);
        } else {
            glEnable(GL_CULL_FACE);
            glCullFace(GL_BACK);
        }
        applyBlend(m.blendMode);

        // The vertex array must be bound before the attributes and the index buffer, because both
        // are recorded in it and the index buffer's upload binds to it as well.
        glBindVertexArray(vao);
        bindAttribute(0, pos, 3, {0, 0, 0, 1});
        bindAttribute(1, nrm, 3, {0, 0, 1, 0});
        bindAttribute(2, uv, 2, {0, 0, 0, 0});
        bindAttribute(3, col, 4, {1, 1, 1, 1});
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffer(el.data, GL_ELEMENT_ARRAY_BUFFER));

        // Counts whole triangles in the data, then narrows by the claimed count and the range,
        // whose second value is a count and not an end. With 60 bytes of 2-byte indices there are
        // 10 triangles; a range of (4, 20) is cut to 6 triangles from the fourth on, so 18 indices
        // are drawn from byte 24.
        long first = 0, triangles = long(el.data->size() / std::size_t(el.bytesPerIndex) / 3);
        triangles = std::min<long>(triangles, el.primitiveCount > 0 ? el.primitiveCount : triangles);
        if (el.primitiveRange) {
            first = std::clamp<long>(el.primitiveRange->first, 0, triangles);
            triangles = std::clamp<long>(el.primitiveRange->second, 0, triangles - first);
        }
        if (triangles <= 0) return;
        const GLenum type = el.bytesPerIndex == 4   ? GL_UNSIGNED_INT
                            : el.bytesPerIndex == 2 ? GL_UNSIGNED_SHORT
                                                    : GL_UNSIGNED_BYTE;
        glDrawElements(GL_TRIANGLES, GLsizei(triangles * 3), type,
                       reinterpret_cast<const void*>(std::uintptr_t(first * 3 * el.bytesPerIndex)));
        ++owner.stats_.drawCalls;
        owner.stats_.trianglesDrawn += triangles;
    }

    struct ParticleBatch {
        const ParticleSystem* system;
        float opacity;
    };

    void collectParticles(const Node& n, float parentOpacity, std::uint32_t include, std::uint32_t exclude,
                          std::vector<ParticleBatch>& out) {
        // Follows the same hiding, opacity and category rules as collect(), but carries no
        // transform: born particles are already in scene coordinates, and multiplying by the
        // node's matrix would move them twice.
        if (n.hidden) return;
        const float opacity = parentOpacity * n.opacity;
        const bool selected = (n.categoryBitMask & include) != 0 && (n.categoryBitMask & exclude) == 0;
        if (selected)
            for (const auto& system : n.particleSystems)
                if (system && !system->particles().empty()) out.push_back({system.get(), opacity});
        for (const auto& c : n.children())
            collectParticles(*c, opacity, include, exclude, out);
    }

    /// Particles after the surfaces: tested against their depth, never writing it, unlit.
    void drawParticles(const Scene& scene, std::uint32_t include, std::uint32_t exclude, bool encodeSrgb) {
        std::vector<ParticleBatch> batches;
        collectParticles(*scene.rootNode, 1.0f, include, exclude, batches);
        if (batches.empty()) return;
        // Built when the first live particle turns up. The flag keeps a failed build from being
        // tried and logged again in later frames; surfaces are drawn as before in that case.
        if (!particleProgram && !particleProgramFailed) {
            std::string log;
            particleProgram =
                link("particles", ShaderSource::particleVertex, ShaderSource::particleFragment(), log);
            if (!particleProgram) {
                particleProgramFailed = true;
                Log::error("Particle shader compile failed: " + log);
            }
        }
        if (!particleProgram) return;
        if (!particleVao) {
            glGenVertexArrays(1, &particleVao);
            glGenBuffers(1, &particleBuffer);
        }
        Program& p = *particleProgram;
        glUseProgram(p.id);
        glUniformMatrix4fv(p.loc("u_view"), 1, GL_FALSE, glm::value_ptr(projection.view));
        glUniformMatrix4fv(p.loc("u_projection"), 1, GL_FALSE, glm::value_ptr(projection.projection));
        glUniform1i(p.loc("u_encodeSrgb"), encodeSrgb ? 1 : 0);
        glEnable(GL_DEPTH_TEST);
        glDepthFunc(GL_LEQUAL);
        glDepthMask(GL_FALSE);
        glDisable(GL_CULL_FACE);
        glBindVertexArray(particleVao);
        glBindBuffer(GL_ARRAY_BUFFER, particleBuffer);
        // Each particle is one instance of eight floats: position and size, then colour and alpha,
        // 32 bytes in all with the colour at byte 16. The divisor of 1 moves the attributes on per
        // instance, so the four corners of a square share them.
        glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 8 * sizeof(float), nullptr);
        glVertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, 8 * sizeof(float),
                              reinterpret_cast<const void*>(4 * sizeof(float)));
        glEnableVertexAttribArray(0);
        glEnableVertexAttribArray(1);
        glVertexAttribDivisor(0, 1);
        glVertexAttribDivisor(1, 1);
        std::vector<float> data;
        for (const auto& batch : batches) {
            const ParticleSystem& system = *batch.system;
            data.clear();
            for (const auto& q : system.particles()) {
                // Particle alpha, keyframe opacity and the node's opacity are multiplied here, so
                // the shader sees one value. The negated tests drop invisible particles and also
                // values that are not numbers.
                const float a = q.color.a * q.opacity * std::clamp(batch.opacity, 0.0f, 1.0f);
                if (!(a > 0.0f) || !(q.size > 0.0f)) continue;
                data.insert(data.end(), {q.position.x, q.position.y, q.position.z, q.size, q.color.r,
                                         q.color.g, q.color.b, a});
            }
            if (data.empty()) continue;
            // Each batch gives the buffer new storage, so the driver need not wait for the
            // previous batch's draw to finish reading the old contents.
            glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(data.size() * sizeof(float)), data.data(),
                         GL_STREAM_DRAW);
            const TextureEntry* t = texture(system.particleImage);
            glActiveTexture(GL_TEXTURE0);
            glBindTexture(GL_TEXTURE_2D, t ? t->id : 0);
            MaterialProperty clamped;
            clamped.wrapS = clamped.wrapT = WrapMode::clamp;
            glBindSampler(0, sampler(clamped));
            glUniform1i(p.loc("u_image"), 0);
            glUniform1i(p.loc("u_hasImage"), t ? 1 : 0);
            // Only add and alpha are supported for particles; any other mode is drawn as alpha.
            applyBlend(system.blendMode == BlendMode::add ? BlendMode::add : BlendMode::alpha);
            glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4, GLsizei(data.size() / 8));
            ++owner.stats_.drawCalls;
        }
        glBindVertexArray(0);
    }

    void drawScene(const Scene& scene, std::uint32_t include, std::uint32_t exclude, bool encodeSrgb) {
        std::vector<DrawItem> items;
        collect(*scene.rootNode, glm::mat4(1.0f), 1.0f, include, exclude, items);
        // The rendering order comes first, then opaque before transparent, then transparent items
        // from far to near so that nearer ones blend over farther ones. Opaque items compare
        // equal, and the stable sort keeps them in tree order, so surfaces at the same depth do
        // not change places between frames.
        std::stable_sort(items.begin(), items.end(), [](const DrawItem& a, const DrawItem& b) {
            if (a.order != b.order) return a.order < b.order;
            if (a.transparent != b.transparent) return !a.transparent;
            if (a.transparent) return a.depth > b.depth;
            return false;
        });
        for (const auto& item : items)
            draw(item, encodeSrgb);
        drawParticles(scene, include, exclude, encodeSrgb);
        // Particles and some materials turn depth writing off. It is turned on again here because
        // glClear obeys the mask too.
        glDepthMask(GL_TRUE);
        glDisable(GL_BLEND);
    }

    // ---- techniques -----------------------------------------------------------------------------

    /// True when the target was made anew (its contents are gone).
    bool ensureTarget(Target& t, int w, int h) {
        if (t.texture && t.width == w && t.height == h) return false;
        if (!t.texture) {
            glGenTextures(1, &t.texture);
            glGenFramebuffers(1, &t.fbo);
            glGenRenderbuffers(1, &t.depth);
        }
        t.width = w;
        t.height = h;
        // New storage under the same names, so the framebuffer and anything that holds the names
        // need no change. The contents are undefined afterwards, and the true result makes
        // runTechnique() give up reusing them.
        glBindTexture(GL_TEXTURE_2D, t.texture);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F, w, h, 0, GL_RGBA, GL_FLOAT, nullptr);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        // With the highest level set to 0 the texture is complete with its single level.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
        glBindRenderbuffer(GL_RENDERBUFFER, t.depth);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, w, h);
        glBindFramebuffer(GL_FRAMEBUFFER, t.fbo);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t.texture, 0);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, t.depth);
        if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
            throw GraphicsError("A technique target could not be made");
        return true;
    }

    void ensureSceneColor(int w, int h, int samples) {
        SceneColor& s = sceneColor;
        if (s.fbo && s.width == w && s.height == h && s.samples == samples) return;
        if (!s.resolvedFbo) {
            glGenFramebuffers(1, &s.fbo);
            glGenTextures(1, &s.color);
            glGenRenderbuffers(1, &s.depth);
            glGenFramebuffers(1, &s.resolvedFbo);
            glGenTextures(1, &s.resolvedTexture);
        }
        s.width = w;
        s.height = h;
        s.samples = samples;
        // The storage made below holds no picture yet, so the claim to one is withdrawn first;
        // otherwise a frame that may reuse the scene colour would show undefined contents.
        s.scene = nullptr;
        s.technique = nullptr;
        glBindTexture(GL_TEXTURE_2D, s.resolvedTexture);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
        glBindFramebuffer(GL_FRAMEBUFFER, s.resolvedFbo);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s.resolvedTexture, 0);
        // A texture, not a renderbuffer, so that our own program resolves it (resolveMultisample).
        glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, s.color);
        // Fixed sample locations are required here: GL calls a framebuffer that mixes multisample
        // textures with renderbuffers incomplete without them. The sample counts of colour and
        // depth must match for the same reason, hence the same expression in both calls.
        glTexImage2DMultisample(GL_TEXTURE_2D_MULTISAMPLE, std::max(samples, 1), GL_RGBA8, w, h, GL_TRUE);
        glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, 0);
        glBindRenderbuffer(GL_RENDERBUFFER, s.depth);
        glRenderbufferStorageMultisample(GL_RENDERBUFFER, std::max(samples, 1), GL_DEPTH24_STENCIL8, w, h);
        glBindFramebuffer(GL_FRAMEBUFFER, s.fbo);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D_MULTISAMPLE, s.color, 0);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, s.depth);
        if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
            throw GraphicsError("The scene colour target could not be made");
    }

    static glm::vec4 premultipliedBackground(const Scene& scene) {
        // Clamped before multiplying, so no colour channel can exceed alpha: (1, 0.5, 0, 0.5)
        // becomes (0.5, 0.25, 0, 0.5).
        const glm::vec4 b = glm::clamp(scene.background, glm::vec4(0.0f), glm::vec4(1.0f));
        return {glm::vec3(b) * b.a, b.a};
    }

    void clear(glm::vec4 c) {
        // A depth clear does nothing while the depth mask is off, and a full-screen pass or a
        // material may have left it so.
        glDepthMask(GL_TRUE);
        glClearColor(c.r, c.g, c.b, c.a);
        glClearDepth(1.0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    }

    void runTechnique(const Technique& t, const Scene& scene, GLuint output, int w, int h, int samples,
                      FrameReuse reuseLevel) {
        const bool colorRead = Renderer::readsSceneColor(t);
        if (colorRead) ensureSceneColor(w, h, std::max(samples, 1));
        // The scene colour of this scene's last frame is still there when nothing else was drawn into it.
        const bool reuse = reuseLevel == FrameReuse::picture && colorRead && sceneColor.scene == &scene &&
                           sceneColor.technique == &t;
        owner.stats_.sceneReused = reuse;
        bool remade = false;
        for (const auto& target : t.targets) {
            const float s = target.scaleFactor > 0.0f ? target.scaleFactor : 1.0f;
            // The combined assignment runs ensureTarget() for each target even after one was
            // remade; a short-circuiting test would leave the later ones without storage. Sizes
            // round down but stay at least 1: a width of 801 at scale 0.5 gives 400.
            remade |= ensureTarget(targets[target.name], std::max(1, int(std::floor(float(w) * s))),
                                   std::max(1, int(std::floor(float(h) * s))));
        }
        // The named targets still hold what this technique's last frame over this scene left in them.
        const bool reuseTargets = reuseLevel != FrameReuse::nothing && !remade && presets.empty() &&
                                  targetsScene == &scene && targetsTechnique == &t;
        owner.stats_.shapesReused = reuseTargets;
        // Withdrawn for the length of the frame and set again after the last pass. If a pass
        // throws halfway, the half-written targets are thus not taken for a finished frame next
        // time.
        targetsScene = nullptr;
        targetsTechnique = nullptr;
        // Fills targets with contents given through presetTarget() before any pass runs. An image
        // whose name is unknown or whose size differs from the target's is dropped, and all are
        // used up by this frame.
        for (auto& [name, image] : presets) {
            auto it = targets.find(name);
            if (it == targets.end() || image.width != it->second.width || image.height != it->second.height)
                continue;
            // Images hold the top row first while GL counts rows from the bottom, so row y of the
            // texture comes from row height - 1 - y. readTarget() turns them back the same way.
            std::vector<float> flipped(image.rgba.size());
            const std::size_t row = std::size_t(image.width) * 4;
            for (int y = 0; y < image.height; ++y)
                std::copy_n(image.rgba.begin() + std::ptrdiff_t(std::size_t(image.height - 1 - y) * row), row,
                            flipped.begin() + std::ptrdiff_t(std::size_t(y) * row));
            glBindTexture(GL_TEXTURE_2D, it->second.texture);
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, image.width, image.height, GL_RGBA, GL_FLOAT,
                            flipped.data());
        }
        presets.clear();

        // colorDirty means that the scene colour was drawn after it was last resolved.
        // colorInPlace means that a full-screen pass has written the view, so later scene passes
        // into COLOR draw straight on top of it instead of into the scene colour.
        bool colorDirty = false, colorInPlace = false;
        // Targets (and "COLOR") drawn in this frame: a pass that reads one of them runs again.
        std::set<std::string> written;
        for (const auto& p : t.passes) {
            const bool toColor = p.output == "COLOR";
            Target* target = toColor ? nullptr : &targets[p.output];
            // Scene drawing meant for COLOR goes to the renderer's own colour while a later pass reads it;
            // full-screen passes into COLOR write the view.
            const bool ownColor = colorRead && !colorInPlace && p.draw == PassDraw::scene;
            const GLuint fbo = toColor ? (ownColor ? sceneColor.fbo : output) : target->fbo;
            const int tw = toColor ? w : target->width, th = toColor ? h : target->height;
            glBindFramebuffer(GL_FRAMEBUFFER, fbo);
            glViewport(0, 0, tw, th);
            if (p.draw == PassDraw::scene) {
                // Both the multisampled drawing and its resolved copy still hold the picture. As
                // colorDirty stays false, a later pass that reads COLOR takes the resolved texture
                // directly.
                if (reuse && ownColor && toColor) continue;
                // The scene looks as it did: a target it is drawn into afresh would get the same picture.
                if (reuseTargets && !toColor && p.clear) continue;
                // When the pass was not skipped, its output may differ from last frame's. If only
                // the named targets may be reused, a scene pass draws COLOR again and enters it
                // here, and full-screen passes that read COLOR then run as well.
                written.insert(p.output);
                if (ownColor && toColor) sceneColor.scene = nullptr; // drawn anew, resolved below
                if (p.clear) {
                    const glm::vec4 bg = premultipliedBackground(scene);
                    // The scene's background wins over the pass's clear colour only in the view
                    // and only when it is at least partly opaque; a fully transparent background
                    // leaves the choice to the pass.
                    clear(toColor && bg.a > 0.0f ? bg : p.clearColor);
                }
                // Colours are encoded to sRGB only when drawing into COLOR. Named targets are
                // floating point and ask the shaders for unencoded values.
                drawScene(scene, p.includeCategoryMask, p.excludeCategoryMask, toColor);
                if (toColor) colorDirty = true;
                continue;
            }
            std::string log;
            Program* prog = quadProgram(p.fragmentSource, log);
            if (!prog) throw TechniqueError("Technique pass \"" + p.name + "\" did not compile: " + log);
            // A pass may be skipped only if it replaces its target, by clearing or by drawing
            // without blending, reads neither the time nor a scene value, and has no input drawn
            // this frame. A blending pass without a clear builds on what is there, so it is run
            // each time.
            if (reuseTargets && !toColor && (p.clear || !p.blend) && !readsFrameValues(*prog, scene) &&
                std::none_of(p.inputs.begin(), p.inputs.end(),
                             [&](const auto& input) { return written.count(input.second) > 0; }))
                continue; // the same inputs give the same output it holds
            written.insert(p.output);
            int unit = 0;
            for (const auto& [samplerName, input] : p.inputs) {
                GLuint texture = 0;
                if (input == "COLOR") {
                    // Resolving is put off until a pass reads the scene colour, so several scene
                    // passes in a row cost one resolve. From here on the resolved texture counts
                    // as this scene's picture and may be reused by the next frame.
                    if (colorDirty) {
                        glBindFramebuffer(GL_FRAMEBUFFER, sceneColor.resolvedFbo);
                        resolve(sceneColor.color, sceneColor.samples, w, h);
                        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
                        colorDirty = false;
                        sceneColor.scene = &scene;
                        sceneColor.technique = &t;
                    }
                    texture = sceneColor.resolvedTexture;
                } else {
                    texture = targets[input].texture;
                }
                glActiveTexture(GLenum(GL_TEXTURE0 + unit));
                glBindTexture(GL_TEXTURE_2D, texture);
                glBindSampler(GLuint(unit), borderSampler);
                // Selected inside the loop because the resolve above switches to its own program,
                // and glUniform writes to whichever program is in use.
                glUseProgram(prog->id);
                glUniform1i(prog->loc(samplerName), unit);
                ++unit;
            }
            glUseProgram(prog->id);
            // The order sets the priority when names coincide: the pass's own values, then the
            // scene's, then the frame's time.
            for (const auto& [name, value] : p.uniforms)
                glUniform1f(prog->loc(name), value);
            for (const auto& [name, value] : scene.techniqueUniforms)
                glUniform1f(prog->loc(name), value);
            glUniform1f(prog->loc("u_time"), time);
            if (p.clear) clear(p.clearColor);
            glDisable(GL_DEPTH_TEST);
            glDisable(GL_CULL_FACE);
            glDepthMask(GL_FALSE);
            if (p.blend)
                applyBlend(*p.blend);
            else
                glDisable(GL_BLEND);
            glBindVertexArray(vao);
            for (GLuint a = 0; a < 4; ++a)
                glDisableVertexAttribArray(a);
            glDrawArrays(GL_TRIANGLES, 0, 3);
            ++owner.stats_.drawCalls;
            glDisable(GL_BLEND);
            glDepthMask(GL_TRUE);
            // The flag matters only when the scene colour is kept apart. It also tells the end of
            // the function that the view has been written and needs no plain copy of the scene.
            if (toColor && colorRead) colorInPlace = true;
        }
        if (colorRead && !colorInPlace) {
            // The technique read the scene colour but never wrote the view: show the scene drawing.
            glBindFramebuffer(GL_FRAMEBUFFER, output);
            resolve(sceneColor.color, sceneColor.samples, w, h);
        }
        targetsScene = &scene;
        targetsTechnique = &t;
    }

    /// The program reads something that may change from frame to frame: the time or a scene value.
    static bool readsFrameValues(Program& prog, const Scene& scene) {
        // A location of 0 or more means that the linked program really uses the uniform. One that
        // is declared but never read has none, so it does not keep a pass from being reused.
        if (prog.loc("u_time") >= 0) return true;
        for (const auto& [name, value] : scene.techniqueUniforms)
            if (prog.loc(name) >= 0) return true;
        return false;
    }
};

void Renderer::resolveMultisample(unsigned msTexture, int samples, int width, int height) {
    // Writes into the framebuffer the caller has bound and throws GraphicsError if the resolve
    // program does not build. Its program and the shared vertex array stay bound afterwards.
    impl_->resolve(GLuint(msTexture), samples, width, height);
}

Renderer::Renderer(std::function<bool()> makeCurrent)
    : impl_(std::make_unique<Impl>(*this, std::move(makeCurrent))) {
    // The context must already be current, as the constructor does not call makeCurrent. Without
    // one glGetString returns null, which is tested before the version is asked for. The check
    // comes before any GL object is made, so nothing is left behind when it throws.
    if (!glGetString(GL_VERSION) || epoxy_gl_version() < 33 || !epoxy_is_desktop_gl())
        throw GraphicsError("The renderer needs OpenGL 3.3 or newer");
    glGenVertexArrays(1, &impl_->vao);
    glGenSamplers(1, &impl_->borderSampler);
    const float zero[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    glSamplerParameteri(impl_->borderSampler, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_BORDER);
    glSamplerParameteri(impl_->borderSampler, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_BORDER);
    glSamplerParameterfv(impl_->borderSampler, GL_TEXTURE_BORDER_COLOR, zero);
    glSamplerParameteri(impl_->borderSampler, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glSamplerParameteri(impl_->borderSampler, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
}

Renderer::~Renderer() {
    // The deletes act on the context that is current at this moment, which has to be the one the
    // objects were made in. Names that were never generated are 0, and GL ignores those, so the
    // parts made on demand need no test.
    Impl& i = *impl_;
    for (auto& [k, p] : i.programs)
        glDeleteProgram(p->id);
    for (auto& [k, b] : i.buffers)
        glDeleteBuffers(1, &b.id);
    for (auto& [k, t] : i.textures)
        glDeleteTextures(1, &t.id);
    for (auto& [k, e] : i.environments)
        glDeleteTextures(1, &e.specular);
    for (auto& [k, s] : i.samplers)
        glDeleteSamplers(1, &s);
    for (auto& [k, t] : i.targets) {
        glDeleteTextures(1, &t.texture);
        glDeleteFramebuffers(1, &t.fbo);
        glDeleteRenderbuffers(1, &t.depth);
    }
    auto& s = i.sceneColor;
    glDeleteFramebuffers(1, &s.fbo);
    glDeleteFramebuffers(1, &s.resolvedFbo);
    glDeleteTextures(1, &s.color);
    glDeleteRenderbuffers(1, &s.depth);
    glDeleteTextures(1, &s.resolvedTexture);
    glDeleteSamplers(1, &i.borderSampler);
    glDeleteBuffers(1, &i.particleBuffer);
    glDeleteVertexArrays(1, &i.particleVao);
    glDeleteVertexArrays(1, &i.vao);
}

bool Renderer::readsSceneColor(const Technique& technique) {
    // Only full-screen passes have inputs that count. The answer decides whether scene drawing
    // needs its own multisampled colour or can go straight into the view.
    for (const auto& p : technique.passes)
        if (p.draw == PassDraw::quad)
            for (const auto& [sampler, input] : p.inputs)
                if (input == "COLOR") return true;
    return false;
}

void Renderer::render(const Scene& scene, const Node& pointOfView, int width, int height, double time,
                      const Technique* technique, int sceneSamples, FrameReuse reuse,
                      const std::optional<std::array<int, 4>>& region) {
    Impl& i = *impl_;
    stats_ = {};
    GLint output = 0, samples = 0;
    // Asked for before anything binds another framebuffer; the environment filter and the
    // technique passes both do. The sample count belongs to the same framebuffer, and a
    // technique's scene colour uses it or sceneSamples, whichever is larger.
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &output);
    glGetIntegerv(GL_SAMPLES, &samples);
    width = std::max(width, 1);
    height = std::max(height, 1);

    i.sweep();
    // The width and height set the aspect and, through detail(), how coarse a mesh may be, so they
    // must be those of the picture drawn. Everything up to the environment has to be in place
    // before the first draw(), which reads these fields instead of taking them as arguments.
    i.projection = Projection::of(pointOfView, {float(width), float(height)});
    i.time = float(time);
    i.eyeToWorld = glm::mat3(glm::inverse(i.projection.view));
    i.lights.clear();
    i.collectLights(*scene.rootNode, glm::mat4(1.0f));
    i.environment = i.environmentOf(scene.lightingEnvironment);
    i.environmentIntensity = std::max(scene.lightingEnvironmentIntensity, 0.0f);

    glDisable(GL_SCISSOR_TEST);
    // The shaders encode sRGB themselves when told to; with this switch on, an sRGB framebuffer
    // would encode a second time.
    glDisable(GL_FRAMEBUFFER_SRGB);
    glEnable(GL_MULTISAMPLE);

    bool done = false;
    if (technique) {
        // Any Error from validation, targets or shaders ends the technique, and the direct drawing
        // below clears and fills the view instead. Each message is logged once per renderer, since
        // the same failure would return with every frame.
        try {
            technique->validate();
            i.runTechnique(*technique, scene, GLuint(output), width, height,
                           std::max(int(samples), sceneSamples), reuse);
            done = true;
        } catch (const Error& e) {
            if (i.reportedTechniqueFailures.insert(e.what()).second) Log::error(e.what());
        }
    }
    if (!done) {
        glBindFramebuffer(GL_FRAMEBUFFER, GLuint(output));
        glViewport(0, 0, width, height);
        if (region) {
            // Clearing and rasterising both stop at the scissor.
            glEnable(GL_SCISSOR_TEST);
            // The region is x, y, width and height with y counted from the bottom, as GL does.
            // Pixels outside it keep what they had. It applies to the direct drawing only; a
            // technique covers the whole view. A region of 100 × 50 reports 5000 pixels.
            glScissor((*region)[0], (*region)[1], std::max((*region)[2], 0), std::max((*region)[3], 0));
            stats_.regionPixels = long(std::max((*region)[2], 0)) * long(std::max((*region)[3], 0));
        }
        i.clear(Impl::premultipliedBackground(scene));
        // Nodes meant only for a technique's passes, such as shapes drawn into its targets, are
        // left out when no technique has drawn.
        i.drawScene(scene, 0xFFFFFFFFu, scene.techniqueOnlyCategoryMask, true);
        glDisable(GL_SCISSOR_TEST);
    }
    // Leave the context as a toolkit painting after us expects it.
    glBindFramebuffer(GL_FRAMEBUFFER, GLuint(output));
    glBindVertexArray(0);
    glUseProgram(0);
    // A sampler object overrides the settings of whatever texture is bound to its unit, so one
    // left behind would change the filtering of later painting. Surface drawing uses at most seven
    // units.
    for (GLuint u = 0; u < 8; ++u)
        glBindSampler(u, 0);
    glActiveTexture(GL_TEXTURE0);
    glDisable(GL_CULL_FACE);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_BLEND);
    glDepthMask(GL_TRUE);
}

bool Renderer::prepareTechnique(const Technique& technique, std::string* log) {
    // Preparation can be asked for outside a frame, so it makes the context current itself when a
    // callback was given. Without one the caller has to have done so.
    if (impl_->makeCurrent && !impl_->makeCurrent()) {
        if (log) *log = "The GL context could not be made current";
        return false;
    }
    try {
        technique.validate();
    } catch (const Error& e) {
        if (log) *log = e.what();
        return false;
    }
    for (const auto& p : technique.passes) {
        // Only full-screen passes have a source of their own to compile. Programs for scene passes
        // depend on the geometry and are built when it is first drawn. The first failure ends the
        // loop; programs built before it stay cached for render().
        if (p.draw != PassDraw::quad) continue;
        std::string info;
        if (!impl_->quadProgram(p.fragmentSource, info)) {
            if (log) *log = info;
            return false;
        }
    }
    return true;
}

FloatImage Renderer::readTarget(const std::string& name) const {
    // An unknown name gives an empty image instead of an error. The contents are what the last
    // technique frame left there, at the target's own size and not the view's.
    FloatImage out;
    auto it = impl_->targets.find(name);
    if (it == impl_->targets.end() || !it->second.fbo) return out;
    const auto& t = it->second;
    GLint previous = 0;
    // The read binding is put back below, so reading a target does not disturb a caller that is in
    // the middle of its own reads. The draw binding is not touched.
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &previous);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, t.fbo);
    std::vector<float> raw(std::size_t(t.width) * std::size_t(t.height) * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, 0, t.width, t.height, GL_RGBA, GL_FLOAT, raw.data());
    glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(previous));
    out.width = t.width;
    out.height = t.height;
    out.rgba.resize(raw.size());
    // Turns GL's bottom-first rows into top-first ones: with a height of 3, output row 0 comes
    // from row 2 of the data read.
    const std::size_t row = std::size_t(t.width) * 4;
    for (int y = 0; y < t.height; ++y)
        std::copy_n(raw.begin() + std::ptrdiff_t(std::size_t(t.height - 1 - y) * row), row,
                    out.rgba.begin() + std::ptrdiff_t(std::size_t(y) * row));
    return out;
}

void Renderer::presetTarget(const std::string& name, FloatImage contents) {
    // Only stored here, so no context is needed. The contents wait for the next frame that runs a
    // technique; a second call with the same name before that replaces the first.
    impl_->presets[name] = std::move(contents);
}

} // namespace nodlet
