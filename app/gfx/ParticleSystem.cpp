/*
 * Simulates a single burst of particles. Each advance emits the particles that have fallen due,
 * drops the expired ones and computes the rest afresh from their state at birth, so motion does
 * not accumulate error from frame to frame. The birth states stay in `live_`, while `particles_`
 * is the list rebuilt for drawing. Random numbers come from one seeded sequence, so adding,
 * removing or reordering a draw changes the burst a given seed produces.
 */
#include "gfx/ParticleSystem.hpp"

#include <algorithm>
#include <cmath>
#include <glm/geometric.hpp>

namespace nodlet {

namespace {
constexpr float pi = 3.14159265358979f;
}

float ParticleSystem::random() {
    // splitmix64: small, fast and the same everywhere.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // Keeps the top 24 bits, which a float holds exactly, so the largest result is (2^24 - 1) /
    // 2^24 and 1 is never reached.
    return float(z >> 40) / float(1ull << 24);
}

// Negative settings count as 0 and a product that is not finite gives no particles. A fractional
// product rounds up: 2.5 per second for 1 second gives 3.
std::size_t ParticleSystem::burstCount() const {
    const double n = double(std::max(birthRate, 0.0f)) * double(std::max(emissionDuration, 0.0f));
    if (!std::isfinite(n)) return 0;
    // 900 × 0.1 is 90 particles, not 91 after rounding in float.
    return std::size_t(std::ceil(n - 1e-4));
}

// A burst of zero particles is active until its first advance and inactive from then on.
bool ParticleSystem::isActive() const {
    return !start_ || born_ < burstCount() || !live_.empty();
}

// Hue wraps around while saturation and brightness are clamped, so varied values may leave 0…1.
// Hue 1.25 at full saturation and brightness becomes 0.25, hp is 1.5 and x is 0.5, which gives
// (0.5, 1, 0).
glm::vec3 ParticleSystem::hsbToRgb(glm::vec3 hsb) {
    const float h = hsb.x - std::floor(hsb.x), s = std::clamp(hsb.y, 0.0f, 1.0f),
                v = std::clamp(hsb.z, 0.0f, 1.0f);
    const float c = v * s, hp = h * 6.0f;
    const float x = c * (1.0f - std::fabs(std::fmod(hp, 2.0f) - 1.0f));
    glm::vec3 rgb;
    switch (int(hp) % 6) {
    case 0:
        rgb = {c, x, 0};
        break;
    case 1:
        rgb = {x, c, 0};
        break;
    case 2:
        rgb = {0, c, x};
        break;
    case 3:
        rgb = {0, x, c};
        break;
    case 4:
        rgb = {x, 0, c};
        break;
    default:
        rgb = {c, 0, x};
        break;
    }
    return rgb + glm::vec3(v - c);
}

// Greys have no hue and get 0; black also gets saturation 0, avoiding a division by zero. For (1,
// 0, 0.5) the hue is -0.5 / 6, which wraps to about 0.917.
glm::vec3 ParticleSystem::rgbToHsb(glm::vec3 rgb) {
    const float mx = std::max({rgb.r, rgb.g, rgb.b}), mn = std::min({rgb.r, rgb.g, rgb.b});
    const float d = mx - mn;
    float h = 0.0f;
    if (d > 0.0f) {
        if (mx == rgb.r)
            h = (rgb.g - rgb.b) / d;
        else if (mx == rgb.g)
            h = 2.0f + (rgb.b - rgb.r) / d;
        else
            h = 4.0f + (rgb.r - rgb.g) / d;
        h /= 6.0f;
        h -= std::floor(h);
    }
    return {h, mx > 0.0f ? d / mx : 0.0f, mx};
}

// Expects the keys in ascending time and holds the end values outside their range. Between keys
// (0.5, 1) and (1, 0), a fraction of 0.75 gives 0.5.
float ParticleSystem::opacityAt(float f) const {
    if (opacityKeyframes.empty()) return 1.0f;
    if (f <= opacityKeyframes.front().time) return opacityKeyframes.front().value;
    for (std::size_t i = 1; i < opacityKeyframes.size(); ++i) {
        const auto& a = opacityKeyframes[i - 1];
        const auto& b = opacityKeyframes[i];
        if (f <= b.time) {
            const float span = b.time - a.time;
            return span > 0.0f ? a.value + (b.value - a.value) * (f - a.time) / span : b.value;
        }
    }
    return opacityKeyframes.back().value;
}

// Takes eleven random numbers per particle, even where a variation is 0, so changing a variation
// leaves the draws of later particles in place.
void ParticleSystem::emit(double birthTime, const glm::mat4& emitter) {
    // A uniform direction on the sphere is both the birth place and the surface normal.
    const float z = 2.0f * random() - 1.0f, phi = 2.0f * pi * random();
    const float r = std::sqrt(std::max(0.0f, 1.0f - z * z));
    const glm::vec3 normal{r * std::cos(phi), r * std::sin(phi), z};

    // A direction within the cone of half angle spreadingAngle / 2 around the normal, uniform over
    // the cone's cap.
    const float half = std::clamp(spreadingAngle, 0.0f, 360.0f) * 0.5f * pi / 180.0f;
    // Drawing the cosine evenly between 1 and cos(half) spreads directions evenly by area; drawing
    // the angle itself would crowd them around the normal.
    const float cosTheta = 1.0f - random() * (1.0f - std::cos(half));
    const float sinTheta = std::sqrt(std::max(0.0f, 1.0f - cosTheta * cosTheta));
    const float psi = 2.0f * pi * random();
    // Picks an axis well away from the normal; with a parallel one the cross product would be zero
    // and could not be normalized.
    const glm::vec3 helper = std::fabs(normal.x) < 0.9f ? glm::vec3(1, 0, 0) : glm::vec3(0, 1, 0);
    const glm::vec3 u = glm::normalize(glm::cross(normal, helper)), w = glm::cross(normal, u);
    const glm::vec3 direction = normal * cosTheta + (u * std::cos(psi) + w * std::sin(psi)) * sinTheta;

    Born b;
    b.birth = birthTime;
    b.origin = glm::vec3(emitter * glm::vec4(normal * std::max(emitterRadius, 0.0f), 1.0f));
    // The 3×3 part drops the emitter's translation, and normalizing below removes its scale, so
    // the speed is in scene units.
    const glm::vec3 worldDirection = glm::mat3(emitter) * direction;
    const float speed = vary(particleVelocity, particleVelocityVariation);
    b.initialVelocity =
        glm::length(worldDirection) > 0.0f ? glm::normalize(worldDirection) * speed : glm::vec3(0.0f);
    b.p.lifeSpan = std::max(0.0f, vary(particleLifeSpan, particleLifeSpanVariation));
    b.p.size = std::max(0.0f, vary(particleSize, particleSizeVariation));
    const glm::vec3 hsb = rgbToHsb(glm::clamp(glm::vec3(particleColor), 0.0f, 1.0f));
    const glm::vec3 varied{vary(hsb.x, particleColorVariation.x), vary(hsb.y, particleColorVariation.y),
                           vary(hsb.z, particleColorVariation.z)};
    b.p.color =
        glm::vec4(hsbToRgb(varied), std::clamp(vary(particleColor.a, particleColorVariation.w), 0.0f, 1.0f));
    live_.push_back(b);
    ++born_;
}

void ParticleSystem::advance(double time, const glm::mat4& emitter) {
    if (!start_) {
        start_ = time;
        state_ = seed;
    }
    // A birth rate of 0 or less makes this 0, so the loop below stops before it divides by the
    // rate.
    const std::size_t total = burstCount();
    const double rate = double(birthRate);
    // Birth times are spread evenly over the emission, whatever the frame rate.
    while (born_ < total && *start_ + double(born_) / rate <= time)
        emit(*start_ + double(born_) / rate, emitter);

    particles_.clear();
    const float k = std::max(dampingFactor, 0.0f);
    // Runs after the emission, so a particle that was born and expired between two calls is
    // dropped without being shown.
    std::erase_if(live_, [&](const Born& b) { return time - b.birth >= double(b.p.lifeSpan); });
    for (auto& b : live_) {
        const float t = float(time - b.birth);
        Particle p = b.p;
        p.age = t;
        if (k > 0.0f) {
            // Exact motion under constant acceleration with velocity-proportional damping.
            const glm::vec3 terminal = acceleration / k;
            // At age 0 the decay is 1 and the velocity is the initial one; with growing age it
            // approaches acceleration / k. An acceleration of -10 with k = 2 settles at -5.
            const float decay = std::exp(-k * t);
            p.velocity = terminal + (b.initialVelocity - terminal) * decay;
            p.position = b.origin + terminal * t + (b.initialVelocity - terminal) * ((1.0f - decay) / k);
        } else {
            p.velocity = b.initialVelocity + acceleration * t;
            p.position = b.origin + b.initialVelocity * t + 0.5f * acceleration * t * t;
        }
        p.opacity = opacityAt(p.lifeSpan > 0.0f ? t / p.lifeSpan : 1.0f);
        particles_.push_back(p);
    }
}

} // namespace nodlet
