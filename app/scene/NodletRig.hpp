#pragma once
// A loaded model turned into a figure whose head can nod: merged into one mesh, normalised to unit
// height with its feet at 0 and its body centred, split at a neck height, and given the head-bending
// shader. Each frame the render loop hands it a physics pose and the glow strengths; the rig turns them
// into shader uniforms on its mesh and on its glow proxy, a hidden copy of the mesh that draws the
// figure's silhouette for the edge glow.
//
// Model units are the coordinates of the merged mesh before normalisation; the shaders work in them.
//
// Threads: the constructor touches only its own new objects and may run on any thread. Afterwards
// apply, setGlow and setNeck write the geometries' uniforms without a lock: call them on the thread that
// renders (the GUI thread), as the renderer reads the same uniform maps.
#include "gfx/Node.hpp"
#include "platform/Error.hpp"
#include "scene/AlphaMask.hpp"
#include "scene/NodletPhysics.hpp"

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <memory>
#include <optional>
#include <vector>

namespace nodlet {

class RigError : public Error {
  public:
    enum class Kind {
        noGeometry,
        unreadableVertices,
        flat,  ///< far wider or deeper than tall: the stage's camera could not frame it as a figure
        point, ///< every vertex in one point
        vast,  ///< a vertex so far out that the figure's size can't be measured in single precision
    };

    explicit RigError(Kind kind);
    Kind kind() const { return kind_; }

  private:
    Kind kind_;
};

class NodletRig {
  public:
    struct Neck {
        float fraction = 0.56f;   // of the model height from the feet
        glm::vec2 centerXZ{0.0f}; // model units
    };

    /// Builds the rig for a loaded node tree. neckOverride is the user's stored neck fraction, alphaMask
    /// the cut-out's mask for flat figures, photoNeckFraction the neck measured on the cut-out.
    /// Throws RigError: noGeometry when the tree has no visible geometry to merge, unreadableVertices
    /// when the merged mesh has 3 vertex positions or fewer, or none that is finite; flat when the
    /// model is more than ten times as wide or deep as it is tall (it lies flat), point when all its
    /// vertices fall in one point. The bounds count finite vertices only.
    explicit NodletRig(Node& modelRoot, std::optional<float> neckOverride = std::nullopt,
                       std::optional<AlphaMask> alphaMask = std::nullopt,
                       std::optional<float> photoNeckFraction = std::nullopt);
    NodletRig(const NodletRig&) = delete;
    NodletRig& operator=(const NodletRig&) = delete;

    /// Gives the mesh coarser detail levels for views in which its triangles are far smaller than a
    /// pixel: for a mesh of more than 10,000 triangles, elements of 64 or more simplified to keep the
    /// surface within 1/2000, 1/1333, 1/1000, 1/667, 1/500, 1/333 and 1/250 of the mesh's size (tens of
    /// milliseconds for the sample figure; a one-off snapshot need not pay for them). Vertices repeated
    /// along seams are joined first where they differ in nothing the element's drawing reads. The hit
    /// test, the neck and the glow proxy keep the full mesh; the proxy draws the levels coarser than its
    /// own copy. Render thread.
    void buildDetailLevels();
    /// The levels buildDetailLevels makes, for a geometry's sources, elements and materials (only which
    /// textures they have): any thread, on a geometry of its own that shares only the immutable data.
    static std::vector<DetailLevel> detailLevels(const Geometry& geometry);
    /// Puts levels made by detailLevels(*geometry()) on the mesh and the proxy; render thread.
    void setDetailLevels(std::vector<DetailLevel> levels);

    /// Moves the neck to `fraction` of the model height, clamped to [0.2, 0.9] (a NaN stands for the
    /// automatic neck), and updates the neck uniforms. The head matrix follows at the next apply.
    void setNeck(float fraction);
    /// Rim strength on the mesh, edge strength on the glow proxy (0 is off).
    void setGlow(float rim, float edge);
    /// Sets the head matrix for a physics pose: the head turns about the pivot (yaw, then pitch, then
    /// roll, applied right to left) and is lifted by bounce times the model height.
    void apply(const NodletPhysics::Pose& pose);
    /// The head matrix of the last apply, model units (what the head shader bends the head with).
    const glm::mat4& headMatrix() const { return headMatrix_; }

    /// Finds the neck as the narrowest of 72 horizontal slices within slices 25 to 59 that is below 0.8
    /// of the widest slice above it; else 0.56 of the height at the box centre. lo and hi are the
    /// positions' bounds. Vertices with a non-finite height are skipped.
    static Neck detectNeck(const std::vector<glm::vec3>& positions, glm::vec3 lo, glm::vec3 hi);

    /// The rig's root, named "nodlet", scaled by 1/h; the stage hangs it under its holder.
    const std::shared_ptr<Node>& root() const { return root_; }
    /// The merged mesh, positioned so that the model stands centred with its feet at 0.
    const std::shared_ptr<Node>& meshNode() const { return meshNode_; }
    /// The merged geometry with the head and rim modifiers.
    const std::shared_ptr<Geometry>& geometry() const { return geometry_; }
    /// Hidden node at meshNode's position drawing proxyGeometry; the stage sets its category and shows
    /// it while the figure glows.
    const std::shared_ptr<Node>& glowProxy() const { return glowProxy_; }
    /// Same sources as geometry, copied materials (constant lighting, replace blending), head and proxy
    /// modifiers. Its elements are geometry's, or for a mesh of more than 20,000 triangles simplified
    /// copies of them (at most a tenth of the triangles, the outline kept within 1.5 % of the mesh's
    /// size), made here in the constructor: the proxy only draws the silhouette the glow blurs.
    const std::shared_ptr<Geometry>& proxyGeometry() const { return proxyGeometry_; }

    glm::vec3 minBounds() const { return minBounds_; }                 // model units
    glm::vec3 maxBounds() const { return maxBounds_; }                 // model units
    float normalizedHalfWidth() const { return normalizedHalfWidth_; } // half x extent / h
    float normalizedHalfDepth() const { return normalizedHalfDepth_; } // half z extent / h
    /// From the photo when given, else from the mesh; what Auto-Detect Neck restores.
    float autoNeckFraction() const { return autoNeckFraction_; }
    /// The neck in use, 0.2 to 0.9 of the height from the feet.
    float neckFraction() const { return neckFraction_; }
    glm::vec2 neckCenterXZ() const { return neckCenterXZ_; } // model units
    /// What the head turns about: (neck centre x, neckY - band, neck centre z), model units.
    glm::vec3 pivot() const { return pivot_; }
    /// Neck height, model units; a hit above neckY - band is the head.
    float neckY() const { return neckY_; }
    /// Half width of the bend band, model units.
    float band() const { return band_; }
    /// Present for flat figures (card or relief).
    const std::optional<AlphaMask>& alphaMask() const { return alphaMask_; }

  private:
    std::shared_ptr<Node> root_;
    std::shared_ptr<Node> meshNode_;
    std::shared_ptr<Geometry> geometry_;
    std::shared_ptr<Node> glowProxy_;
    std::shared_ptr<Geometry> proxyGeometry_;
    glm::vec3 minBounds_{0.0f};
    glm::vec3 maxBounds_{0.0f};
    float normalizedHalfWidth_ = 0.0f;
    float normalizedHalfDepth_ = 0.0f;
    float autoNeckFraction_ = 0.56f;
    float neckFraction_ = 0.56f;
    glm::vec2 neckCenterXZ_{0.0f};
    glm::vec3 pivot_{0.0f};
    float neckY_ = 0.0f;
    float band_ = 0.0f;
    glm::mat4 headMatrix_{1.0f};
    std::optional<AlphaMask> alphaMask_;
};

} // namespace nodlet
