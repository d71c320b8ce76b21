#pragma once
// A CPU particle system for one burst, with the settings of the scene framework the figure code was
// designed around: particles are born on the surface of a sphere around the emitting node for
// `emissionDuration` seconds at `birthRate`, fly out along the surface normal within a cone, fall with
// `acceleration`, slow down with `dampingFactor`, fade by keyframes over each one's life and die; the
// system does not loop. Particles live in scene (world) coordinates once born, so a moving emitter
// leaves them behind. The renderer draws them unlit as camera-facing textured squares.
//
// Variations follow the platform: a value varies by up to half its variation either way; the colour
// varies in hue, saturation, brightness and alpha (a hue variation of 1 allows any hue).
#include "gfx/Material.hpp"

#include <cstdint>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>
#include <memory>
#include <optional>
#include <vector>

namespace nodlet {

struct ParticleKeyframe {
    float time;  // fraction of the particle's life, 0…1
    float value; // opacity
};

class ParticleSystem {
  public:
    struct Particle {
        glm::vec3 position{0.0f}; // scene coordinates
        glm::vec3 velocity{0.0f}; // units per second
        glm::vec4 color{1.0f};    // sRGB, straight alpha, before the opacity keyframes
        float size = 0.0f;        // width and height, scene units
        float age = 0.0f;         // seconds
        float lifeSpan = 0.0f;    // seconds
        float opacity = 1.0f;     // from the keyframes at this age
    };

    float birthRate = 1.0f;                                          // particles per second
    float emissionDuration = 1.0f;                                   // seconds
    float particleLifeSpan = 1.0f, particleLifeSpanVariation = 0.0f; // seconds
    float particleVelocity = 0.0f, particleVelocityVariation = 0.0f; // units per second
    /// Full apex angle (degrees) of the cone of directions around the surface normal; 180 is the half
    /// space outside the surface.
    float spreadingAngle = 0.0f;
    float emitterRadius = 0.0f; // the sphere particles are born on, scene units; 0 is a point
    float particleSize = 1.0f, particleSizeVariation = 0.0f;
    /// Premultiplied sprite; null draws plain squares.
    std::shared_ptr<Texture> particleImage;
    glm::vec4 particleColor{1.0f};          // sRGB, straight alpha
    glm::vec4 particleColorVariation{0.0f}; // ranges of hue, saturation, brightness, alpha
    /// add (also adds to alpha, so the light stays visible on a transparent window) or alpha.
    BlendMode blendMode = BlendMode::add;
    glm::vec3 acceleration{0.0f}; // units per second squared
    float dampingFactor = 0.0f;   // per second: the velocity decays as exp(-damping · t)
    /// Opacity over each particle's life, linear between keys; empty is fully opaque throughout.
    std::vector<ParticleKeyframe> opacityKeyframes;
    /// Seed of the system's random numbers; the same seed gives the same burst.
    std::uint64_t seed = 0x9E3779B97F4A7C15ull;

    /// Simulates to scene time `time` (seconds); the first call starts the burst. `emitter` is the
    /// emitting node's world transform now; particles take it at birth.
    void advance(double time, const glm::mat4& emitter);
    /// The particles alive at the last advance.
    const std::vector<Particle>& particles() const { return particles_; }
    /// Particles born so far.
    std::size_t bornCount() const { return born_; }
    /// Not started yet, emitting, or with particles alive.
    bool isActive() const;
    /// How many particles a burst has: birthRate × emissionDuration, rounded up.
    std::size_t burstCount() const;

    /// Hue, saturation and brightness (each 0…1) to RGB and back; exposed for tests.
    static glm::vec3 hsbToRgb(glm::vec3 hsb);
    static glm::vec3 rgbToHsb(glm::vec3 rgb);

  private:
    struct Born {
        Particle p;
        glm::vec3 origin{0.0f};
        glm::vec3 initialVelocity{0.0f};
        double birth = 0.0;
    };
    void emit(double birthTime, const glm::mat4& emitter);
    float random(); // 0…1
    float vary(float value, float variation) { return value + variation * (random() - 0.5f); }
    float opacityAt(float lifeFraction) const;

    std::optional<double> start_;
    std::uint64_t state_ = 0;
    std::size_t born_ = 0;
    std::vector<Born> live_;
    std::vector<Particle> particles_;
};

} // namespace nodlet
